#pragma once

#include <memory>
#include <string>

namespace dovetun {

// Shows the user a desktop notification.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows title and body; may be called from any thread and never waits for the user.
  virtual void Notify(const std::string& title, const std::string& body) = 0;
};

// Returns a notifier that shows nothing.
std::shared_ptr<Notifier> SilentNotifier();

}  // namespace dovetun
