/*
 * Runs a relay inside the process for tests: one thread drives coroutines that accept control
 * connections, public TCP and UDP visitors, and tunnels. The first message on a control connection
 * is its registration. After that a new visitor is announced there under an id and parked until a
 * tunnel arrives carrying that id, and then the two are connected. The current control connection
 * and the visitor maps belong to the io thread and have no lock, so the sending methods post their
 * work to it. Event lists and counters are shared with the calling threads under mu, and the Wait
 * methods sleep on changed.
 */
#include "test_relay_server/relay_server.h"

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "common/address.h"
#include "common/framing.h"
#include "common/join_conns.h"

namespace dovetun::testing {

using asio::experimental::as_tuple;
using asio::ip::tcp;
using asio::ip::udp;

// One visitor waiting for, or joined to, its tunnel. A set stream marks a TCP visitor; serveTunnel
// treats one without it as UDP.
struct RelayServer::Visitor {
  std::shared_ptr<StreamConn> stream;  // a TCP visitor
  udp::endpoint sender;                // a UDP visitor
  // Datagrams that came before the tunnel, sent in order once it is there.
  std::deque<std::string> pendingDatagrams;
  // Set for UDP visitors only; receiveDatagrams writes straight to it from then on.
  std::shared_ptr<StreamConn> tunnel;
};

namespace {

// The length is big-endian and counts the payload only, not the type byte: type 3 with "ab"
// becomes 00 00 00 02 03 61 62.
std::string encodeFrame(std::uint8_t type, const std::string& payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length),
                    static_cast<char>(type)};
  return frame + payload;
}

// The third field of "auth|subdomain|proto|port".
std::string protoOf(const std::string& registration) {
  // A missing bar passes npos along to the last check, so fewer than three bars give an empty
  // result. In "auth|sub|tcp+udp|80" the bars are at 4, 8 and 16, and substr(9, 7) gives
  // "tcp+udp".
  std::size_t first = registration.find('|');
  std::size_t second = first == std::string::npos ? first : registration.find('|', first + 1);
  std::size_t third = second == std::string::npos ? second : registration.find('|', second + 1);
  if (third == std::string::npos) return "";
  return registration.substr(second + 1, third - second - 1);
}

// Writes synchronously, so frames from different coroutines cannot mix on the io thread. Errors
// are dropped; a broken connection shows up in the coroutine reading from it.
void writeAll(StreamConn& connection, const std::string& bytes) {
  if (!connection.Socket().is_open()) return;
  std::error_code ignored;
  asio::write(connection.Socket(), asio::buffer(bytes), ignored);
}

// Keeps the newest 1024 events and drops the oldest. The caller holds mu.
void remember(std::deque<std::string>& events, const std::string& event) {
  constexpr std::size_t kRememberedEvents = 1024;
  events.push_back(event);
  if (events.size() > kRememberedEvents) events.pop_front();
}

// Returns the port actually bound, which matters when port is 0 and the system picks one. A
// failure throws, out of the constructor too.
unsigned short openAcceptor(tcp::acceptor& acceptor, const asio::ip::address& address,
                            unsigned short port) {
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace

// The parameter hides the member of the same name and has been moved from, hence this->options in
// the body. The ports are bound and known before the constructor returns.
RelayServer::RelayServer(RelayOptions options) : options(std::move(options)) {
  auto address = asio::ip::make_address(this->options.host);
  controlPort = openAcceptor(controlAcceptor, address, this->options.controlPort);
  tunnelPort = openAcceptor(tunnelAcceptor, address, this->options.tunnelPort);
#ifdef __linux__
  // A tunnel always speaks first: accepting it once its id has arrived saves a wake-up.
  int deferSeconds = 5;
  ::setsockopt(tunnelAcceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
               sizeof deferSeconds);
#endif
  publicTcpPort = openAcceptor(publicAcceptor, address, this->options.publicTcpPort);
  udp::endpoint udpEndpoint(address, this->options.publicUdpPort);
  publicUdp.open(udpEndpoint.protocol());
  publicUdp.bind(udpEndpoint);
  publicUdpPort = publicUdp.local_endpoint().port();

  // Spawned before the thread starts, because io.run returns at once when it has no work.
  asio::co_spawn(io, acceptControl(), asio::detached);
  asio::co_spawn(io, acceptVisitors(), asio::detached);
  asio::co_spawn(io, receiveDatagrams(), asio::detached);
  asio::co_spawn(io, acceptTunnels(), asio::detached);
  thread = std::thread([this] { io.run(); });
}

// The thread uses the members, so it must have ended before they are destroyed.
RelayServer::~RelayServer() {
  io.stop();
  thread.join();
}

std::string RelayServer::ControlAddress() const {
  return JoinHostPort(options.host, std::to_string(controlPort));
}

// Takes the oldest registration off the queue, so each is returned once. One that arrived before
// the call counts too, since the condition is tested before sleeping.
std::optional<std::string> RelayServer::WaitRegistration(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (!changed.wait_for(lock, timeout, [this] { return !registrations.empty(); })) return {};
  std::string text = registrations.front();
  registrations.pop_front();
  return text;
}

std::optional<std::string> RelayServer::WaitHandover(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (!changed.wait_for(lock, timeout, [this] { return !handovers.empty(); })) return {};
  std::string id = handovers.front();
  handovers.pop_front();
  return id;
}

// Only looks and removes nothing, so the same id can be asked for again while it is among the
// remembered ones.
bool RelayServer::WaitTunnelEnded(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] {
    return std::find(endedTunnels.begin(), endedTunnels.end(), id) != endedTunnels.end();
  });
}

