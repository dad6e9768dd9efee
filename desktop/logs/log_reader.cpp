#include "desktop/logs/log_reader.h"

#include <charconv>
#include <fstream>
#include <vector>

#include "desktop/logs/append_file.h"

namespace dovetun {
namespace {

// One generation of the log as it is now.
struct Generation {
  std::filesystem::path path;
  std::uint64_t identity = 0;
  std::uint64_t size = 0;
  bool exists = false;
};

// The older generation first, then the current file.
std::vector<Generation> generations(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older += ".1";
  std::vector<Generation> found;
  for (const std::filesystem::path& candidate : {older, path}) {
    Generation generation{.path = candidate};
    Result<std::uint64_t> identity = FileIdentity(candidate);
    std::error_code error;
    std::uint64_t size = std::filesystem::file_size(candidate, error);
    if (identity && !error) {
      generation.identity = *identity;
      generation.size = size;
      generation.exists = true;
    }
    found.push_back(generation);
  }
  return found;
}

Result<std::string> readRange(const Generation& generation, std::uint64_t from, std::uint64_t to) {
  std::string text;
  if (to <= from) return text;
  std::ifstream file(generation.path, std::ios::binary);
  if (!file) return Fail("open " + generation.path.string() + ": cannot be read");
  file.seekg(static_cast<std::streamoff>(from));
  text.resize(to - from);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

// The index of the generation with this identity; none when the log keeps it no longer.
std::optional<std::size_t> generationOf(const std::vector<Generation>& kept, std::uint64_t file) {
  for (std::size_t index = 0; index < kept.size(); ++index) {
    if (kept[index].exists && kept[index].identity == file) return index;
  }
  return std::nullopt;
}

}  // namespace

std::string LogCursor::Text() const { return std::to_string(file) + ":" + std::to_string(offset); }

std::optional<LogCursor> LogCursor::Parse(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == text.npos) return std::nullopt;
  LogCursor cursor;
  auto parse = [](std::string_view part, std::uint64_t& value) {
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc() && end == part.data() + part.size() && !part.empty();
  };
  if (!parse(text.substr(0, colon), cursor.file) || !parse(text.substr(colon + 1), cursor.offset)) {
    return std::nullopt;
  }
  return cursor;
}

Result<LogPiece> ReadLogBefore(const std::filesystem::path& path, std::optional<LogCursor> before,
                               std::size_t maxBytes) {
  std::vector<Generation> kept = generations(path);
  std::size_t index = kept[1].exists ? 1 : 0;
  std::uint64_t end = kept[index].size;
  if (before) {
    std::optional<std::size_t> found = generationOf(kept, before->file);
    if (!found) return LogPiece{.text = {}, .start = *before, .end = *before, .edge = true};
    index = *found;
    end = std::min(before->offset, kept[index].size);
  }
  // At the start of the current file, the older generation goes on.
  if (index == 1 && end == 0 && kept[0].exists) {
    index = 0;
    end = kept[0].size;
  }
  const Generation& generation = kept[index];
  LogPiece piece;
  piece.end = {generation.identity, end};
  std::uint64_t start = end > maxBytes ? end - maxBytes : 0;
  std::string text = DOVETUN_TRY(readRange(generation, start, end));
  if (start > 0) {
    std::size_t lineStart = text.find('\n');
    if (lineStart == text.npos || lineStart + 1 == text.size()) {
      // One line longer than maxBytes: it is read whole.
      std::string earlier = DOVETUN_TRY(readRange(generation, 0, start));
      std::size_t previous = earlier.rfind('\n');
      std::uint64_t from = previous == earlier.npos ? 0 : previous + 1;
      text = earlier.substr(from) + text;
      start = from;
    } else {
      text.erase(0, lineStart + 1);
      start += lineStart + 1;
    }
  }
  piece.text = std::move(text);
  piece.start = {generation.identity, start};
  piece.edge = start == 0 && (index == 0 || !kept[0].exists);
  return piece;
}

Result<LogPiece> ReadLogAfter(const std::filesystem::path& path, LogCursor after,
                              std::size_t maxBytes) {
  std::vector<Generation> kept = generations(path);
  std::optional<std::size_t> found = generationOf(kept, after.file);
  LogPiece piece;
  std::size_t index = found.value_or(0);
  std::uint64_t from = found ? std::min(after.offset, kept[index].size) : 0;
  piece.edge = !found;
  // From the cursor to the end of its generation, then the current file when that was older.
  std::string text;
  LogCursor end = after;
  for (; index < kept.size(); ++index, from = 0) {
    if (!kept[index].exists) continue;
    std::string part = DOVETUN_TRY(readRange(kept[index], from, kept[index].size));
    // The older generation is complete once the current file exists: its last line is taken
    // even when its writer was cut off before the line feed.
    bool complete = index == 0 && kept[1].exists;
    if (complete && !part.empty() && !part.ends_with('\n')) part += '\n';
    if (complete && part.empty()) continue;
    std::size_t lastLine = part.rfind('\n');
    if (lastLine == part.npos) {
      end = {kept[index].identity, from};
      break;
    }
    text += part.substr(0, lastLine + 1);
    end = {kept[index].identity, std::min<std::uint64_t>(from + lastLine + 1, kept[index].size)};
    if (lastLine + 1 < part.size()) break;  // a line is being written: the rest comes next time
  }
  if (text.size() > maxBytes) {
    std::size_t cut = text.find('\n', text.size() - maxBytes - 1);
    text.erase(0, cut + 1);
    piece.edge = true;
  }
  piece.text = std::move(text);
  piece.start = after;
  piece.end = end;
  return piece;
}

}  // namespace dovetun
