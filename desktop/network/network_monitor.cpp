/*
 * Supplies a monitor whose answer is fixed, so it drops callbacks: there is no change to tell.
 */
#include "desktop/network/network_monitor.h"

namespace dovetun {
namespace {

class Online final : public NetworkMonitor {
 public:
  bool IsOnline() override { return true; }
  void SetOnChange(std::function<void()>) override {}
};

}  // namespace

std::shared_ptr<NetworkMonitor> AlwaysOnline() { return std::make_shared<Online>(); }

}  // namespace dovetun
