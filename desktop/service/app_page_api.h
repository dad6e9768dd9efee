#pragma once

#include <string>
#include <vector>

#include "desktop/bridge/page_bridge.h"
#include "desktop/service/app.h"

namespace dovetun {

// Registers the nine operations of app, SetReconnect and ListConfigsIfChanged on bridge under their
// own names, with the page's JSON forms: arguments in the service's order; ListConfigs answers an
// array of records (never null) in the configuration file's key order with the plain key (a
// reconnecting one with next_try_in, its seconds to the next try, last), AddConfig the new id as a
// string, GetAutoStartEnabled a boolean, the others null. ListConfigsIfChanged takes the version of
// the listing the page last drew and answers {"version", "records"}, the records as ListConfigs
// gives them, or only {"version"} when that is still the listing's: a refresh that finds nothing
// new costs the page nothing. UpdateConfig may take eight more texts after
// its nine, the dialog's fields as it opened with them: then only what the user changed is set.
// A failure rejects with the operation's error text unchanged. app must outlive every call made
// through bridge.
void RegisterAppOperations(App& app, PageBridge& bridge);

// Registers ExportConfigs (the text of a JSON array of ids, or none for all; answers the
// export's text), ImportConfigs (the
// text; answers {"added": [{"id", "name"}], "refused": [{"number", "name", "reason"}]}),
// DuplicateConfig (an id; answers the copy's id) and TestConnection (the record's id, empty for a
// new one, and the dialog's eight fields; answers {"passed", "server", "local"}, each step
// {"outcome": "passed", "failed" or "skipped", "text"}).
void RegisterTransferOperations(App& app, PageBridge& bridge);

// The page's form of the records, as ListConfigs answers it: in the file's key order, the plain
// key, no empty error_msg, and each ill-formed UTF-8 byte as U+FFFD. An error_msg whose cause
// ExplainError knows is followed by "error_hint", its explanation. A record whose id live
// holds ends with a member "live": {"elsewhere", "pid", "since" (RFC 3339), "visitors_now",
// "visitors_total", "bytes_to_local", "bytes_from_local", "rate_to_local", "rate_from_local"},
// elsewhere telling a run of another copy of the program; the others have no such member.
PageBridge::Json PageRecords(const std::vector<ProxyConfig>& configs, const LiveRuns& live = {});

// A short text that tells listings apart: the same for equal records, another (but for a hash
// collision) when anything in them differs.
std::string ListingVersion(const PageBridge::Json& records);

}  // namespace dovetun
