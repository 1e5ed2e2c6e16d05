#pragma once
// One server-side WebSocket connection with a queue of outgoing frames. The stand-ins run
// everything on one io_context thread, so the queue needs no lock; a single drain coroutine
// writes the frames one after another, which keeps them in order and never overlaps writes.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quorlane::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Ws = websocket::stream<beast::tcp_stream>;

class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  // Every message leaves as one frame, however large, as ttyd and the service send them:
  // their clients read frame by frame and do not join continuation frames.
  explicit WsPeer(beast::tcp_stream&& stream) : m_ws(std::move(stream)) {
    m_ws.auto_fragment(false);
  }

  Ws& ws() { return m_ws; }

  void SendText(std::string data) { push({Kind::Text, std::move(data), 0}); }
  void SendBinary(std::string data) { push({Kind::Binary, std::move(data), 0}); }
  void Ping(std::string data) { push({Kind::Ping, std::move(data), 0}); }
  // Sends a close frame after the frames already queued; later frames are dropped. Any code
  // is written as given, including codes a browser may not send (ttyd uses 1006).
  void Close(std::uint16_t code, std::string reason = {}) {
    push({Kind::Close, std::move(reason), code});
  }
  // Cuts the TCP connection without a close frame, after the frames already queued.
  void Drop() { push({Kind::Drop, {}, 0}); }

  // True once a close or drop has been queued.
  bool closing() const { return m_closing; }

 private:
  enum class Kind { Text, Binary, Ping, Close, Drop };
  struct Outgoing {
    Kind kind;
    std::string data;
    std::uint16_t code;
  };

  void push(Outgoing item) {
    if (m_closing) return;
    if (item.kind == Kind::Close || item.kind == Kind::Drop) m_closing = true;
    m_queue.push_back(std::move(item));
    if (m_busy) return;
    m_busy = true;
    asio::co_spawn(m_ws.get_executor(), drain(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> drain(std::shared_ptr<WsPeer> self) {
    auto& ws = self->m_ws;
    while (!self->m_queue.empty()) {
      Outgoing item = std::move(self->m_queue.front());
      self->m_queue.pop_front();
      beast::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      switch (item.kind) {
        case Kind::Text:
        case Kind::Binary:
          ws.text(item.kind == Kind::Text);
          co_await ws.async_write(asio::buffer(item.data), token);
          break;
        case Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(item.data.substr(0, 125)), token);
          break;
        case Kind::Close:
          co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(item.code),
                                      item.data.substr(0, 120)),
              token);
          break;
        case Kind::Drop: {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                        ignored);
          beast::get_lowest_layer(ws).socket().close(ignored);
          break;
        }
      }
      if (ec) {
        self->m_queue.clear();
        self->m_closing = true;
      }
    }
    self->m_busy = false;
  }

  Ws m_ws;
  std::deque<Outgoing> m_queue;
  bool m_busy = false;
  bool m_closing = false;
};

}  // namespace quorlane::tools
