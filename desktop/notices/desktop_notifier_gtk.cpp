// Notifications of the program's GApplication: GIO hands them to the desktop portal, the shell's
// own service (org.gtk.Notifications) or the freedesktop notification server, whichever the
// session has, naming the application id, which matches the desktop entry's name.
#include "desktop/notices/desktop_notifier.h"

#include <gio/gio.h>

#include <string>

namespace dovetun {
namespace {

struct Notice {
  std::string title, body;
};

// On the main thread, which owns the application.
gboolean send(gpointer data) {
  auto* notice = static_cast<Notice*>(data);
  GApplication* application = g_application_get_default();
  if (application != nullptr && g_application_get_is_registered(application)) {
    GNotification* notification = g_notification_new(notice->title.c_str());
    g_notification_set_body(notification, notice->body.c_str());
    g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
    // No id: each failure is a notice of its own.
    g_application_send_notification(application, nullptr, notification);
    g_object_unref(notification);
  }
  delete notice;
  return G_SOURCE_REMOVE;
}

class GioNotifier final : public Notifier {
 public:
  void Notify(const std::string& title, const std::string& body) override {
    g_main_context_invoke(nullptr, send, new Notice{title, body});
  }
};

}  // namespace

std::shared_ptr<Notifier> DesktopNotifier() { return std::make_shared<GioNotifier>(); }

void WithdrawDesktopNotices() {}

void ShowNoticesThrough(std::function<bool(const std::string&, const std::string&)>) {}

}  // namespace dovetun
