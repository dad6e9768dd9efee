/*
 * Keeps the master key's text as an item in the user's default Secret Service collection, through
 * libsecret's blocking calls. Lookup and store each start a Deadline, open the default collection
 * if it is unlocked, then search or create with the same schema and purpose attribute. The
 * Deadline's watcher thread cancels whichever call is running when time runs out. Errors from
 * libsecret pass through keyringError, which attaches the timed-out code that IsKeyringTimeout
 * later looks for.
 */
#include "desktop/store/keyring_linux.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace dovetun {
namespace {

// One budget covers a whole lookup or store: connecting, opening the collection and the request
// itself. Making the first master key takes up to three of them, 15 seconds, which must stay below
// the 30 seconds another copy waits for the lock file.
constexpr auto kKeyringTimeout = std::chrono::seconds(5);
// Part of how items are found: after a change here, keys already stored would no longer match the
// search.
constexpr const char* kPurpose = "configuration master key";

const SecretSchema* masterKeySchema() {
  static const SecretSchema schema = {
      .name = "org.dovetun.Client.MasterKey",
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return &schema;
}

// Cancels the keyring calls made with Cancellable() once the time-out has passed: a keyring that
// hangs (a bus that never answers) counts as no keyring.
class Deadline {
 public:
  Deadline() : cancellable(g_cancellable_new()) {
    watcher = std::thread([this] {
      std::unique_lock lock(mutex);
      if (!finished.wait_for(lock, kKeyringTimeout, [this] { return done; })) {
        g_cancellable_cancel(cancellable);
      }
    });
  }
  ~Deadline() {
    {
      // Setting done under the mutex keeps the wake-up from being lost, and joining before the
      // unref keeps the watcher from cancelling an object already released.
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_one();
    watcher.join();
    g_object_unref(cancellable);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* Cancellable() const { return cancellable; }
  // Whether the time-out has passed (and the calls were cancelled).
  bool Expired() const { return g_cancellable_is_cancelled(cancellable); }

 private:
  GCancellable* cancellable;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watcher;
};

const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);

// Takes ownership of error and frees it, so callers must not use it afterwards. The code depends
// on the deadline and not on the error itself, so a call that fails after cancellation counts as a
// time-out.
Error keyringError(std::string_view what, GError* error, const Deadline& deadline) {
  std::string text = error != nullptr ? error->message : "no answer";
  if (error != nullptr) g_error_free(error);
  std::error_code code = deadline.Expired() ? kTimedOut : std::error_code();
  return Error::Wrap("keyring", Error::Wrap(what, Error(std::move(text), code)));
}

bool sessionBusConfigured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  // Without the variable, the bus library falls back to the user's runtime folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// The default collection, when it exists and is unlocked; the caller unrefs it.
Result<SecretCollection*> openDefaultCollection(const Deadline& deadline) {
  if (!sessionBusConfigured()) return Fail("keyring: no session bus");
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_NONE, deadline.Cancellable(), &error);
  if (service == nullptr) return Fail(keyringError("connect", error, deadline));
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.Cancellable(), &error);
  g_object_unref(service);
  // Null without an error means that no collection has the default alias.
  if (collection == nullptr) {
    if (error != nullptr) return Fail(keyringError("open default collection", error, deadline));
    return Fail("keyring: no default collection");
  }
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return Fail("keyring: default collection is locked");
  }
  return collection;
}

GHashTable* purposeAttributes() {
  // Made without destroy functions, since the strings are constants; the unref frees the table
  // alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("purpose"), const_cast<char*>(kPurpose));
  return attributes;
}

}  // namespace

bool IsKeyringTimeout(const Error& error) { return error.Code() == kTimedOut; }

Result<std::optional<std::string>> LookupKeyringSecret() {
  Deadline deadline;
  SecretCollection* collection = DOVETUN_TRY(openDefaultCollection(deadline));
  GHashTable* attributes = purposeAttributes();
  GError* error = nullptr;
  GList* items =
      secret_collection_search_sync(collection, masterKeySchema(), attributes,
                                    SECRET_SEARCH_LOAD_SECRETS, deadline.Cancellable(), &error);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (error != nullptr) return Fail(keyringError("search", error, deadline));
  // Stays empty in two cases that must differ: no item gives std::nullopt, on which the caller
  // makes a new master key, while an item without a loaded secret is a failure, so that no second
  // key is made beside it.
  std::optional<std::string> secret;
  if (items != nullptr) {
    if (SecretValue* value = secret_item_get_secret(SECRET_ITEM(items->data)); value != nullptr) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      secret.emplace(data, length);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  if (items != nullptr && !secret) return Fail("keyring: item holds no secret");
  return secret;
}

Result<> StoreKeyringSecret(std::string_view secret) {
  Deadline deadline;
  SecretCollection* collection = DOVETUN_TRY(openDefaultCollection(deadline));
  GHashTable* attributes = purposeAttributes();
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // Without the replace flag, an item already there with these attributes stays, so the caller
  // looks the key up again after storing and uses what the search returns.
  SecretItem* item = secret_item_create_sync(
      collection, masterKeySchema(), attributes, "Dovetun Client configuration key", value,
      SECRET_ITEM_CREATE_NONE, deadline.Cancellable(), &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  if (item == nullptr) return Fail(keyringError("store", error, deadline));
  g_object_unref(item);
  return {};
}

}  // namespace dovetun
