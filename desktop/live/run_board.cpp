#include "desktop/live/run_board.h"

#include <system_error>

#include "common/log.h"
#include "common/os_error.h"
#include "desktop/live/process_stamp.h"
#include "desktop/live/runs_file.h"
#include "desktop/live/runs_folder.h"
#include "desktop/store/file_io.h"

namespace dovetun {
namespace {

constexpr std::string_view kFilePrefix = "run-";
constexpr std::string_view kFileSuffix = ".json";
// A run takes a few hundred bytes of a runs file: this is room for thousands. A larger file is
// no runs file, and reading it whole at every listing would cost its size in memory and time.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

std::string nameOf(std::int64_t pid) {
  return std::string(kFilePrefix) + std::to_string(pid) + std::string(kFileSuffix);
}

std::filesystem::path fileOf(const std::filesystem::path& folder, std::int64_t pid) {
  if (folder.empty()) return {};
  return folder / nameOf(pid);
}

// The process id a runs file's name gives; 0 for a name that is not one.
std::int64_t pidOfName(const std::string& name) {
  if (!name.starts_with(kFilePrefix) || !name.ends_with(kFileSuffix)) return 0;
  std::string digits =
      name.substr(kFilePrefix.size(), name.size() - kFilePrefix.size() - kFileSuffix.size());
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return std::stoll(digits);
}

Result<RunsFile> readRunsFile(const std::filesystem::path& path) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return Fail(OsError("runs file " + path.string(), error.value()));
  // Checked again after the read: the file may have grown meanwhile.
  Result<std::string> text = size > kMaxFileSize
                                 ? Fail("runs file " + path.string() + ": too large")
                                 : ReadWholeFile(path);
  if (text && text->size() > kMaxFileSize) {
    text = Fail("runs file " + path.string() + ": too large");
  }
  if (!text) return Fail(std::move(text).error());
  return ParseRunsFile(*text);
}

std::uint64_t perSecond(std::uint64_t now, std::uint64_t before, double seconds) {
  if (now < before || seconds <= 0) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(now - before) / seconds);
}

}  // namespace

RunBoard::RunBoard(std::filesystem::path folder, Source source)
    : folder(std::move(folder)),
      file(fileOf(this->folder, CurrentProcessId())),
      source(std::move(source)),
      publisher([this] { publishLoop(); }) {}

RunBoard::~RunBoard() { Withdraw(); }

void RunBoard::Withdraw() {
  {
    std::lock_guard lock(mu);
    ending = true;
  }
  wake.notify_all();
  if (publisher.joinable()) publisher.join();
  if (filePublished) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    filePublished = false;
  }
}

LiveRuns RunBoard::Own() const {
  std::lock_guard lock(mu);
  return own;
}

void RunBoard::publishLoop() {
  std::unique_lock lock(mu);
  while (!ending) {
    lock.unlock();
    sample();
    lock.lock();
    wake.wait_for(lock, kPeriod, [this] { return ending; });
  }
}

void RunBoard::sample() {
  auto now = std::chrono::steady_clock::now();
  std::int64_t pid = CurrentProcessId();
  LiveRuns runs;
  std::map<std::string, Sample> samples;
  for (const auto& [id, figures] : source()) {
    LiveRun run{.pid = pid, .since = figures.registeredAt, .visitors = figures.visitors};
    if (auto last = lastSamples.find(id); last != lastSamples.end()) {
      double seconds = std::chrono::duration<double>(now - last->second.at).count();
      const VisitorFigures& before = last->second.visitors;
      run.rateToLocal = perSecond(figures.visitors.bytesToLocal, before.bytesToLocal, seconds);
      run.rateFromLocal =
          perSecond(figures.visitors.bytesFromLocal, before.bytesFromLocal, seconds);
    }
    samples[id] = {now, figures.visitors};
    runs[id] = run;
  }
  lastSamples = std::move(samples);
  {
    std::lock_guard lock(mu);
    own = runs;
  }
  publish(runs);
}

void RunBoard::publish(const LiveRuns& runs) {
  if (file.empty()) return;
  if (runs.empty()) {
    if (filePublished) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      filePublished = false;
    }
    return;
  }
  std::int64_t pid = CurrentProcessId();
  std::string text = FormatRunsFile(
      {.pid = pid, .stamp = ProcessStamp(pid), .pidNamespace = PidNamespace(), .runs = runs});
  // Idle runs give the same text period after period; the file already says it.
  std::error_code missing;
  if (filePublished && text == publishedText && std::filesystem::exists(file, missing)) return;
  Result<> written = MakeRunsFolder(folder);
  if (written) written = WriteRunsFile(folder, nameOf(pid), text);
  if (!written) {
    // Logged once, not every period, until a write works again.
    if (!writeFailed) Log("publish runs: " + written.error().Text());
    writeFailed = true;
    return;
  }
  writeFailed = false;
  filePublished = true;
  publishedText = std::move(text);
}

LiveRuns OtherRuns(const std::filesystem::path& folder) {
  LiveRuns runs;
  // Files in a folder that others can write into may have been planted.
  if (folder.empty() || !CheckRunsFolder(folder)) return runs;
  std::int64_t ownPid = CurrentProcessId();
  const std::string ownNamespace = PidNamespace();
  std::error_code error;
  for (std::filesystem::directory_iterator next(folder, error), end; !error && next != end;
       next.increment(error)) {
    const std::filesystem::directory_entry& entry = *next;
    // As UTF-8: a name the system's code page cannot hold must not end the listing.
    std::u8string name = entry.path().filename().u8string();
    std::int64_t namedPid = pidOfName(std::string(name.begin(), name.end()));
    if (namedPid == 0 || namedPid == ownPid) continue;
    Result<RunsFile> parsed = readRunsFile(entry.path());
    // A copy in another pid namespace: whether its process lives cannot be told from here.
    if (parsed && !parsed->pidNamespace.empty() && parsed->pidNamespace != ownNamespace) continue;
    std::string stamp = ProcessStamp(namedPid);
    bool ended = stamp.empty() || (parsed && (parsed->pid != namedPid || parsed->stamp != stamp));
    if (ended) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
      continue;
    }
    if (!parsed) continue;
    for (auto& [id, run] : parsed->runs) {
      auto [place, added] = runs.try_emplace(id, run);
      if (!added && run.pid < place->second.pid) place->second = run;
    }
  }
  return runs;
}

}  // namespace dovetun
