/*
 * Runs the relay of one broadcast pane as a loop of connections. Each connection dials ttyd, sends
 * its init frame, dials the service's broadcast endpoint, publishes that connection in the shared
 * status and starts the relay tasks, which share one RelayContext and one done token. The calling
 * thread then blocks until done is raised, by ttydReader or by the outer stop. It clears the
 * status, closes both sockets and joins every task. CarriedMeta outlives the connections, so a
 * metadata item whose send failed is sent first by the next attempt.
 */
#include "relay/broadcast.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <sstream>
#include <thread>

#include "auth/token_store.hpp"
#include "core/debug.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/sleep.hpp"
#include "relay/keyboard.hpp"
#include "relay/url_detect.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::relay {

using core::Debugf;

namespace {

// OrderedJson keeps insertion order, so 120x40 becomes {"columns":120,"rows":40}. The same text
// goes to the service as is and to ttyd behind a "1".
std::string sizeJson(const TermSize& size) {
  OrderedJson j;
  j["columns"] = size.columns;
  j["rows"] = size.rows;
  return DumpJson(j);
}

// ttyd's /token answer: the credential to present, "" when ttyd runs without one.
std::string fetchTtydToken(const std::string& ttydAddress) {
  // An HTTP failure, a body that is not a JSON object, or a missing or non-string "token" all give
  // "", so the init frame still goes out with an empty AuthToken.
  auto reply = HttpGet("http://" + ttydAddress + "/token");
  if (!reply) return "";
  auto body = ParseJson(reply->body);
  if (!body || !body->is_object()) return "";
  auto it = body->find("token");
  return it != body->end() && it->is_string() ? it->get<std::string>() : "";
}

// Parses "W H" from tmux's display-message.
std::optional<TermSize> parsePaneSize(const std::string& text) {
  // "120 40\n" gives 120x40. "120" and "120 40 x" give none: the first lacks a number, the second
  // has a token left after the two.
  std::istringstream in(text);
  TermSize size;
  if (!(in >> size.columns >> size.rows)) return std::nullopt;
  std::string rest;
  if (in >> rest) return std::nullopt;
  return size;
}

// Pane size to the service, orchestrator terminal size to ttyd, every tick until done.
void sizeTask(const RelayContext& ctx, const RelayOptions& options) {
  // Both start at 0x0, so the first real size is sent; afterwards a size is sent only when it
  // differs from the last one sent on that side.
  TermSize lastTtyd, lastServer;
  // SleepFor returns false once done is raised, which ends the task.
  while (SleepFor(ctx.done, options.sizeInterval)) {
    if (auto size = options.terminalSize();
        size && size->columns != 0 && size->rows != 0 && *size != lastTtyd) {
      (void)websocket::SendText(*ctx.ttydConn, "1" + sizeJson(*size));
      lastTtyd = *size;
    }
    auto out = ctx.tmuxCmd(
        {"display-message", "-t", ctx.windowTarget, "-p", "#{pane_width} #{pane_height}"});
    // A failed tmux query skips only this tick; the next tick asks again.
    if (!out || !out->ok()) continue;
    auto pane = parsePaneSize(out->out);
    if (!pane || pane->columns < 1 || pane->rows < 1 || *pane == lastServer) continue;
    if (auto st = websocket::SendText(*ctx.serverConn, sizeJson(*pane)); !st) {
      Debugf("[broadcast] dims send error: {}", st.error().message);
      // A failed service write ends only this task, so ttyd stops getting size updates too; done
      // is not raised here.
      return;
    }
    Debugf("[broadcast] terminal resized to {}x{}", pane->columns, pane->rows);
    lastServer = *pane;
  }
}

// Sends the pane's metadata queue to the service, the item carried over from the last
// connection first. An item whose send failed is kept for the next connection.
void metadataSender(const RelayContext& ctx, core::MetaChannel& metaCh, CarriedMeta& carried) {
  // A failed item is parked in carried before returning false, so it is not lost.
  auto send = [&](std::string item) {
    if (auto st = websocket::SendText(*ctx.serverConn, item); !st) {
      Debugf("[broadcast] metadata send error: {}", st.error().message);
      std::lock_guard lock(carried.mu);
      carried.item = std::move(item);
      return false;
    }
    return true;
  };
  std::optional<std::string> first;
  {
    std::lock_guard lock(carried.mu);
    // Swapping empties carried, so the carried item is sent by exactly one connection.
    first.swap(carried.item);
  }
  if (first && !send(std::move(*first))) return;
  while (auto item = metaCh.Receive(ctx.done)) {
    if (!send(std::move(*item))) return;
  }
}

// Copies ttyd's terminal output to the service; the only task that raises done.
void ttydReader(const RelayContext& ctx, websocket::Reader& reader, std::stop_source& done,
                const RelayOptions& options, const ConnectionHooks& hooks) {
  // Links found in the output stream are handed to reportURL along with their surrounding text.
  UrlDetector detector([&](const std::string& u, const std::string& context) {
    options.reportURL(ctx, u, context);
  });
  for (;;) {
    auto frame = websocket::ReadFrame(reader);
    if (!frame) {
      Debugf("[broadcast] ttyd read error: {}", frame.error().message);
      done.request_stop();
      return;
    }
    switch (frame->opcode) {
      case websocket::kText:
        Debugf("[broadcast] ttyd text (not relayed): {}", frame->payload);
        break;
      case websocket::kBinary:
        if (frame->payload.empty()) break;
        // Only frames whose first byte is '0' are relayed, and they go out whole, type byte
        // included. The detector and onOutput see that same payload.
        if (frame->payload[0] != '0') {
          Debugf("[broadcast] ttyd binary type 0x{:02x} (not relayed, {} bytes)",
                 static_cast<unsigned char>(frame->payload[0]), frame->payload.size());
          break;
        }
        // A failed write to the service raises done, which tears down the whole connection.
        if (auto st = websocket::SendBinary(*ctx.serverConn, frame->payload); !st) {
          Debugf("[broadcast] server write error (bin): {}", st.error().message);
          done.request_stop();
          return;
        }
        detector.Feed(frame->payload);
        if (ctx.jobMode && hooks.onOutput) hooks.onOutput(frame->payload);
        break;
      case websocket::kClose:
        Debugf("[broadcast] ttyd sent close frame");
        done.request_stop();
        return;
      case websocket::kPing:
        (void)websocket::SendPong(*ctx.ttydConn, frame->payload);
        break;
      default:
        break;
    }
  }
}

// Viewers' frames back to ttyd; keyboard messages are typed with tmux instead.
void serverReader(const RelayContext& ctx, websocket::Reader& reader, const std::string& pinHash) {
  // This task never raises done itself; it ends by closing serverConn below.
  for (;;) {
    auto frame = websocket::ReadFrame(reader);
    if (!frame) {
      Debugf("[broadcast] server read error: {}", frame.error().message);
      break;
    }
    if (frame->opcode == websocket::kClose) {
      Debugf("[broadcast] server sent close frame");
      break;
    }
    switch (frame->opcode) {
      case websocket::kText:
        // A keyboard message, whether typed or refused, is kept from ttyd; any other text frame
        // passes through to ttyd unchanged.
        if (!handleKeyboardInput(frame->payload, pinHash, ctx.tmuxSessName, ctx.paneId)) {
          (void)websocket::SendText(*ctx.ttydConn, frame->payload);
        }
        break;
      case websocket::kBinary:
        (void)websocket::SendBinary(*ctx.ttydConn, frame->payload);
        break;
      case websocket::kPing:
        (void)websocket::SendPong(*ctx.serverConn, frame->payload);
        break;
      default:
        break;
    }
  }
  // The service will read nothing more from this connection: close it so the next relay
  // write fails at once and the connection is rebuilt, instead of output and metadata
  // vanishing into a socket the peer has stopped reading.
  ctx.serverConn->Close();
}

void postURLInBackground(const RelayContext& ctx, const std::string& u,
                         const std::string& context) {
  // Fire and forget: a slow service must never hold up the terminal stream.
  std::thread([host = ctx.serverHost, session = ctx.sessionID, u, context] {
    postURLDetected(host, session, u, context);
  }).detach();
}

// Only members left empty are filled; anything the caller supplied is kept.
RelayOptions withDefaults(const RelayOptions& given) {
  RelayOptions o = given;
  if (!o.token) {
    o.token = []() -> Result<std::string> {
      auto valid = auth::GetValidToken();
      // The error is passed on, and the caller then connects without a token.
      if (!valid) return tl::unexpected(valid.error());
      return valid->Token;
    };
  }
  if (!o.terminalSize) o.terminalSize = StdinTerminalSize;
  if (!o.reportURL) o.reportURL = postURLInBackground;
  if (!o.hooks) o.hooks = [](const RelayContext&) { return ConnectionHooks{}; };
  return o;
}

}  // namespace

