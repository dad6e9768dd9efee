#include "desktop/live/live_run_json.h"

namespace dovetun {

nlohmann::ordered_json LiveRunJson(const LiveRun& run) {
  return {{"pid", run.pid},
          {"since", Rfc3339(run.since)},
          {"visitors_now", run.visitors.visitorsNow},
          {"visitors_total", run.visitors.visitorsTotal},
          {"bytes_to_local", run.visitors.bytesToLocal},
          {"bytes_from_local", run.visitors.bytesFromLocal}};
}

}  // namespace dovetun
