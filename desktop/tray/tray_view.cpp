/*
 * Turns the configurations and the list of live runs into what the tray shows. DescribeRuns gives
 * each configuration one state through stateOf, makes a menu entry of it in the same order, and
 * counts states for the tooltip and the icon. It keeps nothing between calls.
 */
#include "desktop/tray/tray_view.h"

#include <string>

namespace dovetun {
namespace {

// The page's words for the states.
const char* stateText(TrayRunState state) {
  switch (state) {
    case TrayRunState::kStopped:
      return "已停止";
    case TrayRunState::kFailed:
      return "错误";
    case TrayRunState::kWaiting:
      return "等待网络";
    case TrayRunState::kRunning:
      return "运行中";
    case TrayRunState::kReconnecting:
      return "重连中";
    case TrayRunState::kElsewhere:
      return "在其他程序运行";
  }
  return "";
}

TrayRunState stateOf(const ProxyConfig& config, const LiveRuns& live, std::int64_t ownPid) {
  // A status that says the run is active wins over the live list, which is asked only after these.
  if (config.Status == kStatusRunning) return TrayRunState::kRunning;
  if (config.Status == kStatusReconnecting) return TrayRunState::kReconnecting;
  if (config.Status == kStatusWaiting) return TrayRunState::kWaiting;
  // A live run under our own pid is not elsewhere; it falls through to stopped or failed.
  if (auto run = live.find(config.ID); run != live.end() && run->second.pid != ownPid) {
    return TrayRunState::kElsewhere;
  }
  return config.ErrorMsg.empty() ? TrayRunState::kStopped : TrayRunState::kFailed;
}

}  // namespace

TrayView DescribeRuns(const std::vector<ProxyConfig>& configs, const LiveRuns& live,
                      std::int64_t ownPid) {
  TrayView view;
  int running = 0, reconnecting = 0, failed = 0;
  for (const ProxyConfig& config : configs) {
    TrayRunState state = stateOf(config, live, ownPid);
    // Adds 0 or 1. Waiting and elsewhere are in no count.
    running += state == TrayRunState::kRunning;
    reconnecting += state == TrayRunState::kReconnecting;
    failed += state == TrayRunState::kFailed;
    std::string name = config.Name.empty() ? config.ID : config.Name;
    view.entries.push_back({config.ID, name + " — " + stateText(state), state});
  }
  // Two running and one failed give "2 个隧道运行中，1 个出错" on the second line, and the attention icon.
  view.tooltip = "Dovetun Client\n" + std::to_string(running) + " 个隧道运行中";
  if (reconnecting > 0) view.tooltip += "，" + std::to_string(reconnecting) + " 个重连中";
  if (failed > 0) view.tooltip += "，" + std::to_string(failed) + " 个出错";
  view.icon = reconnecting + failed > 0 ? TrayIcon::kAttention : TrayIcon::kPlain;
  return view;
}

}  // namespace dovetun
