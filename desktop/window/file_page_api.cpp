/*
 * Gives the page its two file operations, saving a text and reading one back. Each handler first
 * asks the chooser for a path, answers null if there is none, and only then touches the disk
 * through writeText or readText, whose errors name the path.
 */
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop/window/file_chooser.h"

namespace dovetun {
namespace {

using json = PageBridge::Json;

std::string utf8Of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

Result<> writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return Fail("open " + utf8Of(path) + ": cannot be written");
  file << text;
  // Closing flushes what is still buffered, so a full disk may show only in the check after it.
  file.close();
  if (!file) return Fail("write " + utf8Of(path) + ": the text was not written whole");
  return {};
}

Result<std::string> readText(const std::filesystem::path& path) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return Fail("read " + utf8Of(path) + ": " + error.message());
  // Checked before any content is read; a file of exactly 67108864 bytes still passes.
  if (size > kMaxOpenedTextBytes) {
    return Fail("read " + utf8Of(path) + ": the file is larger than 64 MiB");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("open " + utf8Of(path) + ": cannot be read");
  std::ostringstream text;
  // An empty file sets failbit on text here, yet str() still gives the empty string.
  text << file.rdbuf();
  return text.str();
}

}  // namespace

void RegisterFileOperations(PageBridge& bridge, std::shared_ptr<FileChooser> chooser) {
  bridge.Register("SaveTextFile", {ArgType::kString, ArgType::kString},
                  [chooser](const json& args) -> Result<json> {
                    auto path = DOVETUN_TRY(chooser->ChooseToSave(args[0].get<std::string>()));
                    if (!path) return json(nullptr);
                    DOVETUN_TRY(writeText(*path, args[1].get<std::string>()));
                    return json(utf8Of(*path));
                  });
  bridge.Register("OpenTextFile", {}, [chooser](const json&) -> Result<json> {
    auto path = DOVETUN_TRY(chooser->ChooseToOpen());
    // Null keeps a cancel distinct from an empty file, which answers "".
    if (!path) return json(nullptr);
    return json(DOVETUN_TRY(readText(*path)));
  });
}

}  // namespace dovetun
