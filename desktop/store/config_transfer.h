#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop/store/proxy_config.h"

namespace dovetun {

// Carrying configurations between files, machines and users: an export that never holds a key,
// an import that checks each record, and a copy of one record.

// The most records one import takes: far beyond any list a person keeps; a longer list is no
// such export, and is refused whole.
inline constexpr std::size_t kMaxImportedRecords = 1000;

// Returns the records in the configuration file's form with every auth "" and without status
// and error_msg (KeyForm::kEmptied).
std::string ExportConfigs(const std::vector<ProxyConfig>& configs);

// Whether imported records keep the auto-connect flag their file gives them.
enum class ImportedAutoStart { kOff, kAsInFile };

// A record that an import did not take: its place in the file (from 1), its name as the file
// gives it (maybe empty) and why.
struct RefusedRecord {
  std::size_t number = 0;
  std::string name;
  std::string reason;
};

// What an import of a file adds to a list, and what it refuses.
struct ImportPlan {
  std::vector<ProxyConfig> added;
  std::vector<RefusedRecord> refused;
};

// Reads text as an export and returns the records to append to existing. Each record is read
// as the configuration file is read (see ParseConfigs); it is refused when one of its members has
// the wrong type, when it has no name, or when a text member holds a control character. A record
// taken gets a new id when it has none, when its id is not one this program makes (16 lowercase
// hexadecimal characters) or when existing or an earlier record has it; a name that is taken
// gets " (2)", " (3)"... It comes in stopped, without a key (a key is never carried) or error,
// and without auto-connect unless autoStart says otherwise. Fails whole, taking nothing, with
// "syntax error at line L, column C", with "expected a list of configurations at line L, column
// C, found ..." when the value is no list, with "the file holds N configurations; an import
// takes at most 1000", or with "the text is larger than 64 MiB".
Result<ImportPlan> PlanImport(std::string_view text, const std::vector<ProxyConfig>& existing,
                              ImportedAutoStart autoStart);

// Returns name, or when existing has a record of that name, the first of "name (2)",
// "name (3)"... that none has.
std::string UnusedName(const std::string& name, const std::vector<ProxyConfig>& existing);

// Returns a copy of source named newName: a new id, the key as it is (its protected form too),
// stopped, without error and without auto-connect.
ProxyConfig DuplicateOf(const ProxyConfig& source, std::string newName);

}  // namespace dovetun
