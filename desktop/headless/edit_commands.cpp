// add, edit, delete and set-auto-connect: each loads the whole file, changes the user's fields of
// one record and saves, the change applied to the file as it is then (ConfigManager::Change).
// status and error_msg are written back as they were read, so a run of the window records its state
// as before.
#include <iostream>
#include <optional>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_fields.h"
#include "desktop/headless/config_lookup.h"
#include "desktop/headless/key_input.h"

namespace dovetun {
namespace {

constexpr std::string_view kKeyPrompt = "Auth key (empty for none): ";

OptionSpec fieldOptions(std::vector<std::string_view> switches) {
  OptionSpec spec{.withValue = {}, .switches = std::move(switches)};
  for (const FieldOption& field : kFieldOptions) spec.withValue.push_back(field.option);
  return spec;
}

// Sets the fields given as options; fails when --proto is not one of the dialog's choices.
Result<> applyFieldOptions(const ParsedArguments& parsed, ProxyConfig& config) {
  for (const FieldOption& field : kFieldOptions) {
    if (auto value = parsed.values.find(field.option); value != parsed.values.end()) {
      config.*field.field = value->second;
    }
  }
  if (parsed.Has("proto")) DOVETUN_TRY(CheckProtocol(config.Proto));
  return {};
}

}  // namespace

int AddCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, fieldOptions({kKeySwitch, "auto-start"}));
  if (!parsed) return ReportMisuse("add: " + parsed.error().Text());
  if (!parsed->operands.empty()) return ReportMisuse("add takes no operands, only options");
  ProxyConfig config;
  config.TunnelAddr = kDefaultTunnelPort;
  config.Proto = kDefaultProtocol;
  if (Result<> applied = applyFieldOptions(*parsed, config); !applied) {
    return ReportMisuse("add: " + applied.error().Text());
  }
  if (Result<> complete = CheckRequiredFields(config); !complete) {
    return ReportMisuse("add: " + complete.error().Text());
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
  config.Status = kStatusStopped;
  Result<> saved = store->Change([&]() -> Result<> {
    store->AddConfig(config);
    return {};
  });
  if (!saved) return ReportFailure("add: " + saved.error().Text());
  std::cout << config.ID << '\n';
  return kExitDone;
}

int EditCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, fieldOptions({kKeySwitch, "auto-start", "no-auto-start"}));
  if (!parsed) return ReportMisuse("edit: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("edit takes one NAME-OR-ID");
  if (parsed->values.empty() && parsed->switches.empty()) {
    return ReportMisuse("edit: nothing to change; give the fields to change as options");
  }
  if (parsed->Has("auto-start") && parsed->Has("no-auto-start")) {
    return ReportMisuse("edit: --auto-start and --no-auto-start contradict each other");
  }

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("edit: " + store.error().Text());
  Result<std::size_t> found = FindConfig(store->Configs, parsed->operands.front());
  if (!found) return ReportMisuse("edit: " + found.error().Text());
  ProxyConfig config = store->Configs[*found];
  if (Result<> applied = applyFieldOptions(*parsed, config); !applied) {
    return ReportMisuse("edit: " + applied.error().Text());
  }
  if (Result<> complete = CheckRequiredFields(config); !complete) {
    return ReportMisuse("edit: " + complete.error().Text());
  }
  if (parsed->Has(kKeySwitch)) {
    Result<std::string> key = ReadKey(kKeyPrompt);
    if (!key) return ReportFailure("edit: " + key.error().Text());
    config.Auth = std::move(*key);
  }
  // Without --auth the key stays: the plain key, or, when this account could not decrypt it, an
  // empty one, with which the store keeps the protected text as it is.
  // Applied to the file as it is when saved: a window may have changed it meanwhile.
  Result<> saved = store->Change([&]() -> Result<> {
    DOVETUN_TRY(store->GetConfig(config.ID));
    if (!parsed->values.empty() || parsed->Has(kKeySwitch)) {
      store->UpdateConfig(config.ID, config.Name, config.ServerAddr, config.TunnelAddr,
                          config.LocalAddr, config.Subdomain, config.Proto, config.ProxyPort,
                          config.Auth);
    }
    if (parsed->Has("auto-start") || parsed->Has("no-auto-start")) {
      store->SetAutoStart(config.ID, parsed->Has("auto-start"));
    }
    return {};
  });
  if (!saved) return ReportFailure("edit: " + saved.error().Text());
  return kExitDone;
}

int DeleteCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("delete: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("delete takes one NAME-OR-ID");

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("delete: " + store.error().Text());
  Result<std::size_t> found = FindConfig(store->Configs, parsed->operands.front());
  if (!found) return ReportMisuse("delete: " + found.error().Text());
  Result<> saved = store->Change([&, id = store->Configs[*found].ID]() -> Result<> {
    store->DeleteConfig(id);
    return {};
  });
  if (!saved) {
    return ReportFailure("delete: " + saved.error().Text());
  }
  return kExitDone;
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
  Result<std::size_t> found = FindConfig(store->Configs, parsed->operands.front());
  if (!found) return ReportMisuse("set-auto-connect: " + found.error().Text());
  Result<> saved = store->Change([&, id = store->Configs[*found].ID]() -> Result<> {
    DOVETUN_TRY(store->GetConfig(id));
    store->SetAutoStart(id, *enabled);
    return {};
  });
  if (!saved) {
    return ReportFailure("set-auto-connect: " + saved.error().Text());
  }
  return kExitDone;
}

}  // namespace dovetun
