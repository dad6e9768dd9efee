// Name lookups against a DNS server of the test's own. main() gives the process a private mount
// namespace in which /etc/resolv.conf names that server, so the machine's own settings are
// never touched; where that cannot be done (not root, no namespaces), the tests are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/client.h"
#include "common/dial.h"
#include "test_relay_server/test_net.h"

namespace dovetun::testing {
namespace {

std::string dnsAddress;  // where the test's DNS server listens, empty when not set up
std::string setupProblem;

// Answers A queries with 127.0.0.1 and others with no address. Names under "held." are answered
// only once Release() is called; every other name at once.
class DnsServer {
 public:
  // Fails with a system_error when address:53 cannot be bound.
  explicit DnsServer(const std::string& address) {
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
      int error = errno;
      if (socket >= 0) ::close(socket);
      throw std::system_error(error, std::system_category(), "bind " + address + ":53");
    }
    thread = std::thread([this] { serve(); });
  }
  ~DnsServer() {
    Release();
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    // A datagram of its own wakes the server's receive.
    int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(waker, "", 0, 0, reinterpret_cast<sockaddr*>(&where), sizeof where);
    ::close(waker);
    thread.join();
    ::close(socket);
  }

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    for (auto& [query, sender] : heldQueries) reply(query, sender);
    heldQueries.clear();
  }
  // Returns whether queries for held names have been let through.
  bool AnsweredHeld() {
    std::lock_guard lock(mu);
    return released;
  }

 private:
  void serve() {
    char buffer[512];
    for (;;) {
      sockaddr_in sender{};
      socklen_t senderSize = sizeof sender;
      ssize_t count = ::recvfrom(socket, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&sender), &senderSize);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (count < 12) continue;
      std::string query(buffer, static_cast<std::size_t>(count));
      if (!released && query.find("\x04held") != std::string::npos) {
        heldQueries.emplace_back(query, sender);
      } else {
        reply(query, sender);
      }
    }
  }

  void reply(const std::string& query, const sockaddr_in& sender) {
    // The question runs from byte 12 to its name's end, then type and class.
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    end += 5;
    if (end > query.size()) return;
    bool wantsAddress = query[end - 4] == 0 && query[end - 3] == 1;
    std::string answer = query.substr(0, 2);
    answer += std::string("\x81\x80\x00\x01\x00", 5);
    answer += wantsAddress ? '\x01' : '\x00';
    answer += std::string(4, '\0');
    answer += query.substr(12, end - 12);
    if (wantsAddress) {
      answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    }
    ::sendto(socket, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
             sizeof sender);
  }

  sockaddr_in where{};
  int socket = -1;
  std::mutex mu;
  bool released = false;
  bool stopping = false;
  std::vector<std::pair<std::string, sockaddr_in>> heldQueries;
  std::thread thread;
};

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dnsAddress.empty()) GTEST_SKIP() << "no private resolver: " << setupProblem;
    dns.emplace(dnsAddress);
  }
  std::optional<DnsServer> dns;
  TestListener listener;
  std::string port = std::to_string(listener.Port());
};

// Both dials run on one loop, so a lookup that blocked its loop would hold up the other.
asio::awaitable<std::pair<Result<std::shared_ptr<StreamConn>>, bool>> dialBesideAHeldOne(
    std::string heldAddress, std::string fastAddress, DnsServer* dns) {
  auto executor = co_await asio::this_coro::executor;
  auto held = asio::co_spawn(executor, DialTCP(heldAddress), asio::use_future);
  auto fast = co_await DialTCP(fastAddress);
  co_return std::pair{std::move(fast), dns->AnsweredHeld()};
}

TEST_F(ResolveTest, NamesResolveThroughTheSystemsSettings) {
  const std::string names[] = {"fast.dovetun.test", "localhost"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto dialed = RunOnPool(DialTCP(name + ":" + port));
    ASSERT_TRUE(dialed);
    ASSERT_TRUE(*dialed) << dialed->error().Text();
    EXPECT_TRUE(listener.Accept());
    StreamConn::CloseFromAnyThread(**dialed);
  }
}

TEST_F(ResolveTest, ALookupThatIsNotAnsweredEndsAtTheDialLimit) {
  auto dialed = RunOnPool(DialTCP("held.dovetun.test:" + port), kDialTimeout + kWait);
  ASSERT_TRUE(dialed) << "the dial waited for the lookup past its limit";
  ASSERT_FALSE(*dialed);
  EXPECT_EQ(dialed->error().Code(), asio::error::timed_out) << dialed->error().Text();
  EXPECT_FALSE(dns->AnsweredHeld());
}

TEST_F(ResolveTest, ASlowLookupHoldsUpNoOtherDial) {
  auto outcome = RunOnPool(
      dialBesideAHeldOne("held.dovetun.test:" + port, "fast.dovetun.test:" + port, &*dns));
  ASSERT_TRUE(outcome) << "the second dial waited for the first one's lookup";
  ASSERT_TRUE(outcome->first) << outcome->first.error().Text();
  EXPECT_FALSE(outcome->second);
  StreamConn::CloseFromAnyThread(*outcome->first);
}

TEST_F(ResolveTest, StoppingARunDoesNotWaitForItsLookup) {
  Client client({.serverAddr = "held.dovetun.test:" + port,
                 .tunnelAddr = "1",
                 .localAddr = "127.0.0.1:1",
                 .subdomain = "demo",
                 .proto = "tcp",
                 .proxyPort = "",
                 .auth = ""});
  auto context = Context::WithCancel(Context::Background());
  auto started = std::async(std::launch::async, [&] { return client.Start(context); });
  std::this_thread::sleep_for(100ms);
  context->Cancel();
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(dns->AnsweredHeld());
  EXPECT_FALSE(client.IsRunning());
  EXPECT_FALSE(started.get());
}

// Gives this process a resolv.conf of its own that names the test's DNS server, which waits as
// long as a test needs.
void pointResolverAtTestServer() {
  // An address of this process alone, so test processes running side by side never share one:
  // process ids are below 2^22, and 127.128.0.0 to 127.191.255.255 holds that many.
  unsigned pid = static_cast<unsigned>(::getpid());
  std::string address = "127." + std::to_string(128 + ((pid >> 16) & 0x3f)) + "." +
                        std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
  char path[] = "/tmp/dovetun-resolv-XXXXXX";
  int file = ::mkstemp(path);
  if (file < 0) {
    setupProblem = "mkstemp failed";
    return;
  }
  std::string settings = "nameserver " + address + "\noptions timeout:30 attempts:1\n";
  bool written = ::write(file, settings.data(), settings.size()) == ssize_t(settings.size());
  ::close(file);
  if (written && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0) {
    try {
      DnsServer probe(address);  // port 53 may be bound by root only
      dnsAddress = address;
    } catch (const std::exception& failure) {
      setupProblem = failure.what();
    }
  } else {
    setupProblem = std::string("mount namespace: ") + std::strerror(errno);
  }
  ::unlink(path);
}

}  // namespace
}  // namespace dovetun::testing

int main(int argc, char** argv) {
  // Before any thread starts: a process with threads cannot take a mount namespace of its own.
  dovetun::testing::pointResolverAtTestServer();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
