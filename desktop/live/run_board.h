#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "client/client.h"
#include "desktop/live/live_runs.h"

namespace dovetun {

// Publishes this copy's registered runs and their figures in a file of its own in a runs folder,
// sampled every kPeriod and rewritten when that changes what it says, while it has any, and removed
// when it has none or the board ends. A folder that others could write into is refused (see
// MakeRunsFolder): nothing is published, and the failure is logged once. The rates each way come
// from the counts of the last two samples. The file is never read by this copy itself, which asks
// Own instead.
class RunBoard {
 public:
  static constexpr std::chrono::seconds kPeriod{2};
  // The figures of this copy's registered runs, by configuration id.
  using Source = std::function<std::map<std::string, RunFigures>()>;

  // Starts publishing on a thread of its own; with an empty folder, only Own is served.
  RunBoard(std::filesystem::path folder, Source source);
  ~RunBoard();
  RunBoard(const RunBoard&) = delete;
  RunBoard& operator=(const RunBoard&) = delete;

  // This copy's runs as last sampled, with their rates.
  LiveRuns Own() const;
  // Ends the publishing and removes the file, as the destructor does; Own keeps the last sample.
  // For a program that ends without destroying the board. Called from one thread at a time.
  void Withdraw();

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    VisitorFigures visitors;
  };

  void publishLoop();
  void sample();
  void publish(const LiveRuns& runs);

  const std::filesystem::path folder;
  const std::filesystem::path file;
  const Source source;

  mutable std::mutex mu;
  std::condition_variable wake;
  bool ending = false;                        // under mu
  LiveRuns own;                               // under mu
  std::map<std::string, Sample> lastSamples;  // the publishing thread's own
  bool filePublished = false;                 // the publishing thread's own
  std::string publishedText;                  // the publishing thread's own: the file's text
  bool writeFailed = false;                   // the publishing thread's own
  std::thread publisher;
};

// Returns the runs that the other living copies of the program publish in folder. A file whose
// copy has ended (no process has its id any longer, or a later one does) is removed; a file that
// cannot be read, is larger than a runs file gets or does not parse is passed over (and removed
// once its copy has ended); a file of a copy in another process id namespace is passed over and
// kept. When two copies run the same configuration, the one with the lower process id is given.
// Nothing is read from a folder that CheckRunsFolder refuses.
LiveRuns OtherRuns(const std::filesystem::path& folder);

}  // namespace dovetun
