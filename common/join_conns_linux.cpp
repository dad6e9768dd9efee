// Moves bytes with splice(2) through a pipe, so they never enter user space. A direction takes a
// pipe only once its source is readable and gives it back when drained, so idle connections
// hold neither a pipe nor a buffer. Without a pipe to be had, a turn copies through a buffer.
#include "common/join_conns.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/descriptors.h"

namespace dovetun {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

// A pipe larger than the default 64 KiB moves a burst in fewer calls, wake-ups and
// acknowledgements; 1 MiB is the most an unprivileged process may ask for.
constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kSpliceChunk = kPipeBytes;
// Bytes a direction moves before it lets the other tasks of its thread run.
constexpr std::size_t kTurnBytes = 1 << 20;
constexpr std::size_t kSmallRead = 1 << 14;
constexpr std::size_t kCopyChunk = 1 << 16;
// Idle pipes count against the user's pipe memory limit, so only a few are kept.
constexpr std::size_t kIdlePipesPerThread = 4;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  DescriptorLease lease;
};

void closePipe(Pipe& pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
  pipe.lease.Release();
}

// Empty pipes of this thread, reused by every splice running on it.
class PipePool {
 public:
  ~PipePool() {
    for (Pipe& pipe : idle) closePipe(pipe);
  }

  // Returns an empty pipe; none when no descriptor may be spared for one.
  std::optional<Pipe> Take() {
    if (!idle.empty()) {
      Pipe pipe = std::move(idle.back());
      idle.pop_back();
      return pipe;
    }
    auto lease = TakeDescriptors(2);
    if (!lease) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    // Past the per-user limit on pipe memory the resize fails; the default size still works.
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    return Pipe{ends[0], ends[1], std::move(*lease)};
  }

  // Takes back a drained pipe.
  void Give(Pipe pipe) {
    if (idle.size() < kIdlePipesPerThread) {
      idle.push_back(std::move(pipe));
    } else {
      closePipe(pipe);
    }
  }

 private:
  std::vector<Pipe> idle;
};

thread_local PipePool pipePool;

// splice(2) has no MSG_NOSIGNAL: writing into a connection whose peer has gone raises SIGPIPE,
// which would end the process. Blocked on the relaying thread, it only stays pending there.
void blockBrokenPipeSignal() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  blocked = true;
}

// Sockets that already had an operation of the event loop are non-blocking; the check saves a
// system call for each.
void setNonBlocking(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// A pipe taken from this thread's pool for one turn. It goes back only when GiveBack says it is
// drained; on every other way out it is closed, with whatever bytes it still holds.
class PipeLease {
 public:
  explicit PipeLease(PipePool& pool) : pool(pool), pipe(pool.Take()) {}
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() {
    if (pipe) closePipe(*pipe);
  }

  explicit operator bool() const { return pipe.has_value(); }
  Pipe* operator->() { return &*pipe; }
  void GiveBack() {
    pool.Give(std::move(*pipe));
    pipe.reset();
  }

 private:
  PipePool& pool;
  std::optional<Pipe> pipe;
};

// Moves bytes that are ready on from into to through a buffer, for when no pipe can be had.
// Returns false when the direction is over.
asio::awaitable<bool> copyReadyBytes(StreamConn& from, StreamConn& to, ByteCount& written) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  std::size_t moved = 0;
  while (moved < kTurnBytes) {
    if (!from.Socket().is_open() || !to.Socket().is_open()) co_return false;
    ssize_t count = ::recv(from.Socket().native_handle(), buffer.get(), kCopyChunk, MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && wouldBlock()) co_return true;
    if (count <= 0) co_return false;  // end of stream or failure
    auto [error, sent] = co_await asio::async_write(
        to.Socket(), asio::buffer(buffer.get(), std::size_t(count)), as_tuple(asio::use_awaitable));
    if (error) co_return false;
    written.Add(sent);
    moved += sent;
    if (sent < kSmallRead) break;
  }
  co_return true;
}

// Moves bytes that are ready on from into to, adding them to written. Returns false when the
// direction is over.
asio::awaitable<bool> moveReadyBytes(StreamConn& from, StreamConn& to, ByteCount& written) {
  PipeLease pipe(pipePool);
  // Out of descriptors, a healthy connection still goes on, without splice's saving.
  if (!pipe) co_return co_await copyReadyBytes(from, to, written);
  std::size_t moved = 0;
  while (moved < kTurnBytes) {
    if (!from.Socket().is_open() || !to.Socket().is_open()) {
      pipe.GiveBack();
      co_return false;
    }
    ssize_t filled = ::splice(from.Socket().native_handle(), nullptr, pipe->writeEnd, nullptr,
                              kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (filled < 0 && errno == EINTR) continue;
    if (filled < 0 && wouldBlock()) {
      pipe.GiveBack();
      co_return true;
    }
    if (filled <= 0) {  // end of stream or failure
      pipe.GiveBack();
      co_return false;
    }
    std::size_t pending = static_cast<std::size_t>(filled);
    while (pending > 0) {
      ssize_t drained = ::splice(pipe->readEnd, nullptr, to.Socket().native_handle(), nullptr,
                                 pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (drained > 0) {
        pending -= static_cast<std::size_t>(drained);
        written.Add(static_cast<std::uint64_t>(drained));
      } else if (drained < 0 && errno == EINTR) {
        continue;
      } else if (drained < 0 && wouldBlock()) {
        // The destination is backlogged: keep the pipe, with its bytes, until it drains.
        auto [error] = co_await to.Socket().async_wait(asio::socket_base::wait_write,
                                                       as_tuple(asio::use_awaitable));
        if (error || !to.Socket().is_open()) co_return false;
      } else {
        co_return false;
      }
    }
    moved += static_cast<std::size_t>(filled);
    // A small read means the sender paused, so asking again at once would find nothing: wait
    // for readability instead.
    if (static_cast<std::size_t>(filled) < kSmallRead) break;
  }
  pipe.GiveBack();
  // After a full turn or a small read the source may still be readable: the caller waits again,
  // letting the other tasks of this thread run first.
  co_return true;
}

asio::awaitable<void> copy(std::shared_ptr<StreamConn> from, std::shared_ptr<StreamConn> to,
                           std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                           ByteCount& written) {
  blockBrokenPipeSignal();
  setNonBlocking(from->Socket());
  setNonBlocking(to->Socket());
  // Bytes that arrived before the splice began, such as a visitor's first request, move at once
  // instead of after a round through the event loop.
  while (co_await moveReadyBytes(*from, *to, written)) {
    auto [error] = co_await from->Socket().async_wait(asio::socket_base::wait_read,
                                                      as_tuple(asio::use_awaitable));
    if (error) break;
  }
  a->Close();
  b->Close();
}

}  // namespace

asio::awaitable<void> JoinConns(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
                                std::shared_ptr<RelayTraffic> traffic) {
  // Without a caller's counts, the relay counts into its own, which nobody reads.
  if (!traffic) traffic = std::make_shared<RelayTraffic>();
  ByteCount& toA = traffic->fromLocal;
  ByteCount& toB = traffic->toLocal;
  co_await (copy(b, a, a, b, toA) && copy(a, b, a, b, toB));
}

}  // namespace dovetun
