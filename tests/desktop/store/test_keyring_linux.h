/*
 * Opens its own connection to the session bus and makes blocking calls on it. The public methods
 * build a GVariant request, send it through call or callOn, and unpack a reply whose type GDBus
 * has checked against the type string passed along. A call that fails comes back as null, which
 * they turn into an empty list or false. Locking and unlocking first ask the service which
 * collection the default alias names, and go no further without one.
 */
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dovetun::testing {

// Talks to the keyring that with_keyring.sh starts, over the Secret Service's D-Bus interface:
// finds and deletes the master key's items, and locks and unlocks the default collection
// without a prompt (gnome-keyring unlocks with the password through an interface of its own).
class TestKeyring {
 public:
  // With no bus address, or when connecting fails, connection stays null and callOn answers each
  // request with null, so the constructor itself reports nothing.
  TestKeyring() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return;
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~TestKeyring() {
    if (connection != nullptr) g_object_unref(connection);
  }
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  // The object paths of the items that hold a master key, locked or not.
  std::vector<std::string> MasterKeyItems() {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "purpose", "configuration master key");
    // g_variant_new takes over the builder's contents, so the builder needs no clearing
    // afterwards.
    GVariant* reply = call(kService, "SearchItems", g_variant_new("(a{ss})", &attributes),
                           G_VARIANT_TYPE("(aoao)"));
    std::vector<std::string> items;
    if (reply == nullptr) return items;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    for (GVariantIter* list : {unlocked, locked}) {
      // "&o" lends a pointer into reply; emplace_back copies the text, so the paths outlive the
      // unref below.
      const char* path = nullptr;
      while (g_variant_iter_next(list, "&o", &path)) items.emplace_back(path);
      g_variant_iter_free(list);
    }
    g_variant_unref(reply);
    return items;
  }

  // Deletes every master key item; returns whether all went.
  bool DeleteMasterKeyItems() {
    for (const std::string& item : MasterKeyItems()) {
      // The "(o)" in the reply is the path of a prompt, which is not followed here. A reply
      // therefore doesn't prove the item is gone, hence the new search after the loop.
      GVariant* reply = callOn(item.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr,
                               G_VARIANT_TYPE("(o)"));
      if (reply == nullptr) return false;
      g_variant_unref(reply);
    }
    return MasterKeyItems().empty();
  }

  bool LockDefaultCollection() {
    std::string collection = defaultCollection();
    if (collection.empty()) return false;
    const char* paths[] = {collection.c_str()};
    // "@ao" takes the finished array as it is and sinks its floating reference, so nothing built
    // here is released by hand.
    GVariant* reply = call(kService, "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)),
                           G_VARIANT_TYPE("(aoo)"));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  bool UnlockDefaultCollection(const std::string& password) {
    std::string collection = defaultCollection();
    if (collection.empty()) return false;
    // A "plain" session has no key exchange: its input is an empty string, and secrets then cross
    // the bus unencrypted.
    GVariant* opened =
        call(kService, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
             G_VARIANT_TYPE("(vo)"));
    if (opened == nullptr) return false;
    // session points into opened, so opened has to stay referenced until the secret that names the
    // session is built. output is a reference of its own and is released separately.
    const char* session = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    // The Secret Service's secret structure: session path, cipher parameters (empty for "plain"),
    // the value's bytes, content type. The length comes from password.size(), so no terminating
    // zero is sent.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
        "text/plain");
    GVariant* reply = callOn("/org/freedesktop/secrets",
                             "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", collection.c_str(), secret), nullptr);
    g_variant_unref(output);
    g_variant_unref(opened);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // The text of the last call that failed, for test failures.
  const std::string& LastError() const { return lastError; }

 private:
  static constexpr const char* kService = "org.freedesktop.Secret.Service";

  // ReadAlias answers "/" for an alias that names no collection. That becomes an empty string, the
  // same as a failed call, so callers have one case to test.
  std::string defaultCollection() {
    GVariant* reply =
        call(kService, "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    if (reply == nullptr) return "";
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string collection = path;
    g_variant_unref(reply);
    return collection == "/" ? "" : collection;
  }

  GVariant* call(const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* replyType) {
    return callOn("/org/freedesktop/secrets", interface, method, parameters, replyType);
  }

  // Takes over floating parameters whether or not the call is sent: GDBus sinks them when it
  // sends, and the branch without a connection sinks and drops them itself. A non-null reply
  // belongs to the caller. The call waits at most 10000 ms.
  GVariant* callOn(const char* path, const char* interface, const char* method,
                   GVariant* parameters, const GVariantType* replyType) {
    if (connection == nullptr) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.secrets", path,
                                                  interface, method, parameters, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error != nullptr) {
      // A later success doesn't clear this text, so read it right after the failure it describes.
      lastError = error->message;
      g_error_free(error);
    }
    return reply;
  }

  GDBusConnection* connection = nullptr;
  std::string lastError;
};

}  // namespace dovetun::testing
