#pragma once

#include <chrono>
#include <string>

#include "client/client.h"
#include "common/error.h"

namespace dovetun {

// A try of a configuration's fields that changes nothing: one registration at the relay server,
// closed as soon as its answer is read, and one look at the local service.

// How long the server check takes at most, its dial included: the answer is waited for as long
// as the dial left of it, and at least kCheckReplyLeast.
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kCheckReplyLeast{1};

// Dials the server's control address, registers with fields and reads the answer, then closes
// the connection at once. Succeeds when the server accepted; fails with the dial's error, with
// "register: " and the write or read error ("register: no answer from the server" after
// kCheckTimeout), or
// with "server rejected registration" and, when the server gave one, ": " and its text as the
// log writes a server's text.
Result<> CheckServer(const ClientFields& fields);

// Checks the local service as a run would reach it: for "http", "tcp" and "tcp+udp" a TCP
// connection to localAddr is made and closed at once; for "udp" (and for "tcp+udp" too) the
// address must be host:port with a numeric port. Fails with the dial's error or with "invalid
// local address <address>: " and why.
Result<> CheckLocalService(const ClientFields& fields);

}  // namespace dovetun
