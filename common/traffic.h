#pragma once

#include <atomic>
#include <cstdint>

namespace dovetun {

// A byte count with one writer, the relay task of its direction, and readers on any thread. The
// writer adds with a plain load and store, no locked instruction, so counting costs the relay
// nothing it would notice; a reader sees every add the writer made before, at most a moment late.
class ByteCount {
 public:
  void Add(std::uint64_t bytes) {
    value.store(value.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }
  std::uint64_t Read() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value{0};
};

// The bytes one visitor's relay moved each way: towards the local service, and back from it.
struct RelayTraffic {
  ByteCount toLocal;
  ByteCount fromLocal;
};

}  // namespace dovetun
