// Windows sets no per-process limit on sockets (they are kernel handles, bounded by memory), so
// the budget never refuses and there is no limit to raise.
#include "common/descriptors.h"

namespace dovetun {

DescriptorLease& DescriptorLease::operator=(DescriptorLease&& other) noexcept {
  count = other.count;
  other.count = 0;
  return *this;
}

void DescriptorLease::Release() { count = 0; }

std::optional<DescriptorLease> TakeDescriptors(int count) { return DescriptorLease(count); }

DescriptorUse LastDescriptorUse() { return {}; }

void RaiseOpenFileLimit() {}

}  // namespace dovetun
