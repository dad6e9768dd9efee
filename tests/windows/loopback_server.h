#pragma once

// A server on 127.0.0.1 for a few connections, one after the other: serve runs on a thread of its
// own with each accepted socket and its number (0 first), and the socket is closed after it. A
// connection that never comes ends with the server.
#include <winsock2.h>  // brings windows.h, which must not come before it

#include <functional>
#include <string>
#include <thread>

namespace dovetun::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(SOCKET client)> serve)
      : LoopbackServer([serve = std::move(serve)](SOCKET client, int) { serve(client); }, 1) {}
  LoopbackServer(std::function<void(SOCKET client, int number)> serve, int connections) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, connections);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve = std::move(serve), connections] {
      for (int number = 0; number < connections; ++number) {
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        serve(client, number);
        closesocket(client);
      }
    });
  }
  ~LoopbackServer() {
    closesocket(listener_);  // ends an accept that never came
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // An http address on this server.
  std::wstring Url(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + path;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

// Reads an HTTP request's head from client, then sends answer; sends nothing when the client
// goes first.
inline void AnswerRequest(SOCKET client, const std::string& answer) {
  char buffer[1024];
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    int received = recv(client, buffer, sizeof buffer, 0);
    if (received <= 0) return;
    request.append(buffer, received);
  }
  send(client, answer.data(), static_cast<int>(answer.size()), 0);
}

}  // namespace dovetun::testing
