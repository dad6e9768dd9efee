/*
 * Each visitor's relay counts are registered on arrival and folded into the run's departed totals
 * when the visitor is destroyed, so a read adds the counts still present to those totals.
 */
#include "client/tunnel_traffic.h"

namespace dovetun {

TunnelTraffic::Visitor::Visitor(std::shared_ptr<TunnelTraffic> run)
    : run(std::move(run)), counts(std::make_shared<RelayTraffic>()) {
  // The parameter run has been moved from and is null here, so the member must be reached through
  // this.
  std::lock_guard lock(this->run->mu);
  this->run->present.insert(counts);
  ++this->run->arrived;
}

TunnelTraffic::Visitor::~Visitor() {
  // A moved-from visitor has a null run; the one it was moved into does the leaving.
  if (!run) return;
  std::lock_guard lock(run->mu);
  // Erased and added under one lock, so Read finds these bytes exactly once.
  run->present.erase(counts);
  run->left.bytesToLocal += counts->toLocal.Read();
  run->left.bytesFromLocal += counts->fromLocal.Read();
}

VisitorFigures TunnelTraffic::Read() const {
  std::lock_guard lock(mu);
  VisitorFigures figures = left;
  figures.visitorsNow = present.size();
  figures.visitorsTotal = arrived;
  for (const auto& counts : present) {
    figures.bytesToLocal += counts->toLocal.Read();
    figures.bytesFromLocal += counts->fromLocal.Read();
  }
  return figures;
}

}  // namespace dovetun
