#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>

namespace dovetun::testing {

// Takes the keyring's name on the session bus and never answers a call made to it: a keyring
// that hangs, as a session bus with a stuck keyring daemon behind it does. Counts the calls.
class SilentKeyring {
 public:
  SilentKeyring() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return;
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection == nullptr) return;
    filter = g_dbus_connection_add_filter(connection, swallow, &calls, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    owned = answer == 1;  // the primary owner
  }
  ~SilentKeyring() {
    if (connection == nullptr) return;
    g_dbus_connection_remove_filter(connection, filter);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  SilentKeyring(const SilentKeyring&) = delete;
  SilentKeyring& operator=(const SilentKeyring&) = delete;

  // Whether the keyring's name is ours.
  bool Owned() const { return owned; }
  // The calls made to it so far.
  int Calls() const { return calls.load(); }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                               gpointer counter) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    ++*static_cast<std::atomic<int>*>(counter);
    g_object_unref(message);
    return nullptr;  // dropped: no answer ever
  }

  GDBusConnection* connection = nullptr;
  guint filter = 0;
  bool owned = false;
  std::atomic<int> calls{0};
};

}  // namespace dovetun::testing
