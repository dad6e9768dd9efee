#include "desktop/service/app_page_api.h"

#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/live/live_run_json.h"
#include "desktop/live/process_stamp.h"
#include "desktop/service/error_explanation.h"
#include "desktop/store/record_fields.h"
#include "desktop/store/utf8.h"

namespace dovetun {

namespace {

using json = PageBridge::Json;
// The bridge's type for answers; it keeps the order of object keys.
using Answer = PageBridge::Handler::result_type::value_type;

// The index and the type are taken on trust from the list given to Register, so a handler must not
// read past that list.
std::string text(const json& args, std::size_t index) { return args[index].get<std::string>(); }

// The dialog's eight fields, in the order the page passes them from args[first] on.
EditedFields editedFields(const json& args, std::size_t first) {
  // With first = 1, as in UpdateConfig, Name is args[1] and Auth is args[8].
  return {.Name = text(args, first),
          .ServerAddr = text(args, first + 1),
          .TunnelAddr = text(args, first + 2),
          .LocalAddr = text(args, first + 3),
          .Subdomain = text(args, first + 4),
          .Proto = text(args, first + 5),
          .ProxyPort = text(args, first + 6),
          .Auth = text(args, first + 7)};
}

// Operations whose only outcome is success or an error answer null.
Result<Answer> nothing(Result<> result) {
  // A failure leaves here with its error, so null is answered only on success.
  DOVETUN_TRY(std::move(result));
  return Answer(nullptr);
}

// The shared figures of a run, between whether another copy runs it and its rates.
Answer liveMember(const LiveRun& run) {
  Answer member = {{"elsewhere", run.pid != CurrentProcessId()}};
  member.update(LiveRunJson(run));
  member["rate_to_local"] = run.rateToLocal;
  member["rate_from_local"] = run.rateFromLocal;
  return member;
}

// What the last listing was made from, and its version: a refresh that finds the same
// configurations and runs gives that version without making the records again.
struct LastListing {
  std::mutex mu;
  std::vector<ProxyConfig> configs;  // under mu
  LiveRuns live;                     // under mu
  std::string version;               // under mu; empty before the first listing
};

Result<Answer> listIfChanged(App& app, LastListing& last, const std::string& drawnVersion) {
  std::vector<ProxyConfig> configs = app.ListConfigs();
  LiveRuns live = app.ListLive();
  std::string version;
  {
    std::lock_guard lock(last.mu);
    if (!last.version.empty() && configs == last.configs && live == last.live) {
      version = last.version;
    }
  }
  if (version == drawnVersion && !version.empty()) return Answer{{"version", version}};
  Answer records = PageRecords(configs, live);
  version = ListingVersion(records);
  Answer answer = {{"version", version}};
  if (version != drawnVersion) answer["records"] = std::move(records);
  std::lock_guard lock(last.mu);
  last.configs = std::move(configs);
  last.live = std::move(live);
  last.version = std::move(version);
  return answer;
}

Answer stepAnswer(const CheckStep& step) {
  static constexpr const char* kOutcomes[] = {"passed", "failed", "skipped"};
  Answer answer = Answer::object();
  answer["outcome"] = kOutcomes[static_cast<int>(step.outcome)];
  answer["text"] = ReplaceInvalidUtf8(step.text);
  return answer;
}

Answer importAnswer(const ImportPlan& plan) {
  Answer answer = Answer::object();
  answer["added"] = Answer::array();
  for (const ProxyConfig& config : plan.added) {
    answer["added"].push_back({{"id", config.ID}, {"name", ReplaceInvalidUtf8(config.Name)}});
  }
  answer["refused"] = Answer::array();
  for (const RefusedRecord& refused : plan.refused) {
    answer["refused"].push_back({{"number", refused.number},
                                 {"name", ReplaceInvalidUtf8(refused.name)},
                                 {"reason", ReplaceInvalidUtf8(refused.reason)}});
  }
  return answer;
}

}  // namespace

Answer PageRecords(const std::vector<ProxyConfig>& configs, const LiveRuns& live) {
  Answer records = Answer::array();
  for (const ProxyConfig& config : configs) {
    Answer record = Answer::object();
    for (const RecordField& field : kRecordFields) {
      if (LeftOutWhenWritten(field, config)) continue;
      if (field.flag != nullptr) {
        record[field.key] = config.*field.flag;
      } else {
        record[field.key] = ReplaceInvalidUtf8(config.*field.text);
      }
    }
    // What the error means, shown beside its own text.
    if (auto hint = ExplainError(config.ErrorMsg); hint && !config.ErrorMsg.empty()) {
      record["error_hint"] = *hint;
    }
    if (config.NextTryIn >= 0) record["next_try_in"] = config.NextTryIn;
    if (auto run = live.find(config.ID); run != live.end()) {
      record["live"] = liveMember(run->second);
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string ListingVersion(const PageBridge::Json& records) {
  std::string text = records.dump(-1, ' ', false, json::error_handler_t::replace);
  char hex[16];
  auto end = std::to_chars(hex, hex + sizeof hex, std::hash<std::string>{}(text), 16).ptr;
  return std::string(hex, end) + "-" + std::to_string(text.size());
}

void RegisterAppOperations(App& app, PageBridge& bridge) {
  const std::vector<ArgType> eightTexts(8, ArgType::kString);

  bridge.Register("ListConfigs", {}, [&app](const json&) -> Result<Answer> {
    std::vector<ProxyConfig> configs = app.ListConfigs();
    return PageRecords(configs, app.ListLive());
  });
  bridge.Register("ListConfigsIfChanged", {ArgType::kString},
                  [&app, last = std::make_shared<LastListing>()](const json& args) {
                    return listIfChanged(app, *last, text(args, 0));
                  });
  bridge.Register("AddConfig", eightTexts, [&app](const json& args) -> Result<Answer> {
    return Answer(DOVETUN_TRY(app.AddConfig(editedFields(args, 0))));
  });
  bridge.Register("DeleteConfig", {ArgType::kString},
                  [&app](const json& args) { return nothing(app.DeleteConfig(text(args, 0))); });
  // The dialog may add the eight fields as it opened with them, so that only what the user
  // changed is set.
  const std::vector<ArgType> withOpened(17, ArgType::kString);
  bridge.Register(
      "UpdateConfig", withOpened,
      [&app](const json& args) {
        if (args.size() == 9)
          return nothing(app.UpdateConfig(text(args, 0), editedFields(args, 1)));
        return nothing(
            app.UpdateConfig(text(args, 0), editedFields(args, 9), editedFields(args, 1)));
      },
      8);
  bridge.Register("StartProxy", {ArgType::kString},
                  [&app](const json& args) { return nothing(app.StartProxy(text(args, 0))); });
  bridge.Register("StopProxy", {ArgType::kString},
                  [&app](const json& args) { return nothing(app.StopProxy(text(args, 0))); });
  bridge.Register("SetAutoStart", {ArgType::kString, ArgType::kBool}, [&app](const json& args) {
    return nothing(app.SetAutoStart(text(args, 0), args[1].get<bool>()));
  });
  bridge.Register("SetReconnect", {ArgType::kString, ArgType::kBool}, [&app](const json& args) {
    return nothing(app.SetReconnect(text(args, 0), args[1].get<bool>()));
  });
  bridge.Register("GetLoadFailure", {}, [&app](const json&) -> Result<Answer> {
    std::optional<App::LoadFailure> failure = app.GetLoadFailure();
    if (!failure) return Answer(nullptr);
    return Answer{{"error", ReplaceInvalidUtf8(failure->error)},
                  {"copy", ReplaceInvalidUtf8(failure->copyPath)}};
  });
  bridge.Register("GetAutoStartEnabled", {}, [&app](const json&) -> Result<Answer> {
    return Answer(app.GetAutoStartEnabled());
  });
  bridge.Register("SetAppAutoStart", {ArgType::kBool}, [&app](const json& args) {
    return nothing(app.SetAppAutoStart(args[0].get<bool>()));
  });
}

void RegisterTransferOperations(App& app, PageBridge& bridge) {
  // The chosen ids as the text of a JSON array of strings, or none for all of them.
  bridge.Register(
      "ExportConfigs", {ArgType::kString},
      [&app](const json& args) -> Result<Answer> {
        std::vector<std::string> ids;
        if (!args.empty()) {
          json chosen = json::parse(text(args, 0), nullptr, false);
          if (!chosen.is_array()) return Fail("ExportConfigs: expected a JSON array of ids");
          for (const json& id : chosen) {
            if (!id.is_string()) return Fail("ExportConfigs: expected a JSON array of ids");
            ids.push_back(id.get<std::string>());
          }
          if (ids.empty()) return Fail("ExportConfigs: no configuration chosen");
        }
        return Answer(DOVETUN_TRY(app.ExportConfigs(ids)));
      },
      1);
  bridge.Register("ImportConfigs", {ArgType::kString}, [&app](const json& args) -> Result<Answer> {
    return importAnswer(DOVETUN_TRY(app.ImportConfigs(text(args, 0))));
  });
  bridge.Register("DuplicateConfig", {ArgType::kString},
                  [&app](const json& args) -> Result<Answer> {
                    return Answer(DOVETUN_TRY(app.DuplicateConfig(text(args, 0))));
                  });
  // The record's id (empty for a new one) and the dialog's eight fields as typed.
  bridge.Register("TestConnection", std::vector<ArgType>(9, ArgType::kString),
                  [&app](const json& args) -> Result<Answer> {
                    CheckReport report = app.TestConnection(text(args, 0), editedFields(args, 1));
                    Answer answer = Answer::object();
                    answer["passed"] = report.Passed();
                    answer["server"] = stepAnswer(report.server);
                    answer["local"] = stepAnswer(report.local);
                    return answer;
                  });
}

}  // namespace dovetun
