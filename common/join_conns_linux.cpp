// Moves bytes with splice(2) through a pipe, so they never enter user space. A direction takes a
// pipe only once its source is readable and gives it back when drained, so idle connections
// hold neither a pipe nor a buffer. Without a pipe to be had, a turn copies through a buffer.
// A join is an object driven by the event loop's completions rather than a task: while both
// sides are idle it holds only itself and its two waits for readability.
#include "common/join_conns.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/descriptors.h"

namespace dovetun {
namespace {

using asio::experimental::as_tuple;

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

// One join: the two connections and, for each direction, the pipe it holds while bytes move or
// wait for a backlogged destination. Every call is made on the connections' executor.
class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
         std::shared_ptr<RelayTraffic> traffic, JoinDone done)
      : a(std::move(a)), b(std::move(b)), traffic(std::move(traffic)), done(std::move(done)) {
    directions[0].from = directions[1].to = this->b.get();
    directions[1].from = directions[0].to = this->a.get();
    directions[0].written = &this->traffic->fromLocal;
    directions[1].written = &this->traffic->toLocal;
  }
  Splice(const Splice&) = delete;
  Splice& operator=(const Splice&) = delete;
  // Left unfinished, as when its event loop is destroyed: a pipe still held goes with it.
  ~Splice() {
    for (Direction& direction : directions) {
      if (direction.pipe) closePipe(*direction.pipe);
    }
  }

  void Start() {
    blockBrokenPipeSignal();
    setNonBlocking(a->Socket());
    setNonBlocking(b->Socket());
    // Bytes that arrived before the splice began, such as a visitor's first request, move at
    // once instead of after a round through the event loop.
    starting = true;
    pump(0);
    pump(1);
    starting = false;
  }

 private:
  struct Direction {
    StreamConn* from = nullptr;
    StreamConn* to = nullptr;
    ByteCount* written = nullptr;
    std::optional<Pipe> pipe;
    std::size_t inPipe = 0;  // bytes in the pipe not yet written to `to`
    bool over = false;
  };
  enum class Next { WaitReadable, WaitWritable, Copy, End };

  // Moves the bytes that are ready, for one turn at most, and says what the direction waits for.
  Next move(Direction& direction) {
    if (!direction.pipe) {
      direction.pipe = pipePool.Take();
      // Out of descriptors, a healthy connection still goes on, without splice's saving.
      if (!direction.pipe) return Next::Copy;
    }
    int from = direction.from->Socket().native_handle();
    int to = direction.to->Socket().native_handle();
    Pipe& pipe = *direction.pipe;
    std::size_t moved = 0;
    while (moved < kTurnBytes) {
      if (!direction.from->Socket().is_open() || !direction.to->Socket().is_open()) {
        return Next::End;
      }
      std::size_t filled = 0;
      if (direction.inPipe == 0) {
        ssize_t count = ::splice(from, nullptr, pipe.writeEnd, nullptr, kSpliceChunk,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && wouldBlock()) {
          givePipeBack(direction);
          return Next::WaitReadable;
        }
        if (count <= 0) return Next::End;  // end of stream or failure
        filled = static_cast<std::size_t>(count);
        direction.inPipe = filled;
      }
      while (direction.inPipe > 0) {
        ssize_t drained = ::splice(pipe.readEnd, nullptr, to, nullptr, direction.inPipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (drained > 0) {
          direction.inPipe -= static_cast<std::size_t>(drained);
          direction.written->Add(static_cast<std::uint64_t>(drained));
          moved += static_cast<std::size_t>(drained);
        } else if (drained < 0 && errno == EINTR) {
          continue;
        } else if (drained < 0 && wouldBlock()) {
          // The destination is backlogged: keep the pipe, with its bytes, until it drains.
          return Next::WaitWritable;
        } else {
          return Next::End;
        }
      }
      // A small read means the sender paused, so asking again at once would find nothing: wait
      // for readability instead.
      if (filled > 0 && filled < kSmallRead) break;
    }
    givePipeBack(direction);
    // After a full turn or a small read the source may still be readable: waiting again lets
    // the other tasks of this thread run first.
    return Next::WaitReadable;
  }

  void pump(int index) {
    Direction& direction = directions[index];
    switch (move(direction)) {
      case Next::WaitReadable:
        wait(*direction.from, asio::socket_base::wait_read, index);
        break;
      case Next::WaitWritable:
        wait(*direction.to, asio::socket_base::wait_write, index);
        break;
      case Next::Copy:
        copy(index);
        break;
      case Next::End:
        end(index);
        break;
    }
  }

  void wait(StreamConn& connection, asio::socket_base::wait_type type, int index) {
    connection.Socket().async_wait(type, [self = shared_from_this(), index](std::error_code error) {
      if (error) {
        self->end(index);
      } else {
        self->pump(index);
      }
    });
  }

  void copy(int index) {
    Direction& direction = directions[index];
    asio::co_spawn(direction.from->Executor(),
                   copyReadyBytes(*direction.from, *direction.to, *direction.written),
                   [self = shared_from_this(), index](std::exception_ptr failure, bool open) {
                     if (failure || !open) {
                       self->end(index);
                     } else {
                       self->wait(*self->directions[index].from, asio::socket_base::wait_read,
                                  index);
                     }
                   });
  }

  void givePipeBack(Direction& direction) {
    pipePool.Give(std::move(*direction.pipe));
    direction.pipe.reset();
  }

  // Ends a direction, and with it the other: closing both connections ends its wait at once.
  void end(int index) {
    Direction& direction = directions[index];
    if (direction.over) return;
    direction.over = true;
    if (direction.pipe) {
      // A pipe that still holds bytes goes with them.
      if (direction.inPipe == 0) {
        givePipeBack(direction);
      } else {
        closePipe(*direction.pipe);
        direction.pipe.reset();
      }
    }
    a->Close();
    b->Close();
    if (directions[0].over && directions[1].over) {
      // A join that ended while starting tells its caller later, never from within StartJoin.
      if (starting) {
        asio::post(a->Executor(), [finished = std::move(done)]() mutable { finished(); });
      } else {
        JoinDone finished = std::move(done);
        finished();
      }
    }
  }

  std::shared_ptr<StreamConn> a, b;
  std::shared_ptr<RelayTraffic> traffic;
  JoinDone done;
  Direction directions[2];
  bool starting = false;
};

}  // namespace

void StartJoin(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b,
               std::shared_ptr<RelayTraffic> traffic, JoinDone done) {
  // Without a caller's counts, the relay counts into its own, which nobody reads.
  if (!traffic) traffic = std::make_shared<RelayTraffic>();
  auto executor = a->Executor();
  auto splice =
      std::make_shared<Splice>(std::move(a), std::move(b), std::move(traffic), std::move(done));
  // On the connections' own loop the splice starts at once, saving a round through the loop.
  asio::dispatch(executor, [splice = std::move(splice)] { splice->Start(); });
}

}  // namespace dovetun