Result<RunResult> RelayContext::tmuxCmd(std::vector<std::string> args) const {
  workspace::TmuxCall call;
  call.args = std::move(args);
  call.use_socket = true;
  return workspace::Tmux(call);
}

Result<TermSize> StdinTerminalSize() {
  winsize ws{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return Fail(std::strerror(errno));
  return TermSize{ws.ws_col, ws.ws_row};
}

std::string BroadcastPath(const std::string& sessionID, const std::string& broadcastID,
                          const std::string& paneId, const std::string& token) {
  std::string path = "/api/lives/broadcast/ws?sessionId=" + UrlEncode(sessionID) +
                     "&broadcastId=" + UrlEncode(broadcastID) + "&paneId=" + UrlEncode(paneId);
  // An empty token leaves out the token parameter entirely.
  if (!token.empty()) path += "&token=" + UrlEncode(token);
  return path;
}

void connectBroadcastOnce(const std::string& sessionID, const std::string& broadcastID,
                          const std::string& serverHost, core::SharedStatus& status,
                          const std::shared_ptr<core::MetaChannel>& metaCh, int ttydPort,
                          int attempt, const std::string& paneId, const RelayOptions& given,
                          CarriedMeta& carried, std::stop_token stop) {
  (void)attempt;
  // Defaults are applied again because this function can also be called directly, without
  // ConnectBroadcast.
  const RelayOptions options = withDefaults(given);
  const std::string ttydAddress = options.ttydHost + ":" + std::to_string(ttydPort);

  // 1. ttyd.
  auto ttyd = websocket::ConnectWithProtocol(ttydAddress, "/ws", "tty");
  if (!ttyd) {
    Debugf("[broadcast] ttyd connect error: {}", ttyd.error().message);
    return;
  }

  // 2-3. The first frame: credential and, when we have a terminal, its size.
  OrderedJson init;
  // The token is fetched before any task starts, so this init frame is the first thing ttyd
  // receives; sizeTask only sends later.
  init["AuthToken"] = fetchTtydToken(ttydAddress);
  auto size = options.terminalSize();
  // A zero or failed size leaves the init with only AuthToken. A zero size logs "<nil>" where an
  // error text would go.
  if (size && size->columns != 0 && size->rows != 0) {
    init["columns"] = size->columns;
    init["rows"] = size->rows;
    Debugf("[broadcast] sending ttyd init with size {}x{}", size->columns, size->rows);
  } else {
    Debugf("[broadcast] WARNING: could not get terminal size (errno={})",
           size ? std::string("<nil>") : size.error().message);
  }
  (void)websocket::SendText(*ttyd->conn, DumpJson(init));

  // 4. The service.
  std::string token;
  // An error or an empty token dials the service without credentials.
  if (auto t = options.token(); t) token = *t;
  auto server = websocket::ConnectWithProtocol(
      serverHost, BroadcastPath(sessionID, broadcastID, paneId, token), "", options.serviceConnect);
  if (!server) {
    Debugf("[broadcast] server connect error: {}", server.error().message);
    // ttyd is closed so no half-open relay remains; the attempt still counts.
    ttyd->conn->Close();
    return;
  }

  // 5.
  {
    std::lock_guard lock(status.Mu);
    // Published under the status mutex so other threads can reach the live service connection.
    status.ServerConn = server->conn;
  }
  Debugf("[broadcast] relay active for session {}", sessionID);

  std::stop_source done;
  // An outer stop request raises done. The callback lives for the whole connection because it is
  // declared before the tasks' scope.
  std::stop_callback stopped(stop, [&] { done.request_stop(); });
  RelayContext ctx;
  ctx.sessionID = sessionID;
  ctx.broadcastID = broadcastID;
  ctx.paneId = paneId;
  ctx.serverHost = serverHost;
  ctx.scheme = core::SchemeFor(serverHost);
  ctx.tmuxSessName = workspace::BroadcastSessionName(sessionID);
  ctx.windowTarget = ctx.tmuxSessName + ":" + paneId;
  ctx.jobMode = Getenv("ORVANTA_JOB_MODE") == "1";
  ctx.done = done.get_token();
  ctx.ttydConn = ttyd->conn;
  ctx.serverConn = server->conn;
  // Hooks are built once per connection from the completed context.
  const ConnectionHooks hooks = options.hooks(ctx);

  {
    // Every task is joined before the connection ends, so none outlives ctx.
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] { sizeTask(ctx, options); });  // 6
    (void)MakeDirs(JoinPath(JoinPath(core::QuorlaneDir(), "debug"), "captures"), 0755);
    if (hooks.watcher) tasks.emplace_back(hooks.watcher);                               // 7
    // The poller runs only in job mode, even when the factory supplies one.
    if (ctx.jobMode && hooks.poller) tasks.emplace_back(hooks.poller);                  // 8
    tasks.emplace_back([&] { metadataSender(ctx, *metaCh, carried); });                 // 9
    tasks.emplace_back([&] { ttydReader(ctx, *ttyd->reader, done, options, hooks); });  // 10
    // The PIN variable is read afresh at each connection, so a change takes effect on the next
    // reconnection.
    const std::string pinHash = KeyboardPinHash();                                      // 11
    tasks.emplace_back([&] { serverReader(ctx, *server->reader, pinHash); });

    // 12.
    {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false and nothing notifies cv, so this wait returns only when
      // ctx.done is raised.
      cv.wait(lock, ctx.done, [] { return false; });
    }
    Debugf("[broadcast] relay disconnected for session {}", sessionID);

    // 13.
    {
      std::lock_guard lock(status.Mu);
      // The entry is reset only while it still holds this connection, so a registration made by
      // another connection is left alone.
      if (status.ServerConn == server->conn) status.ServerConn.reset();
    }
    // Closing both sockets lets readers blocked in ReadFrame return, so the joins at the end of
    // this block can finish.
    server->conn->Close();
    ttyd->conn->Close();
  }
}

void ConnectBroadcast(const std::string& sessionID, core::SharedStatus& status,
                      std::shared_ptr<core::MetaChannel> metaCh, int ttydPort,
                      const std::string& paneId, const RelayOptions& given, std::stop_token stop) {
  const RelayOptions options = withDefaults(given);
  CarriedMeta carried;
  // Every attempt counts, successful or not; after maxAttempts connections the relay gives up.
  for (int attempt = 0; attempt < options.maxAttempts; ++attempt) {
    // The pause between attempts ends early when stop is requested, and the loop returns.
    if (attempt > 0 && !SleepFor(stop, options.retryPause)) return;
    if (stop.stop_requested()) return;
    std::string broadcastID, serverHost;
    {
      std::lock_guard lock(status.Mu);
      // Read fresh at each attempt; an empty BroadcastID falls back to the session id.
      broadcastID = status.BroadcastID.empty() ? sessionID : status.BroadcastID;
      serverHost = status.ServerHost;
    }
    connectBroadcastOnce(sessionID, broadcastID, serverHost, status, metaCh, ttydPort, attempt,
                         paneId, options, carried, stop);
  }
}

}  // namespace quorlane::relay
