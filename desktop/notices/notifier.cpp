#include "desktop/notices/notifier.h"

namespace dovetun {
namespace {

class Silent final : public Notifier {
 public:
  void Notify(const std::string&, const std::string&) override {}
};

}  // namespace

std::shared_ptr<Notifier> SilentNotifier() { return std::make_shared<Silent>(); }

}  // namespace dovetun
