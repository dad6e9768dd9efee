#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace dovetun {

// One file of the page, served as is.
struct PageFile {
  std::string_view content;
  std::string_view mimeType;  // e.g. "text/html"
};

// The page's files by their path under the page's root folder ("index.html", "style.css").
using PageFiles = std::map<std::string, PageFile, std::less<>>;

// Returns the page carried inside the executable: the files of desktop/frontend, embedded at
// build time.
const PageFiles& FrontendFiles();

}  // namespace dovetun
