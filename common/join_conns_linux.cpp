// Moves bytes with splice(2) through a pipe, so they never enter user space. A direction takes a
// pipe only once its source is readable and gives it back when drained, so idle connections
// hold neither a pipe nor a buffer.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/join_conns.h"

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
// Idle pipes count against the user's pipe memory limit, so only a few are kept.
constexpr std::size_t kIdlePipesPerThread = 4;

struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
};

void closePipe(Pipe pipe) {
  ::close(pipe.readEnd);
  ::close(pipe.writeEnd);
}

// Empty pipes of this thread, reused by every splice running on it.
class PipePool {
 public:
  ~PipePool() {
    for (Pipe pipe : idle) closePipe(pipe);
  }

  std::optional<Pipe> Take() {
    if (!idle.empty()) {
      Pipe pipe = idle.back();
      idle.pop_back();
      return pipe;
    }
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    // Past the per-user limit on pipe memory the resize fails; the default size still works.
    ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
    return Pipe{ends[0], ends[1]};
  }

  // Takes back a drained pipe.
  void Give(Pipe pipe) {
    if (idle.size() < kIdlePipesPerThread) {
      idle.push_back(pipe);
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

// Moves bytes that are ready on from into to. Returns false when the direction is over.
asio::awaitable<bool> moveReadyBytes(StreamConn& from, StreamConn& to) {
  auto pipe = pipePool.Take();
  if (!pipe) co_return false;
  std::size_t moved = 0;
  bool goesOn = true;
  while (moved < kTurnBytes) {
    if (!from.Socket().is_open() || !to.Socket().is_open()) {
      goesOn = false;
      break;
    }
    ssize_t filled = ::splice(from.Socket().native_handle(), nullptr, pipe->writeEnd, nullptr,
                              kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (filled < 0 && errno == EINTR) continue;
    if (filled < 0 && wouldBlock()) {
      pipePool.Give(*pipe);
      co_return true;
    }
    if (filled <= 0) {  // end of stream or failure
      goesOn = false;
      break;
    }
    std::size_t pending = static_cast<std::size_t>(filled);
    while (pending > 0) {
      ssize_t drained = ::splice(pipe->readEnd, nullptr, to.Socket().native_handle(), nullptr,
                                 pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (drained > 0) {
        pending -= static_cast<std::size_t>(drained);
      } else if (drained < 0 && errno == EINTR) {
        continue;
      } else if (drained < 0 && wouldBlock()) {
        // The destination is backlogged: keep the pipe, with its bytes, until it drains.
        auto [error] = co_await to.Socket().async_wait(asio::socket_base::wait_write,
                                                       as_tuple(asio::use_awaitable));
        if (error || !to.Socket().is_open()) {
          closePipe(*pipe);
          co_return false;
        }
      } else {
        closePipe(*pipe);
        co_return false;
      }
    }
    moved += static_cast<std::size_t>(filled);
    // A small read means the sender paused, so asking again at once would find nothing: wait
    // for readability instead.
    if (static_cast<std::size_t>(filled) < kSmallRead) break;
  }
  pipePool.Give(*pipe);
  // After a full turn or a small read the source may still be readable: the caller waits again,
  // letting the other tasks of this thread run first.
  co_return goesOn;
}

asio::awaitable<void> copy(std::shared_ptr<StreamConn> from, std::shared_ptr<StreamConn> to,
                           std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b) {
  blockBrokenPipeSignal();
  setNonBlocking(from->Socket());
  setNonBlocking(to->Socket());
  // Bytes that arrived before the splice began, such as a visitor's first request, move at once
  // instead of after a round through the event loop.
  while (co_await moveReadyBytes(*from, *to)) {
    auto [error] = co_await from->Socket().async_wait(asio::socket_base::wait_read,
                                                      as_tuple(asio::use_awaitable));
    if (error) break;
  }
  a->Close();
  b->Close();
}

}  // namespace

asio::awaitable<void> JoinConns(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b) {
  co_await (copy(b, a, a, b) && copy(a, b, a, b));
}

}  // namespace dovetun
