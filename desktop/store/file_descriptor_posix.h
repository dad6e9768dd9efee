#pragma once

#include <unistd.h>

namespace dovetun {

// Owns an open file descriptor and closes it when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor(descriptor) {}
  ~FileDescriptor() {
    if (descriptor >= 0) close(descriptor);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return descriptor; }
  // Closes now and reports the failure; the destructor then does nothing.
  int Close() {
    int result = close(descriptor);
    descriptor = -1;
    return result;
  }

 private:
  int descriptor;
};

}  // namespace dovetun
