// add, edit, delete and set-auto-connect: each changes the user's fields of one record through
// the store's Change, under the lock file that the window takes too, on the file as it is then.
// status and error_msg are written back as they are in the file, so a window's run records its
// state as before.
#include <functional>
#include <iostream>
#include <optional>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_fields.h"
#include "desktop/headless/config_lookup.h"
#include "desktop/headless/key_input.h"
#include "desktop/store/field_limits.h"

namespace dovetun {
namespace {

constexpr std::string_view kKeyPrompt = "Auth key (empty for none): ";

constexpr std::string_view kReconnectOption = "reconnect";

KnownOptions fieldOptions(std::vector<std::string_view> switches, std::size_t operands) {
  KnownOptions known{
      .withValue = {kReconnectOption}, .switches = std::move(switches), .operands = operands};
  for (const FieldOption& field : kFieldOptions) known.withValue.push_back(field.option);
  return known;
}

// The value of --reconnect, when given; fails when it is neither on nor off.
Result<std::optional<bool>> reconnectOption(const ParsedArguments& parsed) {
  auto value = parsed.values.find(kReconnectOption);
  if (value == parsed.values.end()) return std::optional<bool>();
  if (value->second == "on") return std::optional<bool>(true);
  if (value->second == "off") return std::optional<bool>(false);
  return Fail("--reconnect takes on or off");
}

bool hasFieldOption(const ParsedArguments& parsed) {
  for (const FieldOption& field : kFieldOptions) {
    if (parsed.Has(field.option)) return true;
  }
  return false;
}

// Sets the fields given as options; fails when --proto is not one of the dialog's choices or an
// address's port is out of range.
Result<> applyFieldOptions(const ParsedArguments& parsed, ProxyConfig& config) {
  for (const FieldOption& field : kFieldOptions) {
    if (auto value = parsed.values.find(field.option); value != parsed.values.end()) {
      DOVETUN_TRY(CheckAddressPort(field.option, value->second));
      config.*field.field = value->second;
    }
  }
  if (parsed.Has("proto")) DOVETUN_TRY(CheckProtocol(config.Proto));
  return {};
}

// Looks nameOrId up in the file as it is now, under the lock file, and runs change on that
// record (by its place in the list: its id may be shared); then saves. Returns the exit status,
// having reported a failure.
int changeConfig(std::string_view command, ConfigManager& store, const std::string& nameOrId,
                 const std::function<Result<>(ProxyConfig&)>& change) {
  bool misused = false;
  Result<> changed = store.ChangeFound(
      [&](const std::vector<ProxyConfig>& configs) {
        Result<std::size_t> found = FindConfig(configs, nameOrId);
        misused = !found;
        return found;
      },
      [&](ProxyConfig& config) {
        Result<> done = change(config);
        misused = !done;
        return done;
      });
  if (changed) return kExitDone;
  std::string text = std::string(command) + ": " + changed.error().Text();
  return misused ? ReportMisuse(text) : ReportFailure(text);
}

}  // namespace

int AddCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, fieldOptions({kKeySwitch, "auto-start"}, 0));
  if (!parsed) return ReportMisuse("add: " + parsed.error().Text());
  if (!parsed->operands.empty()) return ReportMisuse("add takes no operands, only options");
  Result<std::optional<bool>> reconnect = reconnectOption(*parsed);
  if (!reconnect) return ReportMisuse("add: " + reconnect.error().Text());
  ProxyConfig config;
  config.TunnelAddr = kDefaultTunnelPort;
  config.Proto = kDefaultProtocol;
  if (Result<> applied = applyFieldOptions(*parsed, config); !applied) {
    return ReportMisuse("add: " + applied.error().Text());
  }
  if (Result<> complete = CheckRequiredFields(config); !complete) {
    return ReportMisuse("add: " + complete.error().Text());
  }
  if (Result<> bounded = CheckFieldLengths(EditedFieldsOf(config)); !bounded) {
    return ReportMisuse("add: " + bounded.error().Text());
  }

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("add: " + store.error().Text());
  if (parsed->Has(kKeySwitch)) {
    Result<std::string> key = ReadKey(kKeyPrompt);
    if (!key) return ReportFailure("add: " + key.error().Text());
    config.Auth = std::move(*key);
  }
  config.ID = generateID();
  config.AutoStart = parsed->Has("auto-start");
  config.Reconnect = reconnect->value_or(false);
  config.Status = kStatusStopped;
  Result<> added = store->Change([&]() -> Result<> {
    store->AddConfig(config);
    return {};
  });
  if (!added) return ReportFailure("add: " + added.error().Text());
  std::cout << config.ID << '\n';
  return kExitDone;
}

int EditCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, fieldOptions({kKeySwitch, "auto-start", "no-auto-start"}, 1));
  if (!parsed) return ReportMisuse("edit: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("edit takes one NAME-OR-ID");
  if (parsed->values.empty() && parsed->switches.empty()) {
    return ReportMisuse("edit: nothing to change; give the fields to change as options");
  }
  if (parsed->Has("auto-start") && parsed->Has("no-auto-start")) {
    return ReportMisuse("edit: --auto-start and --no-auto-start contradict each other");
  }
  Result<std::optional<bool>> reconnect = reconnectOption(*parsed);
  if (!reconnect) return ReportMisuse("edit: " + reconnect.error().Text());
  const std::string& nameOrId = parsed->operands.front();

  // The record is looked up, and the change checked, once before the key is asked for and again
  // on the file as it is when the change is made.
  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("edit: " + store.error().Text());
  auto edited = [&](const ProxyConfig& current) -> Result<ProxyConfig> {
    ProxyConfig config = current;
    DOVETUN_TRY(applyFieldOptions(*parsed, config));
    DOVETUN_TRY(CheckRequiredFields(config));
    DOVETUN_TRY(CheckFieldLengths(EditedFieldsOf(config)));
    return config;
  };
  Result<std::size_t> found = FindConfig(store->Configs, nameOrId);
  if (!found) return ReportMisuse("edit: " + found.error().Text());
  if (Result<ProxyConfig> checked = edited(store->Configs[*found]); !checked) {
    return ReportMisuse("edit: " + checked.error().Text());
  }
  std::optional<std::string> newKey;
  if (parsed->Has(kKeySwitch)) {
    Result<std::string> key = ReadKey(kKeyPrompt);
    if (!key) return ReportFailure("edit: " + key.error().Text());
    newKey = std::move(*key);
  }

  return changeConfig("edit", *store, nameOrId, [&](ProxyConfig& current) -> Result<> {
    Result<ProxyConfig> config = edited(current);
    if (!config) return Fail(std::move(config).error());
    // Without --auth the key stays: the same plain key keeps its protected form, and an empty
    // one (this account could not decrypt it) keeps the protected text as it is. An empty key
    // given for --auth removes the key, the one this account could not decrypt too.
    if (hasFieldOption(*parsed) || newKey) {
      EditedFields fields = EditedFieldsOf(*config);
      if (newKey) fields.Auth = *newKey;
      SetUserFields(current, std::move(fields));
    }
    if (newKey && newKey->empty()) current.ProtectedAuth.clear();
    if (parsed->Has("auto-start") || parsed->Has("no-auto-start")) {
      current.AutoStart = parsed->Has("auto-start");
    }
    if (*reconnect) current.Reconnect = **reconnect;
    return {};
  });
}

int DeleteCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("delete: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("delete takes one NAME-OR-ID");

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("delete: " + store.error().Text());
  return changeConfig(
      "delete", *store, parsed->operands.front(), [&](ProxyConfig& config) -> Result<> {
        store->Configs.erase(store->Configs.begin() + (&config - store->Configs.data()));
        return {};
      });
}

int SetAutoConnectCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("set-auto-connect: " + parsed.error().Text());
  std::optional<bool> enabled;
  if (parsed->operands.size() == 2) {
    const std::string& choice = parsed->operands[1];
    if (choice == "on") enabled = true;
    if (choice == "off") enabled = false;
  }
  if (!enabled) return ReportMisuse("set-auto-connect takes a NAME-OR-ID and on or off");

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("set-auto-connect: " + store.error().Text());
  return changeConfig("set-auto-connect", *store, parsed->operands.front(),
                      [&](ProxyConfig& config) -> Result<> {
                        config.AutoStart = *enabled;
                        return {};
                      });
}

}  // namespace dovetun
