#pragma once

#include <optional>
#include <string>

#include "client/client.h"

namespace dovetun {

// The two steps of a configuration's connection test, as the dialog and dovetun-tunnels check
// report them. Nothing is written and no run is started or stopped.
enum class CheckOutcome { kPassed, kFailed, kSkipped };

struct CheckStep {
  CheckOutcome outcome = CheckOutcome::kFailed;
  std::string text;  // what was seen: the answer, the error, or why the step was left out
};

struct CheckReport {
  CheckStep server;
  CheckStep local;
  // Whether no step failed: a registration left out because the configuration runs counts as
  // passed, since the server accepted that run.
  bool Passed() const {
    return server.outcome != CheckOutcome::kFailed && local.outcome != CheckOutcome::kFailed;
  }
};

// Tests fields: registers once at the server (CheckServer) and looks at the local service
// (CheckLocalService), both at once, so the report comes within the dial's time-out and the
// answer's. When runsWhere is given (the configuration runs, here or in another copy), the server
// is not registered with a second time: that step is kSkipped with "not registered a second time:
// the configuration runs " and runsWhere. Texts: "accepted the registration", "<address> accepted
// a connection", "<address> is a valid UDP address", or the step's error.
CheckReport CheckConfiguration(const ClientFields& fields, std::optional<std::string> runsWhere);

}  // namespace dovetun
