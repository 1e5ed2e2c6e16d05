#pragma once
// The viewer page's own files, built into the service from tools/service/page.

#include <map>
#include <string>

namespace quorlane::tools::service {

struct PageFile {
  const char* contentType;
  const char* content;
};

// By name: "viewer.html", "viewer.css", "viewer.js".
const std::map<std::string, PageFile>& PageFiles();

}  // namespace quorlane::tools::service
