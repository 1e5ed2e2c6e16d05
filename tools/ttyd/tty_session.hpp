#pragma once
// One terminal WebSocket client of the ttyd stand-in: waits for the client's first JSON
// message, starts the command on a new pty, relays output and input, and closes with 1000
// when the child exits with status 0, 1006 otherwise. A client that goes away makes the
// child get SIGHUP.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/ws_peer.hpp"

namespace quorlane::tools::ttyd {

struct ServerOptions {
  std::vector<std::string> command;  // argv of the child
  bool writable = false;             // -W: input from clients reaches the pty
  std::string title;                 // command joined by blanks + " (<hostname>)"
  std::string preferences = "{}";    // JSON object sent after the title
};

class TtySession;

// Children by pid, so the SIGCHLD handler can hand each exit status to its session.
using ChildTable = std::map<pid_t, std::weak_ptr<TtySession>>;

class TtySession : public std::enable_shared_from_this<TtySession> {
 public:
  TtySession(std::shared_ptr<WsPeer> peer, const ServerOptions& options, ChildTable& children);
  ~TtySession();

  // Reads client messages until the client leaves.
  asio::awaitable<void> Run();

  // The child has been reaped with this waitpid status.
  void OnChildExit(int wait_status);

  // SIGHUP to a child that is still running (client gone, server stopping).
  void HangUp();

 private:
  bool spawn(int columns, int rows);
  void handleMessage(const std::string& message);
  void resize(const std::string& json);
  void startReading();
  asio::awaitable<void> readPty();
  void drainPtyNow();
  void finish();

  std::shared_ptr<WsPeer> m_peer;
  const ServerOptions& m_options;
  ChildTable& m_children;
  asio::posix::stream_descriptor m_pty;
  pid_t m_pid = -1;
  int m_columns = 80;
  int m_rows = 24;
  bool m_paused = false;
  bool m_reading = false;
  bool m_ptyDone = false;
  bool m_exited = false;
  bool m_finished = false;
  int m_status = 0;
};

}  // namespace quorlane::tools::ttyd
