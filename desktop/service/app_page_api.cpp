#include "desktop/service/app_page_api.h"

#include <string>
#include <utility>
#include <vector>

#include "desktop/store/config_json.h"

namespace dovetun {

namespace {

using json = PageBridge::Json;
// The bridge's type for answers. The listing is parsed into it from the file's written form, so
// the records keep the file's key order whenever that type keeps the order of object keys.
using Answer = PageBridge::Handler::result_type::value_type;

std::string text(const json& args, std::size_t index) { return args[index].get<std::string>(); }

// Operations whose only outcome is success or an error answer null.
Result<Answer> nothing(Result<> result) {
  DOVETUN_TRY(std::move(result));
  return Answer(nullptr);
}

// The records in the configuration file's written form, with the plain key.
Result<Answer> listing(App& app) {
  std::string text = DOVETUN_TRY(FormatConfigs(app.ListConfigs(), KeyForm::kPlain));
  Answer records = Answer::parse(text, nullptr, /*allow_exceptions=*/false);
  if (records.is_discarded()) return Fail("list configs: the listing is not valid JSON");
  return records;
}

}  // namespace

void RegisterAppOperations(App& app, PageBridge& bridge) {
  const std::vector<ArgType> eightTexts(8, ArgType::kString);
  const std::vector<ArgType> nineTexts(9, ArgType::kString);

  bridge.Register("ListConfigs", {}, [&app](const json&) { return listing(app); });
  bridge.Register("AddConfig", eightTexts, [&app](const json& args) -> Result<Answer> {
    return Answer(
        DOVETUN_TRY(app.AddConfig(text(args, 0), text(args, 1), text(args, 2), text(args, 3),
                                  text(args, 4), text(args, 5), text(args, 6), text(args, 7))));
  });
  bridge.Register("DeleteConfig", {ArgType::kString},
                  [&app](const json& args) { return nothing(app.DeleteConfig(text(args, 0))); });
  bridge.Register("UpdateConfig", nineTexts, [&app](const json& args) {
    return nothing(app.UpdateConfig(text(args, 0), text(args, 1), text(args, 2), text(args, 3),
                                    text(args, 4), text(args, 5), text(args, 6), text(args, 7),
                                    text(args, 8)));
  });
  bridge.Register("StartProxy", {ArgType::kString},
                  [&app](const json& args) { return nothing(app.StartProxy(text(args, 0))); });
  bridge.Register("StopProxy", {ArgType::kString},
                  [&app](const json& args) { return nothing(app.StopProxy(text(args, 0))); });
  bridge.Register("SetAutoStart", {ArgType::kString, ArgType::kBool}, [&app](const json& args) {
    return nothing(app.SetAutoStart(text(args, 0), args[1].get<bool>()));
  });
  bridge.Register("GetAutoStartEnabled", {}, [&app](const json&) -> Result<Answer> {
    return Answer(app.GetAutoStartEnabled());
  });
  bridge.Register("SetAppAutoStart", {ArgType::kBool}, [&app](const json& args) {
    return nothing(app.SetAppAutoStart(args[0].get<bool>()));
  });
}

}  // namespace dovetun
