#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// Returns the path that a UTF-8 text names. (A path made straight from a std::string would read
// it in the system's ANSI code page on Windows.)
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The largest file ReadWholeFile reads. Far beyond any configuration a person keeps; a larger file
// is no configuration, and reading it whole would cost the memory and time it takes.
inline constexpr std::uint64_t kMaxReadSize = 64 * 1024 * 1024;

// What a read or a write saw of a file: enough to tell cheaply whether the file changed since.
// The content's hash settles a change that the file system's stamps are too coarse to show.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // on Windows the file index
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write time, in the file system's own units
  std::size_t hash = 0;       // of the content (left 0 by StampOf)
  std::int64_t takenAt = 0;   // when the stamp was taken, in the units of modified

  // Whether the stamps (all but the hash) are equal.
  bool SameFile(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified;
  }
};

// Returns whether the file may have changed again, after the stamp was taken, without a change of
// its stamps: it had last changed too shortly before for the file system's clock to tell.
bool MayChangeUnseen(const FileStamp& stamp);

// Returns the hash that FileStamp keeps of a content.
std::size_t ContentHash(std::string_view content);

// A whole file's content and its stamp at the time it was read.
struct FileContent {
  std::string text;
  FileStamp stamp;
};

// Reads a whole file, following links. Fails with the system's text, prefixed by "open <path>" or
// "read <path>"; fails without reading when the file is not a regular file (a folder, a pipe, a
// device) or is larger than kMaxReadSize (see IsUnreadableKind). ReadStampedFile also gives the
// file's stamp.
Result<FileContent> ReadStampedFile(const std::filesystem::path& path);
inline Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  auto content = ReadStampedFile(path);
  if (!content) return Fail(std::move(content).error());
  return std::move(content->text);
}

// Returns the stamp of the file a path names, following links, without its hash.
Result<FileStamp> StampOf(const std::filesystem::path& path);

// Returns whether a failure of ReadWholeFile means that the file, or a folder on its path, does
// not exist.
bool IsMissingFile(const Error& error);

// Returns whether a failure of ReadWholeFile means that the file is not one to read whole: not a
// regular file, or larger than kMaxReadSize.
bool IsUnreadableKind(const Error& error);

// Replaces the file's content: writes a temporary file beside it, flushes it to disk and renames
// it over the file. Where path is a symbolic link, the file the link finally names is replaced
// (the temporary file goes beside that one) and the link stays. A new file gets mode 0644, a
// replaced one keeps its mode; with mode given, the file gets exactly that mode (bits of 0777;
// Windows has no such bits). Fails without touching anything when the file is there but is not a
// regular file. On failure the file is as it was and the temporary file is gone. The temporary
// file is private to the user (0600) until its content is complete; on POSIX its name holds the
// process id, a temporary file of an ended process is removed first, and SIGTERM, SIGHUP or SIGINT
// ending the program meanwhile (where it leaves them at their default) removes it too. Returns
// the written file's stamp; fails with the system's text.
Result<FileStamp> WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                      std::optional<unsigned> mode = std::nullopt);

// Returns the permission bits (of 0777) of the file a path names; 0600 where there are none.
Result<unsigned> FileMode(const std::filesystem::path& path);

// Renames a file, link or other entry within a folder, replacing what the new name names.
Result<> RenameEntry(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a folder and its missing parents, readable by everyone and writable by the owner
// (0755 where such bits apply). An existing folder is fine. Fails with the system's text.
Result<> MakeFolders(const std::filesystem::path& folder);

}  // namespace dovetun
