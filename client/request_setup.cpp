#include "client/request_setup.h"

#include <asio/co_spawn.hpp>
#include <exception>
#include <optional>

#include "client/client.h"
#include "common/datagram_conn.h"
#include "common/dial.h"
#include "common/framing.h"
#include "common/join_conns.h"
#include "common/log.h"
#include "common/relay_udp.h"
#include "common/stream_conn.h"

namespace dovetun {
namespace {

// The mode that decides how a request is served: proto, or in "tcp+udp" the id's prefix.
std::string servingMode(const std::string& proto, const std::string& connId) {
  if (proto == "tcp+udp") {
    if (std::size_t colon = connId.find(':'); colon != std::string::npos) {
      return connId.substr(0, colon);
    }
  }
  return proto;
}

// A UDP relay task that ends by an exception is a fault of ours: it is logged, not lost.
void logFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    Log(std::string("request ended by internal error: ") + exception.what());
  } catch (...) {
    Log("request ended by internal error");
  }
}

// Relays between the tunnel and the local service's datagrams until either ends; the visitor
// and the descriptors are held until then.
asio::awaitable<void> relayDatagrams(std::shared_ptr<const ClientFields> fields,
                                     std::shared_ptr<StreamConn> tunnel,
                                     TunnelTraffic::Visitor visitor,
                                     [[maybe_unused]] DescriptorLease descriptors) {
  auto resolved = co_await ResolveUDP(fields->localAddr);
  if (!resolved) {
    Log("resolve local udp addr error: " + resolved.error().Text(), fields->logCopy);
  } else if (auto datagrams = DialUDP(tunnel->Executor(), *resolved); !datagrams) {
    Log("local udp dial error: " + datagrams.error().Text(), fields->logCopy);
  } else {
    co_await RelayUDP(tunnel, *datagrams, visitor.Counts());
    (*datagrams)->Close();
  }
  tunnel->Close();
}

// The steps of one request, each started by the completion of the one before. It lives as long
// as a step is under way and hands the tunnel, the visitor and the descriptors on to the relay.
class RequestSetup : public std::enable_shared_from_this<RequestSetup> {
 public:
  RequestSetup(asio::any_io_executor executor, ConnRequest request)
      : executor(std::move(executor)),
        request(std::move(request)),
        logCopy(this->request.fields->logCopy) {}
  RequestSetup(const RequestSetup&) = delete;
  RequestSetup& operator=(const RequestSetup&) = delete;
  ~RequestSetup() { countSetUp(); }

  void Start() {
    log("received new conn request, connID=" + LoggedText(request.connId) +
        ", connecting to tunnel");
    StartDialTCP(executor, request.targets->tunnel,
                 [self = shared_from_this()](Result<std::shared_ptr<StreamConn>> dialed) {
                   self->tunnelDialed(std::move(dialed));
                 });
  }

 private:
  void log(std::string_view message) const { Log(message, logCopy); }

  void tunnelDialed(Result<std::shared_ptr<StreamConn>> dialed) {
    if (!dialed) {
      log("tunnel dial error: " + dialed.error().Text());
      return;
    }
    tunnel = std::move(*dialed);
    log("tunnel connected, sending connID to server");
    mode = servingMode(request.fields->proto, request.connId);
    StartSendMsg(tunnel, MsgNewConn, request.connId,
                 [self = shared_from_this()](Result<> sent) { self->idSent(std::move(sent)); });
    // The id is not needed after the hand-over; a relay may last for hours.
    std::string().swap(request.connId);
  }

  void idSent(Result<> sent) {
    if (!sent) {
      log("send connID error: " + sent.error().Text());
      tunnel->Close();
      return;
    }
    log("connID sent, handling " + mode + " connection");
    countSetUp();
    visitor.emplace(std::move(request.traffic));
    if (mode == "udp") {
      asio::co_spawn(executor,
                     relayDatagrams(std::move(request.fields), std::move(tunnel),
                                    std::move(*visitor), std::move(request.descriptors)),
                     logFailure);
      return;
    }
    log("dialing local service at " + request.fields->localAddr);
    StartDialTCP(executor, request.targets->local,
                 [self = shared_from_this()](Result<std::shared_ptr<StreamConn>> dialed) {
                   self->localDialed(std::move(dialed));
                 });
  }

  void localDialed(Result<std::shared_ptr<StreamConn>> dialed) {
    if (!dialed) {
      log("local dial error: " + dialed.error().Text());
      tunnel->Close();
      return;
    }
    log("local service connected, starting data relay");
    std::shared_ptr<RelayTraffic> counts = visitor->Counts();
    // The relay closes both connections when it ends; the visitor and the descriptors go with
    // the callback.
    StartJoin(std::move(tunnel), std::move(*dialed), std::move(counts),
              [visitor = std::move(*visitor), descriptors = std::move(request.descriptors),
               logCopy = logCopy] { Log("data relay finished", logCopy); });
  }

  // Takes the request out of the run's count of requests being set up, once.
  void countSetUp() {
    if (request.settingUp) request.settingUp->fetch_sub(1, std::memory_order_relaxed);
    request.settingUp.reset();
  }

  asio::any_io_executor executor;
  ConnRequest request;
  std::shared_ptr<StreamConn> tunnel;
  std::string mode;
  std::optional<TunnelTraffic::Visitor> visitor;
  const LogCopyPtr logCopy;  // the run's, for the request's own lines
};

}  // namespace

void ServeConnRequest(asio::any_io_executor executor, ConnRequest request) {
  std::make_shared<RequestSetup>(std::move(executor), std::move(request))->Start();
}

}  // namespace dovetun
