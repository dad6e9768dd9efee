#pragma once

#include <optional>

namespace dovetun {

// Descriptors (open files) held by the tunnel path, counted so that connection requests never
// take the last ones: the program keeps a reserve for saving its configuration, reading its key
// and drawing its window.
class DescriptorLease {
 public:
  DescriptorLease() = default;
  explicit DescriptorLease(int count) : count(count) {}
  DescriptorLease(DescriptorLease&& other) noexcept : count(other.count) { other.count = 0; }
  DescriptorLease& operator=(DescriptorLease&& other) noexcept;
  ~DescriptorLease() { Release(); }

  // Gives the descriptors back to the budget; a second call does nothing.
  void Release();

 private:
  int count = 0;
};

struct DescriptorUse {
  long inUse = 0;    // descriptors open in the process, as last counted
  long limit = 0;    // the limit on open files; 0 where the system sets none
  long reserve = 0;  // kept free for the program itself
};

// Takes count descriptors for the tunnel path; none when the process would be left with fewer
// free than the reserve (an eighth of the limit, 64 to 1024, but never more than a quarter of
// it, so that a low limit leaves room to serve). Counts the process's open files now and then,
// and always before refusing.
std::optional<DescriptorLease> TakeDescriptors(int count);

// Returns the figures of the last decision of TakeDescriptors, for a log line.
DescriptorUse LastDescriptorUse();

// Raises the soft limit on open files to the hard limit, as servers and language runtimes do,
// so that a desktop's default of 1,024 does not cap the tunnels. Failures are ignored.
void RaiseOpenFileLimit();

}  // namespace dovetun
