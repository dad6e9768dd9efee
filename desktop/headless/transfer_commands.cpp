// export, import and copy: configurations carried to standard output and back from a file, and
// one record copied, through the same store and lock file as the other commands.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "desktop/headless/command_support.h"
#include "desktop/headless/commands.h"
#include "desktop/headless/config_lookup.h"
#include "desktop/headless/logged_name.h"
#include "desktop/store/config_transfer.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

// Reads the whole of standard input, up to kMaxReadSize.
Result<std::string> readStandardInput() {
  std::string text;
  char buffer[65536];
  // fread gives 0 both at the end of input and on an error; the ferror check after the loop tells
  // them apart. The size is checked after each append, so text passes the limit by at most one
  // buffer before it is refused, and input of exactly kMaxReadSize is accepted.
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, stdin)) {
    text.append(buffer, count);
    if (text.size() > kMaxReadSize) return Fail("standard input holds more than 64 MiB");
  }
  if (std::ferror(stdin)) return Fail("read standard input: input/output error");
  return text;
}

}  // namespace

int ExportCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("export: " + parsed.error().Text());
  Result<ConfigManager> store = LoadForReading();
  if (!store) return ReportFailure("export: " + store.error().Text());
  std::vector<ProxyConfig> chosen;
  if (parsed->operands.empty()) chosen = store->Configs;
  // Every operand is looked up before anything is printed, so one unknown name leaves standard
  // output empty instead of holding half an export. An operand given twice is chosen twice.
  for (const std::string& nameOrId : parsed->operands) {
    Result<std::size_t> found = FindConfig(store->Configs, nameOrId);
    if (!found) return ReportMisuse("export: " + found.error().Text());
    chosen.push_back(store->Configs[*found]);
  }
  std::cout << ExportConfigs(chosen) << '\n';
  return kExitDone;
}

int ImportCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed =
      ParseArguments(arguments, {.withValue = {}, .switches = {"keep-auto-connect"}});
  if (!parsed) return ReportMisuse("import: " + parsed.error().Text());
  if (parsed->operands.size() != 1) return ReportMisuse("import takes one FILE, or - for input");
  const std::string& source = parsed->operands.front();
  // The whole text is read before the store is opened, so a source that cannot be read ends the
  // command without touching the configurations.
  Result<std::string> text =
      source == "-" ? readStandardInput() : ReadWholeFile(PathFromUtf8(source));
  if (!text) return ReportFailure("import: " + text.error().Text());
  ImportedAutoStart autoStart =
      parsed->Has("keep-auto-connect") ? ImportedAutoStart::kAsInFile : ImportedAutoStart::kOff;

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("import: " + store.error().Text());
  // Declared outside the change because the report below needs it after Change has returned.
  ImportPlan plan;
  Result<> changed = store->Change([&]() -> Result<> {
    // The plan is made inside the change, against the same Configs its records are then added to.
    // If planning fails, the lambda returns before the first AddConfig.
    plan = DOVETUN_TRY(PlanImport(*text, store->Configs, autoStart));
    for (const ProxyConfig& config : plan.added) store->AddConfig(config);
    return {};
  });
  // Nothing has been printed yet, so no added line appears for a change that failed.
  if (!changed) return ReportFailure("import: nothing was added: " + changed.error().Text());
  for (const ProxyConfig& config : plan.added) {
    std::cout << "added " << config.ID << ' ' << LoggedName(config.Name) << '\n';
  }
  for (const RefusedRecord& refused : plan.refused) {
    std::cout << "refused record " << refused.number;
    if (!refused.name.empty()) std::cout << " (" << LoggedName(refused.name) << ')';
    std::cout << ": " << refused.reason << '\n';
  }
  // Refused records do not undo the others: with 3 added and 2 refused, the 3 stay and the command
  // still fails, with "2 of 5 configurations were refused".
  if (plan.refused.empty()) return kExitDone;
  return ReportFailure("import: " + std::to_string(plan.refused.size()) + " of " +
                       std::to_string(plan.added.size() + plan.refused.size()) +
                       " configurations were refused");
}

int CopyCommand(std::span<const std::string> arguments) {
  Result<ParsedArguments> parsed = ParseArguments(arguments, {});
  if (!parsed) return ReportMisuse("copy: " + parsed.error().Text());
  if (parsed->operands.size() != 2) return ReportMisuse("copy takes a NAME-OR-ID and a NEW-NAME");
  const std::string& nameOrId = parsed->operands[0];
  const std::string& newName = parsed->operands[1];
  if (newName.empty()) return ReportMisuse("copy: the new name is empty");

  Result<ConfigManager> store = LoadForChange();
  if (!store) return ReportFailure("copy: " + store.error().Text());
  // Change hands back only an Error, so this flag carries out whether the arguments were at fault,
  // which picks the kind of report.
  bool misused = false;
  std::string newId;
  Result<> changed = store->Change([&]() -> Result<> {
    Result<std::size_t> found = FindConfig(store->Configs, nameOrId);
    // Set before either return below, and true for an unknown source as well as for a taken name.
    // A later failure of the change itself leaves it false and is reported as a failure, not as
    // misuse. A result of UnusedName that differs from newName is taken to mean that the name is
    // in use.
    misused = !found || UnusedName(newName, store->Configs) != newName;
    if (!found) return Fail(std::move(found).error());
    if (misused) return Fail("a configuration named \"" + LoggedName(newName) + "\" exists");
    ProxyConfig copy = DuplicateOf(store->Configs[*found], newName);
    // The copy ends with the lambda, so its id is kept outside and printed only once the change
    // has succeeded.
    newId = copy.ID;
    store->AddConfig(copy);
    return {};
  });
  if (!changed) {
    std::string text = "copy: " + changed.error().Text();
    return misused ? ReportMisuse(text) : ReportFailure(text);
  }
  std::cout << newId << '\n';
  return kExitDone;
}

}  // namespace dovetun