// Refers to the newest control connection: if connection 1 ends after connection 2 was accepted, 1
// is compared with 2 and the wait goes on. Before the first connection it cannot succeed.
bool RelayServer::WaitControlEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [this] {
    return controlGeneration > 0 && endedControlGeneration == controlGeneration;
  });
}

int RelayServer::TunnelCount() {
  std::lock_guard lock(mu);
  return tunnelCount;
}

void RelayServer::SendFrame(std::uint8_t type, std::string payload) {
  SendRaw(encodeFrame(type, payload));
}

// Sends all the frames as one block: prefix "x" and count 3 announce x0, x1 and x2. No visitor is
// parked for these ids.
void RelayServer::Flood(int count, const std::string& prefix) {
  std::string frames;
  for (int index = 0; index < count; ++index) {
    frames += encodeFrame(MsgNewConn, prefix + std::to_string(index));
  }
  SendRaw(std::move(frames));
}

void RelayServer::SendRaw(std::string bytes) {
  // control may be used only on the io thread, so the bytes move into a handler that runs there.
  asio::post(io, [this, bytes = std::move(bytes)] { writeControl(bytes); });
}

void RelayServer::CloseControl() {
  asio::post(io, [this] {
    if (control) control->Close();
  });
}

void RelayServer::writeControl(const std::string& bytes) {
  if (control) writeAll(*control, bytes);
}

