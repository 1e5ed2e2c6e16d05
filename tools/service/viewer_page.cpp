// A minimal viewer page for trying a broadcast on one machine: the terminal stream as text.

#include "service/server.hpp"

namespace quorlane::tools::service {

namespace {

// The page reads the stream from /live/<id>/ws: the last snapshot as text, then terminal
// output as binary frames. Escape sequences are stripped, so this is a rough view only.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>live</title>
<style>body{background:#111;color:#ddd;font:13px monospace}pre{white-space:pre-wrap}</style>
</head><body><h3 id="h"></h3><pre id="t"></pre><script>
const id = location.pathname.split('/').filter(Boolean)[1];
document.getElementById('h').textContent = 'Broadcast ' + id;
const t = document.getElementById('t');
const strip = s => s.replace(/\x1b\[[0-9;?]*[a-zA-Z]/g, '').replace(/\x1b\][^\x07]*\x07/g, '');
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
                         '/live/' + id + '/ws');
ws.binaryType = 'arraybuffer';
ws.onmessage = e => {
  const text = typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data);
  if (typeof e.data === 'string') t.textContent = strip(text); else t.textContent += strip(text);
  t.textContent = t.textContent.slice(-20000);
  window.scrollTo(0, document.body.scrollHeight);
};
</script></body></html>
)";

}  // namespace

Reply Server::viewerPage(const std::string& broadcast_id) const {
  if (broadcast_id.empty() || broadcast_id.find('/') != std::string::npos) {
    return Reply{404, R"({"error":"not found"})"};
  }
  return Reply{200, kPage, "text/html; charset=utf-8"};
}

}  // namespace quorlane::tools::service
