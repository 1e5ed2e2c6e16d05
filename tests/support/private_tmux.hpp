#pragma once
// A tmux server of the test's own: TMUX_TMPDIR points at a temp dir for as long as the
// object lives (in this process too, so code under test that runs plain tmux reaches the
// same private server) and TMUX is unset. The server is killed when the object goes.

#include <chrono>
#include <string>
#include <vector>

#include "platform/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::testing {

class PrivateTmux {
 public:
  PrivateTmux();
  ~PrivateTmux();
  PrivateTmux(const PrivateTmux&) = delete;
  PrivateTmux& operator=(const PrivateTmux&) = delete;

  const std::string& tmpdir() const { return m_dir.path(); }
  // Our environment with the private TMUX_TMPDIR and without TMUX, for child processes.
  std::vector<std::string> Env() const;

  // Runs tmux with the arguments against the private server (5 s limit).
  RunResult Tmux(const std::vector<std::string>& args) const;

  // A detached session of width x height running a shell command.
  bool NewSession(const std::string& name, const std::string& command, int width = 120,
                  int height = 40) const;
  // The text of a pane (capture-pane -p), empty when it cannot be captured.
  std::string Capture(const std::string& target) const;
  // Waits until the pane shows text; returns whether it did. The last screen goes to
  // last_screen, for a readable failure message.
  bool WaitForText(const std::string& target, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::string* last_screen = nullptr) const;

  // A terminal attached to session, as a user's would be: a tmux client of this server
  // running in a pane of a second private server, which goes with this object.
  bool AttachTerminal(const std::string& session);
  // The sessions the clients of this server show, sorted and joined by blanks.
  std::string ClientSessions() const;

 private:
  TempDir m_dir;
  std::string m_oldTmpdir;
  bool m_hadTmpdir = false;
  std::string m_oldTmux;
  bool m_hadTmux = false;
  int m_terminals = 0;
};

}  // namespace quorlane::testing
