#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/stream_conn.h"

namespace dovetun::testing {

struct RelayOptions {
  std::string host = "127.0.0.1";
  // The reply to a registration: type 3 refuses, any other accepts.
  std::uint8_t replyType = 2;
  std::string replyPayload = "ok";
  // False: read the registration and then stay silent.
  bool reply = true;
  // 0 lets the system pick; the picked ports are read back with the accessors.
  unsigned short controlPort = 0;
  unsigned short tunnelPort = 0;
  unsigned short publicTcpPort = 0;
  unsigned short publicUdpPort = 0;
};

// The server side of the tunnel protocol, for tests and benchmarks. It accepts control
// connections and answers registrations, announces a connection id on the latest control
// connection for every visitor of its public TCP port and every new sender on its public UDP
// port ("tcp:" and "udp:" prefixes when the client registered "tcp+udp"), and joins each tunnel
// whose first frame hands over a known id to its visitor. Runs on a thread of its own; the
// accessors and hooks may be called from any thread.
class RelayServer {
 public:
  explicit RelayServer(RelayOptions options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  unsigned short ControlPort() const { return controlPort; }
  unsigned short TunnelPort() const { return tunnelPort; }
  unsigned short PublicTcpPort() const { return publicTcpPort; }
  unsigned short PublicUdpPort() const { return publicUdpPort; }
  // "host:port" of the control listener, an IPv6 host in brackets.
  std::string ControlAddress() const;

  // Returns the next registration text received, in order; none after timeout.
  std::optional<std::string> WaitRegistration(std::chrono::milliseconds timeout);
  // Returns the next connection id handed over on a tunnel, in order; none after timeout.
  std::optional<std::string> WaitHandover(std::chrono::milliseconds timeout);
  // Waits until the tunnel that handed over id has ended.
  bool WaitTunnelEnded(const std::string& id, std::chrono::milliseconds timeout);
  // Waits until the latest control connection has ended (closed by either side).
  bool WaitControlEnded(std::chrono::milliseconds timeout);
  // Returns how many tunnel connections have been accepted.
  int TunnelCount();

  // Hooks on the latest control connection: write one frame, write raw bytes, close it.
  void SendFrame(std::uint8_t type, std::string payload);
  // Announces count connection ids prefix0, prefix1, ... at once, as a hostile server floods a
  // client; the server holds each tunnel that hands one over until the client ends it.
  void Flood(int count, const std::string& prefix);
  void SendRaw(std::string bytes);
  void CloseControl();

 private:
  struct Visitor;

  asio::awaitable<void> acceptControl();
  asio::awaitable<void> serveControl(std::shared_ptr<StreamConn> control);
  asio::awaitable<void> acceptVisitors();
  asio::awaitable<void> receiveDatagrams();
  asio::awaitable<void> acceptTunnels();
  asio::awaitable<void> serveTunnel(std::shared_ptr<StreamConn> tunnel);
  // Announces a new visitor on the control connection; returns its id, none without one.
  std::optional<std::string> announce(const std::string& kind);
  void writeControl(const std::string& bytes);

  RelayOptions options;
  asio::io_context io{1};
  asio::ip::tcp::acceptor controlAcceptor{io};
  asio::ip::tcp::acceptor tunnelAcceptor{io};
  asio::ip::tcp::acceptor publicAcceptor{io};
  asio::ip::udp::socket publicUdp{io};
  unsigned short controlPort = 0, tunnelPort = 0, publicTcpPort = 0, publicUdpPort = 0;

  // Owned by the server's thread.
  std::shared_ptr<StreamConn> control;
  std::string proto;
  int nextId = 1;
  std::map<std::string, std::shared_ptr<Visitor>> visitors;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Visitor>> udpVisitors;

  // What tests wait for, guarded by mu. Only the latest handovers and ended tunnels are kept, so
  // a long benchmark run neither grows nor slows the server.
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> registrations;
  std::deque<std::string> handovers;
  std::deque<std::string> endedTunnels;
  int controlGeneration = 0;
  int endedControlGeneration = 0;
  int tunnelCount = 0;

  std::thread thread;
};

}  // namespace dovetun::testing
