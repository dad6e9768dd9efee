/*
 * Turns a configuration list into text to hand on, plans what such text would add to another list,
 * and makes copies of single records. PlanImport first settles failures that refuse the whole
 * text, then takes the records in file order: each is either refused with a reason or given a free
 * id and name and stripped of its key and run state. Ids and names handed out earlier in the same
 * import count as taken for later records. The existing list is only read; the caller appends the
 * plan's records itself.
 */
#include "desktop/store/config_transfer.h"

#include <algorithm>
#include <set>

#include "desktop/store/config_json.h"
#include "desktop/store/config_manager.h"
#include "desktop/store/field_limits.h"
#include "desktop/store/file_io.h"
#include "desktop/store/record_fields.h"

namespace dovetun {
namespace {

bool isGeneratedId(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char character) {
           return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
         });
}

// Whether text holds a C0 control character, DEL or a C1 control character (U+0080 to U+009F).
bool holdsControlCharacter(std::string_view text) {
  for (std::size_t index = 0; index < text.size(); ++index) {
    auto byte = static_cast<unsigned char>(text[index]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8 the C1 characters are 0xC2 followed by 0x80 to 0x9F, so U+0085 is C2 85. A byte in
    // that range alone proves nothing: "À" is C3 80.
    if (byte == 0xC2 && index + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[index + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Why a record read without a wrong type is still refused; empty when it is taken.
std::string refusal(const ProxyConfig& config) {
  for (const RecordField& field : kRecordFields) {
    // Rows without a text member have nothing to scan, and the key is left out because PlanImport
    // clears it anyway.
    if (field.text == nullptr || field.text == &ProxyConfig::Auth) continue;
    if (holdsControlCharacter(config.*field.text)) {
      return "member \"" + std::string(field.key) + "\" holds a control character";
    }
  }
  if (config.Name.empty()) return "it has no name";
  if (auto lengths = CheckFieldLengths(EditedFieldsOf(config)); !lengths) {
    return lengths.error().Text();
  }
  return {};
}

// The value's first character, as "line L, column C" (columns counted in bytes, from 1).
std::string placeOfValue(std::string_view text, std::size_t& at) {
  at = text.find_first_not_of(" \t\r\n");
  if (at == text.npos) at = text.size();
  std::size_t line = 1 + std::count(text.begin(), text.begin() + at, '\n');
  std::size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
  std::size_t column = lineStart == text.npos || at == 0 ? at + 1 : at - lineStart;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// One character is enough because the text has already parsed as JSON; PlanImport deals with '['
// and the end of the text itself.
std::string kindOf(char first) {
  switch (first) {
    case '{':
      return "an object";
    case '"':
      return "a string";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

}  // namespace

std::string ExportConfigs(const std::vector<ProxyConfig>& configs) {
  // With every key emptied there is nothing to protect, so the writer cannot fail.
  return FormatConfigs(configs, KeyForm::kEmptied).value_or("[]");
}

Result<ImportPlan> PlanImport(std::string_view text, const std::vector<ProxyConfig>& existing,
                              ImportedAutoStart autoStart) {
  if (text.size() > kMaxReadSize) return Fail("the text is larger than 64 MiB");
  ParsedConfigs parsed = DOVETUN_TRY(ParseConfigs(text));
  std::size_t at = 0;
  std::string place = placeOfValue(text, at);
  if (at >= text.size() || text[at] != '[') {
    return Fail("expected a list of configurations at " + place + ", found " +
                (at < text.size() ? kindOf(text[at]) : std::string("nothing")));
  }
  if (parsed.configs.size() > kMaxImportedRecords) {
    return Fail("the file holds " + std::to_string(parsed.configs.size()) +
                " configurations; an import takes at most " + std::to_string(kMaxImportedRecords));
  }

  ImportPlan plan;
  std::set<std::string> ids;
  for (const ProxyConfig& config : existing) ids.insert(config.ID);
  std::vector<ProxyConfig> names = existing;
  for (std::size_t index = 0; index < parsed.configs.size(); ++index) {
    ProxyConfig config = std::move(parsed.configs[index]);
    // The mismatches run parallel to the records, and an empty one means that every member had the
    // right type.
    std::string reason = parsed.recordMismatches[index];
    // The reader's text begins "record N, " or "record N: ": the refusal names the record.
    if (reason.starts_with("record ")) reason = reason.substr(reason.find_first_of(",:") + 2);
    if (reason.empty()) reason = refusal(config);
    if (!reason.empty()) {
      plan.refused.push_back({index + 1, config.Name, std::move(reason)});
      continue;
    }
    // The set holds the existing ids and those of records taken so far, so of two records sharing
    // an id the first may keep it and the second gets a new one.
    if (!isGeneratedId(config.ID) || ids.contains(config.ID)) {
      do config.ID = generateID();
      while (ids.contains(config.ID));
    }
    ids.insert(config.ID);
    config.Name = UnusedName(config.Name, names);
    config.Auth.clear();
    config.ProtectedAuth.clear();
    config.Status = kStatusStopped;
    config.ErrorMsg.clear();
    if (autoStart == ImportedAutoStart::kOff) config.AutoStart = false;
    // Must stay a copy made before the move below, so that the next record's name is checked
    // against this one too.
    names.push_back(config);
    plan.added.push_back(std::move(config));
  }
  return plan;
}

std::string UnusedName(const std::string& name, const std::vector<ProxyConfig>& existing) {
  auto taken = [&](const std::string& candidate) {
    return std::any_of(existing.begin(), existing.end(),
                       [&](const ProxyConfig& config) { return config.Name == candidate; });
  };
  std::string candidate = name;
  // With "home" and "home (2)" taken, the result is "home (3)". The list is finite, so a free
  // suffix is reached.
  for (int suffix = 2; taken(candidate); ++suffix) {
    candidate = name + " (" + std::to_string(suffix) + ")";
  }
  return candidate;
}

// The new name is used as given, so a caller wanting it unique passes it through UnusedName first.
ProxyConfig DuplicateOf(const ProxyConfig& source, std::string newName) {
  ProxyConfig copy = source;
  copy.ID = generateID();
  copy.Name = std::move(newName);
  copy.Status = kStatusStopped;
  copy.ErrorMsg.clear();
  copy.AutoStart = false;
  copy.NextTryIn = -1;
  return copy;
}

}  // namespace dovetun
