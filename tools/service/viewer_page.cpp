// The viewer page at /live/<broadcast id> and the files it loads from /assets/: its own
// script and style, built in, and xterm.js with its fit add-on from node_modules.

#include <fstream>
#include <sstream>

#include "service/page_files.hpp"
#include "service/server.hpp"
#include "service/util.hpp"

namespace quorlane::tools::service {

namespace {

struct VendorFile {
  const char* name;
  const char* path;  // inside node_modules
  const char* contentType;
};

// Only these files are served from node_modules, by fixed names.
constexpr VendorFile kVendorFiles[] = {
    {"xterm.js", "@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"},
    {"xterm.css", "@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
    {"addon-fit.js", "@xterm/addon-fit/lib/addon-fit.js", "text/javascript; charset=utf-8"},
};

}  // namespace

Reply Server::viewerPage(const std::string& broadcast_id) const {
  if (broadcast_id.empty() || broadcast_id.find('/') != std::string::npos) return NotFound();
  const PageFile& page = PageFiles().at("viewer.html");
  return Reply{200, page.content, page.contentType};
}

Reply Server::viewerAsset(const std::string& name) const {
  if (name == "viewer.js" || name == "viewer.css") {
    const PageFile& file = PageFiles().at(name);
    return Reply{200, file.content, file.contentType};
  }
  for (const auto& vendor : kVendorFiles) {
    if (name != vendor.name) continue;
    std::ifstream in(m_assets + "/" + vendor.path, std::ios::binary);
    if (!in) {
      return Reply{404,
                   "/* " + std::string(vendor.path) + " is missing from " + m_assets +
                       ": run scripts/setup, or give the service --node-modules DIR */\n",
                   vendor.contentType};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return Reply{200, text.str(), vendor.contentType};
  }
  return NotFound();
}

}  // namespace quorlane::tools::service
