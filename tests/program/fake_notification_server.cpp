/*
 * Answers the desktop notification calls over GDBus on a thread with its own main context, and
 * hands what it receives to the test's thread. The constructor starts that thread and waits until
 * the bus has granted or refused the name. From then on methodCalled passes each Notify to Record,
 * which queues it, and WaitNotice takes it out. One mutex guards the queue and the name's outcome,
 * and one condition variable announces changes to either. The destructor stops the loop before it
 * joins the thread.
 */
#include "tests/program/fake_notification_server.h"

#include <gio/gio.h>

namespace {

// GDBus checks a call's arguments against these signatures before it reaches methodCalled, which
// can therefore read children 3, 4 and 6 of Notify without testing their types.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Runs on the server's thread. Each branch answers the invocation, since a caller left without a
// reply would wait until its own timeout.
void methodCalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* server = static_cast<FakeNotificationServer*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar *summary = nullptr, *body = nullptr, *entry = nullptr;
    GVariant* hints = g_variant_get_child_value(parameters, 6);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    // entry points into hints and stays null when the hint is absent or not a string. hints is
    // released only after the notice has copied the text.
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    server->Record({summary, body, entry != nullptr ? entry : ""});
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else {
    // Leaves CloseNotification, which has no output arguments, so an empty reply completes it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

FakeNotificationServer::FakeNotificationServer() {
  context = g_main_context_new();
  loop = g_main_loop_new(context, FALSE);
  thread = std::thread([this] {
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this comes before the object and the name are set up.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    guint owner = 0;
    if (bus == nullptr) {
      // The loop below runs even without a bus, so the destructor stops the thread the same way in
      // both cases.
      NameOutcome(false);
    } else {
      static const GDBusInterfaceVTable vtable = {methodCalled, nullptr, nullptr, {}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      // The object is registered before the name is requested, so a client that sees the name
      // finds the object already there.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // DO_NOT_QUEUE makes the bus refuse a name that is taken instead of putting this server in
      // line for it.
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<FakeNotificationServer*>(data)->NameOutcome(true);
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<FakeNotificationServer*>(data)->NameOutcome(false);
          },
          this, nullptr);
    }
    g_main_loop_run(loop);
    if (owner != 0) g_bus_unown_name(owner);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
  });
  std::unique_lock lock(mu);
  // No outcome within ten seconds counts as not ready.
  changed.wait_for(lock, std::chrono::seconds(10), [this] { return nameOwned.has_value(); });
  ready = nameOwned.value_or(false);
}

FakeNotificationServer::~FakeNotificationServer() {
  // The quit is queued on the server's context and not called directly: if the loop hasn't started
  // yet, the request waits and takes effect once it runs.
  g_main_context_invoke(
      context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop);
  // The thread uses loop and context until it ends, so they are released only after the join.
  thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

std::optional<FakeNotificationServer::Notice> FakeNotificationServer::WaitNotice(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  // Returns at once when a notice is already queued, so one that arrived before the call isn't
  // missed.
  if (!changed.wait_for(lock, timeout, [this] { return !notices.empty(); })) return std::nullopt;
  Notice notice = notices.front();
  notices.pop_front();
  return notice;
}

void FakeNotificationServer::Record(Notice notice) {
  std::lock_guard lock(mu);
  notices.push_back(std::move(notice));
  changed.notify_all();
}

void FakeNotificationServer::NameOutcome(bool owned) {
  std::lock_guard lock(mu);
  // The first outcome stands; losing the name later doesn't change it.
  if (!nameOwned) nameOwned = owned;
  changed.notify_all();
}
