#include "common/log.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "common/local_time.h"

namespace dovetun {
namespace {

// The backlog the writer may fall behind by before lines are dropped.
constexpr std::size_t kBacklogBytes = 1 << 20;
// The most buffer the writer keeps between bursts.
constexpr std::size_t kKeptBufferBytes = 1 << 16;
// How long the writer lets lines gather after the first one of a burst.
constexpr auto kGatherTime = std::chrono::milliseconds(5);

struct CopiedLine {
  LogCopyPtr copy;
  std::size_t begin = 0;
  std::size_t length = 0;
};

// Lines travel from the event loops to one writer thread, so a standard error that nobody reads
// (a full pipe, a stuck journal) stalls only that thread.
struct LogQueue {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable drained;
  std::function<void(std::string_view)> sink;
  std::time_t prefixTime = -1;
  std::string prefix;
  // The lines not yet taken by the writer, end to end. The writer swaps it with a buffer of its
  // own, so both keep their capacity and a line costs no allocation of its own.
  std::string pending;
  // The lines of pending that go to a copy too, by their place in pending.
  std::vector<CopiedLine> copied;
  std::size_t dropped = 0;
  bool writing = false;
  bool writerStarted = false;
};

// Never destroyed: the writer thread may still use it while the process exits.
LogQueue& queue() {
  static LogQueue* shared = new LogQueue;
  return *shared;
}

// Set once a write found standard error closed (its reader gone, SIGPIPE ignored): later lines
// are dropped rather than tried again. Only the writer thread touches it.
bool logClosed = false;

void writeOut(const std::string& text) {
  if (logClosed) return;
  if (std::fwrite(text.data(), 1, text.size(), stderr) < text.size() && errno == EPIPE) {
    logClosed = true;
  }
}

// Hands each copy its lines of the batch, consecutive ones of the same copy in one call.
void appendCopies(const std::string& batch, const std::vector<CopiedLine>& copied) {
  std::size_t index = 0;
  while (index < copied.size()) {
    const CopiedLine& first = copied[index];
    std::size_t end = first.begin + first.length;
    std::size_t next = index + 1;
    while (next < copied.size() && copied[next].copy == first.copy && copied[next].begin == end) {
      end += copied[next].length;
      ++next;
    }
    first.copy->Append(std::string_view(batch).substr(first.begin, end - first.begin));
    index = next;
  }
}

[[noreturn]] void writeLines() {
  LogQueue& state = queue();
  std::string batch;
  std::vector<CopiedLine> copied;
  std::unique_lock lock(state.mu);
  for (;;) {
    state.wake.wait(lock, [&] { return !state.pending.empty() || state.dropped > 0; });
    // Lines come in bursts (a visitor's request logs several): gathering them for a moment costs
    // one wake-up and one write for the burst instead of one for each line.
    lock.unlock();
    std::this_thread::sleep_for(kGatherTime);
    lock.lock();
    batch.swap(state.pending);
    copied.swap(state.copied);
    std::size_t dropped = state.dropped;
    state.dropped = 0;
    state.writing = true;
    lock.unlock();
    writeOut(batch);
    appendCopies(batch, copied);
    copied.clear();
    batch.clear();
    // A burst's buffer is not kept for good.
    if (batch.capacity() > kKeptBufferBytes) std::string().swap(batch);
    if (dropped > 0) {
      writeOut(FormatLogTime(std::time(nullptr)) + " log: " + std::to_string(dropped) +
               " lines dropped\n");
    }
    if (!logClosed && std::fflush(stderr) != 0 && errno == EPIPE) logClosed = true;
    lock.lock();
    state.writing = false;
    state.drained.notify_all();
  }
}

bool flushAtExitRegistered = [] {
  std::atexit([] { FlushLog(std::chrono::seconds(1)); });
  return true;
}();

}  // namespace

std::string FormatLogTime(std::time_t time) {
  std::tm local = LocalTime(time);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

void Log(std::string_view message) { Log(message, nullptr); }

void Log(std::string_view message, const LogCopyPtr& copy) {
  std::time_t now = std::time(nullptr);
  LogQueue& state = queue();
  std::lock_guard lock(state.mu);
  // Lines come in bursts, so each second's date and time is formatted once.
  if (now != state.prefixTime) {
    state.prefix = FormatLogTime(now);
    state.prefixTime = now;
  }
  if (state.sink) {
    std::string line = state.prefix + ' ' + std::string(message) + '\n';
    state.sink(line);
    if (copy) copy->Append(line);
    return;
  }
  if (state.pending.size() + state.prefix.size() + message.size() + 2 > kBacklogBytes) {
    ++state.dropped;
    state.wake.notify_one();
    return;
  }
  if (!state.writerStarted) {
    std::thread(writeLines).detach();
    state.writerStarted = true;
  }
  std::size_t begin = state.pending.size();
  state.pending += state.prefix;
  state.pending += ' ';
  state.pending += message;
  state.pending += '\n';
  if (copy) state.copied.push_back({copy, begin, state.pending.size() - begin});
  state.wake.notify_one();
}

bool FlushLog(std::chrono::milliseconds timeout) {
  LogQueue& state = queue();
  std::unique_lock lock(state.mu);
  return state.drained.wait_for(
      lock, timeout, [&] { return state.pending.empty() && state.dropped == 0 && !state.writing; });
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  LogQueue& state = queue();
  std::lock_guard lock(state.mu);
  state.sink = std::move(sink);
}

std::string LoggedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view shown = text.substr(0, kLoggedTextLength);
  std::string logged;
  logged.reserve(shown.size() + 32);
  for (char character : shown) {
    auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      logged += character;
    } else {
      logged += "\\x";
      logged += kHex[byte >> 4];
      logged += kHex[byte & 0xf];
    }
  }
  if (shown.size() < text.size()) logged += "... (" + std::to_string(text.size()) + " bytes)";
  return logged;
}

}  // namespace dovetun