asio::awaitable<void> RelayServer::acceptControl() {
  for (;;) {
    // as_tuple hands the error back as a value, so a failed accept does not throw out of the loop.
    auto [error, socket] = co_await controlAcceptor.async_accept(as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    asio::co_spawn(io, serveControl(std::make_shared<StreamConn>(std::move(socket))),
                   asio::detached);
  }
}

asio::awaitable<void> RelayServer::serveControl(std::shared_ptr<StreamConn> connection) {
  int generation;
  {
    std::lock_guard lock(mu);
    generation = ++controlGeneration;
  }
  // The newest connection takes over announcements and sent frames from here on, even before it
  // has registered.
  control = connection;
  auto registration = co_await ReadMsg(*connection);
  if (registration) {
    // Set before the registration is published, so a visitor that connects after WaitRegistration
    // returns gets an id of the right form.
    proto = protoOf(registration->payload);
    {
      std::lock_guard lock(mu);
      registrations.push_back(registration->payload);
    }
    changed.notify_all();
    if (options.reply) writeAll(*connection, encodeFrame(options.replyType, options.replyPayload));
    char buffer[256];
    // Further input is discarded; the reads only serve to notice the end of the connection.
    while (co_await connection->Read(asio::buffer(buffer))) {
    }
  }
  connection->Close();
  {
    std::lock_guard lock(mu);
    endedControlGeneration = generation;
  }
  changed.notify_all();
}

// Gives the next id, with the kind in front only when both protocols are registered: number 5
// becomes "udp:5" for "tcp+udp" and plain "5" otherwise. Without an open control connection it
// returns nothing and uses up no number.
std::optional<std::string> RelayServer::announce(const std::string& kind) {
  if (!control || !control->Socket().is_open()) return {};
  std::string id = (proto == "tcp+udp" ? kind + ":" : "") + std::to_string(nextId++);
  writeAll(*control, encodeFrame(MsgNewConn, id));
  return id;
}

asio::awaitable<void> RelayServer::acceptVisitors() {
  for (;;) {
    auto [error, socket] = co_await publicAcceptor.async_accept(as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    auto visitor = std::make_shared<Visitor>();
    visitor->stream = std::make_shared<StreamConn>(std::move(socket));
    auto id = announce("tcp");
    if (!id) {
      visitor->stream->Close();
      continue;
    }
    // There is no co_await between the announcement and this line, so the tunnel cannot be looked
    // up before its visitor is parked.
    visitors[*id] = visitor;
  }
}

// Treats each sender endpoint as one visitor: its first datagram causes an announcement, later
// ones go to the tunnel or wait for it.
asio::awaitable<void> RelayServer::receiveDatagrams() {
  std::vector<char> buffer(65535);
  for (;;) {
    udp::endpoint sender;
    auto [error, count] = co_await publicUdp.async_receive_from(asio::buffer(buffer), sender,
                                                                as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    std::string datagram(buffer.data(), count);
    if (auto known = udpVisitors.find(sender); known != udpVisitors.end()) {
      if (known->second->tunnel) {
        writeAll(*known->second->tunnel, datagram);
      } else {
        known->second->pendingDatagrams.push_back(datagram);
      }
      continue;
    }
    auto id = announce("udp");
    // The datagram is dropped and the sender not remembered, so its next datagram tries again.
    if (!id) continue;
    auto visitor = std::make_shared<Visitor>();
    visitor->sender = sender;
    visitor->pendingDatagrams.push_back(datagram);
    visitors[*id] = visitor;
    udpVisitors[sender] = visitor;
  }
}

asio::awaitable<void> RelayServer::acceptTunnels() {
  for (;;) {
    auto [error, socket] = co_await tunnelAcceptor.async_accept(as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    {
      std::lock_guard lock(mu);
      // Counts accepted connections, including those that never send an id.
      ++tunnelCount;
    }
    asio::co_spawn(io, serveTunnel(std::make_shared<StreamConn>(std::move(socket))),
                   asio::detached);
  }
}

// The first message names the visitor the tunnel is for; everything after it is raw data.
asio::awaitable<void> RelayServer::serveTunnel(std::shared_ptr<StreamConn> tunnel) {
  auto handover = co_await ReadMsg(*tunnel);
  if (!handover) {
    tunnel->Close();
    co_return;
  }
  std::string id = handover->payload;
  {
    std::lock_guard lock(mu);
    remember(handovers, id);
  }
  changed.notify_all();

  std::shared_ptr<Visitor> visitor;
  if (auto found = visitors.find(id); found != visitors.end()) {
    visitor = found->second;
    // An id is good for one tunnel; a second one with the same id finds no visitor and is merely
    // held.
    visitors.erase(found);
  }
  if (!visitor) {
    // An id the server never announced (sent through a hook): hold the tunnel until it ends.
    char buffer[256];
    while (co_await tunnel->Read(asio::buffer(buffer))) {
    }
  } else if (visitor->stream) {
    co_await JoinConns(tunnel, visitor->stream);
  } else {
    std::vector<char> buffer(65535);
    // Nothing suspends between this and the clearing of the queue, so queued datagrams go out
    // before any newer one that is written directly.
    visitor->tunnel = tunnel;
    for (const auto& datagram : visitor->pendingDatagrams) writeAll(*tunnel, datagram);
    visitor->pendingDatagrams.clear();
    for (;;) {
      // Whatever one read returns is sent to the visitor as one datagram.
      auto count = co_await tunnel->Read(asio::buffer(buffer));
      if (!count) break;
      auto [error, sent] = co_await publicUdp.async_send_to(
          asio::buffer(buffer.data(), *count), visitor->sender, as_tuple(asio::use_awaitable));
      if (error) break;
    }
    // The sender's next datagram is then announced as a new visitor.
    udpVisitors.erase(visitor->sender);
  }
  tunnel->Close();
  {
    std::lock_guard lock(mu);
    // Recorded after the close, so when WaitTunnelEnded returns true this side has already closed
    // the tunnel.
    remember(endedTunnels, id);
  }
  changed.notify_all();
}

}  // namespace dovetun::testing
