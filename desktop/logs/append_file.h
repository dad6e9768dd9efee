#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace dovetun {

// A file opened for appending only, so that each Write lands whole at the file's end even while
// another process appends to it too. Created with mode 0600 when missing (an existing one is
// set to 0600); on Windows it is the user's own as the folder gives it.
class AppendFile {
 public:
  // Opens path, creating it; fails with "open <path>: " and the system's text.
  static Result<AppendFile> Open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept : handle(other.handle) { other.handle = kNone; }
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Appends bytes in one system call where the system takes them so; fails with "write: " and
  // the system's text.
  Result<> Write(std::string_view bytes);
  // The open file's size, and its identity (device and inode, or the volume and file index),
  // to tell whether the path still names it.
  Result<std::uint64_t> Size() const;
  Result<std::uint64_t> Identity() const;

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit AppendFile(std::intptr_t handle) : handle(handle) {}
  std::intptr_t handle;  // a descriptor, or a Windows handle
};

// The identity that AppendFile::Identity gives for the file a path names; fails when it is gone.
Result<std::uint64_t> FileIdentity(const std::filesystem::path& path);

}  // namespace dovetun
