#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "common/traffic.h"

namespace dovetun {

// A run's visitors and the bytes their relays moved.
struct VisitorFigures {
  std::uint64_t visitorsNow = 0;
  std::uint64_t visitorsTotal = 0;
  std::uint64_t bytesToLocal = 0;
  std::uint64_t bytesFromLocal = 0;

  bool operator==(const VisitorFigures&) const = default;
};

// Counts one run's visitors. Each visitor's relay counts into counts of its own, which Read sums
// with what the visitors that left had moved, so the relays never share a count. Thread-safe.
class TunnelTraffic {
 public:
  // One visitor, counted from its arrival until this is destroyed.
  class Visitor {
   public:
    explicit Visitor(std::shared_ptr<TunnelTraffic> run);
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;
    // The moved-from one no longer counts.
    Visitor(Visitor&&) noexcept = default;
    ~Visitor();

    // The counts its relay adds to.
    std::shared_ptr<RelayTraffic> Counts() const { return counts; }

   private:
    std::shared_ptr<TunnelTraffic> run;
    std::shared_ptr<RelayTraffic> counts;
  };

  VisitorFigures Read() const;

 private:
  mutable std::mutex mu;
  std::set<std::shared_ptr<RelayTraffic>> present;
  VisitorFigures left;  // of the visitors that left; visitorsNow unused
  std::uint64_t arrived = 0;
};

}  // namespace dovetun
