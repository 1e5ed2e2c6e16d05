/*
 * Gives a test its own tmux server by pointing TMUX_TMPDIR at a temporary directory and clearing
 * TMUX for the object's life, then putting both back in the destructor. Every tmux command goes
 * through Tmux, which runs the child with Env so it reaches the same private server.
 * AttachTerminal starts clients inside a second server selected with -L terminals. The destructor
 * kills that server, only if a terminal was made, before the main one.
 */
#include "support/private_tmux.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/format.hpp"
#include "support/child_process.hpp"

namespace quorlane::testing {

PrivateTmux::PrivateTmux() {
  // Saved together with whether it existed at all, so the destructor can restore the prior state
  // exactly.
  if (const char* old = std::getenv("TMUX_TMPDIR")) {
    m_hadTmpdir = true;
    m_oldTmpdir = old;
  }
  if (const char* old = std::getenv("TMUX")) {
    m_hadTmux = true;
    m_oldTmux = old;
  }
  ::setenv("TMUX_TMPDIR", m_dir.path().c_str(), 1);
  ::unsetenv("TMUX");
}

PrivateTmux::~PrivateTmux() {
  // The terminals server exists only after the first AttachTerminal, so it is killed only when
  // m_terminals is above zero.
  if (m_terminals > 0) Tmux({"-L", "terminals", "kill-server"});
  Tmux({"kill-server"});
  if (m_hadTmpdir) {
    ::setenv("TMUX_TMPDIR", m_oldTmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMUX_TMPDIR");
  }
  if (m_hadTmux) ::setenv("TMUX", m_oldTmux.c_str(), 1);
}

std::vector<std::string> PrivateTmux::Env() const {
  std::vector<std::string> env;
  for (auto& entry : CurrentEnvironment()) {
    // rfind at position 0 is a prefix test; both entries are dropped so the private TMUX_TMPDIR
    // appended below is the only one and no TMUX is passed on.
    if (entry.rfind("TMUX=", 0) == 0 || entry.rfind("TMUX_TMPDIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("TMUX_TMPDIR=" + m_dir.path());
  return env;
}

RunResult PrivateTmux::Tmux(const std::vector<std::string>& args) const {
  RunOptions options;
  options.argv = {"tmux"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = Env();
  options.timeout = std::chrono::seconds(5);
  auto result = Run(options);
  // When tmux cannot be run at all, the error message is put into err, so callers get a RunResult
  // in both cases.
  if (!result) {
    RunResult failed;
    failed.err = result.error().message;
    return failed;
  }
  return *result;
}

bool PrivateTmux::NewSession(const std::string& name, const std::string& command, int width,
                             int height) const {
  return Tmux({"new-session", "-d", "-s", name, "-x", std::to_string(width), "-y",
               std::to_string(height), command})
      .ok();
}

std::string PrivateTmux::Capture(const std::string& target) const {
  auto result = Tmux({"capture-pane", "-p", "-t", target});
  return result.ok() ? result.out : std::string();
}

bool PrivateTmux::WaitForText(const std::string& target, const std::string& text,
                              std::chrono::milliseconds timeout, std::string* last_screen) const {
  std::string screen;
  bool found = WaitUntil(
      [&] {
        screen = Capture(target);
        return screen.find(text) != std::string::npos;
      },
      timeout);
  // Filled even on timeout, with the last capture taken.
  if (last_screen) *last_screen = screen;
  return found;
}

bool PrivateTmux::AttachTerminal(const std::string& session) {
  const std::string client = "env -u TMUX tmux attach -t " + ShellQuote(session);
  // The first terminal creates the terminals server with new-session, and later ones add windows
  // to it. The client runs with TMUX unset, and the session name is shell-quoted because the
  // command string goes through a shell.
  return Tmux({"-L", "terminals", m_terminals++ == 0 ? "new-session" : "new-window", "-d", client})
      .ok();
}

std::string PrivateTmux::ClientSessions() const {
  // One session name per attached client; the output is trimmed so a trailing newline adds no
  // empty entry. Sorting makes the result independent of client order, e.g. "a b" for clients on b
  // and a.
  auto lines = Split(Trim(Tmux({"list-clients", "-F", "#{session_name}"}).out), '\n');
  std::sort(lines.begin(), lines.end());
  return Join(lines, " ");
}

}  // namespace quorlane::testing
