#include "desktop/network/sleep_monitor.h"

namespace dovetun {
namespace {

class NeverSleeps final : public SleepMonitor {
 public:
  void SetOnResume(std::function<void()>) override {}
};

}  // namespace

std::shared_ptr<SleepMonitor> NoSleepMonitor() { return std::make_shared<NeverSleeps>(); }

}  // namespace dovetun
