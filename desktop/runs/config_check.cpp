#include "desktop/runs/config_check.h"

#include <future>

#include "client/connection_check.h"

namespace dovetun {
namespace {

CheckStep stepOf(const Result<>& result, std::string passed) {
  if (result) return {CheckOutcome::kPassed, std::move(passed)};
  return {CheckOutcome::kFailed, result.error().Text()};
}

}  // namespace

CheckReport CheckConfiguration(const ClientFields& fields, std::optional<std::string> runsWhere) {
  std::future<Result<>> server;
  if (!runsWhere)
    server = std::async(std::launch::async, [&fields] { return CheckServer(fields); });
  std::string localPassed = fields.proto == "udp" ? fields.localAddr + " is a valid UDP address"
                                                  : fields.localAddr + " accepted a connection";
  CheckReport report;
  report.local = stepOf(CheckLocalService(fields), std::move(localPassed));
  if (runsWhere) {
    report.server = {CheckOutcome::kSkipped,
                     "not registered a second time: the configuration runs " + *runsWhere};
  } else {
    report.server = stepOf(server.get(), "accepted the registration");
  }
  return report;
}

}  // namespace dovetun
