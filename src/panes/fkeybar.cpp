/*
 * Entry point of the fkeybar role. RunFKeyBar installs a crash reporter, parses the arguments,
 * builds the requested pane model and runs it in the terminal until it quits. Failures end in exit
 * status 1 by three routes. A failed terminal run prints an error line. An exception that escapes
 * prints a panic line with a stack trace. A fatal signal is reported by reportCrash, which prints
 * the signal name and the frames and then exits.
 */
#include "panes/fkeybar.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>

#include "core/debug.hpp"
#include "panes/bar_model.hpp"
#include "panes/help_model.hpp"
#include "panes/info_model.hpp"
#include "ui/terminal.hpp"
#include "ui/terminal_program.hpp"

namespace quorlane::panes {
namespace {

// Counts the length itself and calls write directly, keeping to calls fit for a signal handler. A
// short or failed write is ignored.
void writeRaw(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  ssize_t ignored = write(STDERR_FILENO, text, n);
  (void)ignored;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "segmentation violation (SIGSEGV)";
    case SIGBUS:
      return "bus error (SIGBUS)";
    case SIGFPE:
      return "arithmetic exception (SIGFPE)";
    case SIGILL:
      return "illegal instruction (SIGILL)";
    case SIGABRT:
      return "aborted (SIGABRT)";
    default:
      return "fatal signal";
  }
}

// Runs inside the signal handler once the terminal is back to normal; only
// async-signal-safe calls here (the stack trace writes straight to the descriptor).
void reportCrash(int sig, void* const* frames, int count) {
  writeRaw("\n[fkeybar] PANIC: ");
  writeRaw(signalName(sig));
  writeRaw("\n");
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  writeRaw("\n");
  // _exit skips atexit handlers and stdio flushing, neither of which may run inside a signal
  // handler.
  _exit(1);
}

std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols returns a single malloc'd block, so one free releases every string. If it
  // returns null, the loop adds nothing and the trace is empty.
  std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(frames, n), &free);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    if (i > 0) out += '\n';
    out += symbols.get()[i];
  }
  return out;
}

int runPane(const FKeyBarOptions& options) {
  std::unique_ptr<PaneModel> model;
  switch (options.kind) {
    case PaneKind::kHelp:
      model = std::make_unique<HelpModel>(VSCodeVariant());
      break;
    case PaneKind::kInfo:
      model = NewInfoModel(options.sessionID);
      break;
    case PaneKind::kBar:
      model = NewBarModel(options.sessionID);
      break;
  }
  if (Status status = ui::RunInTerminal(*model); !status) {
    core::WriteStderrLine("[fkeybar] error: " + status.error().message);
    return 1;
  }
  return 0;
}

}  // namespace

FKeyBarOptions ParseFKeyBarArgs(const std::vector<std::string>& args) {
  FKeyBarOptions options;
  bool info = false, help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--info" || args[i] == "--menu") {
      info = true;
    } else if (args[i] == "--help-screen") {
      help = true;
    } else if (args[i] == "--session-id" && i + 1 < args.size()) {
      options.sessionID = args[++i];
    }
  }
  // --help-screen wins over --info; for example, {"--info", "--help-screen"} gives the help
  // screen.
  options.kind = help ? PaneKind::kHelp : info ? PaneKind::kInfo : PaneKind::kBar;
  return options;
}

int RunFKeyBar(const std::vector<std::string>& args) {
  // The reporter is installed before parsing, so a crash while parsing or building the model is
  // also reported.
  ui::SetCrashReporter(reportCrash);
  try {
    return runPane(ParseFKeyBarArgs(args));
  } catch (const std::exception& e) {
    // Catching here turns any exception from parsing, model setup or the run loop into a panic
    // line and exit status 1.
    core::WriteStderrLine("\n[fkeybar] PANIC: " + std::string(e.what()) + "\n" + stackTrace() +
                          "\n");
  } catch (...) {
    core::WriteStderrLine("\n[fkeybar] PANIC: unknown failure\n" + stackTrace() + "\n");
  }
  return 1;
}

}  // namespace quorlane::panes
