#pragma once

#include "brimvale/catalogue/PortChecks.h"
#include "brimvale/platform/Endpoint.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <system_error>
#include <vector>

// Whether this machine's own address would take a TCP connection on a port, answered from the
// kernel's list of listening sockets where it shows a listener, instead of a connection: a service
// logs every visit, and a database counts each one that leaves without logging in as an aborted
// connection.
namespace corvane {

// A TCP socket listening in this network namespace, as the kernel lists it.
struct TcpListener {
  AddressFamily family = AddressFamily::ipv4;
  std::array<std::uint8_t, 16> address{}; // network order; the first 4 bytes for ipv4
  std::uint16_t port = 0;
  bool v6only = false; // an ipv6 socket that takes no IPv4 connection

  bool operator==(const TcpListener &) const = default;
};

// What decides whether a connection to one of this machine's addresses is taken.
struct LocalListeners {
  std::vector<TcpListener> listeners;
  // Without ::1 a connection there fails, whatever listens on `::`.
  bool hasIPv6Loopback = false;
};

// Whether a connection to `host`, an address of this machine, on `port` reaches a listener: one
// on that address or on its family's wildcard; for IPv4 also an IPv6 socket that is not
// IPv6-only, on `::` or on the address's IPv4-mapped form. False for a name and for a port
// outside 1...65535.
bool wouldAccept(const LocalListeners &facts, const Endpoint::Host &host, int port);

// The sockets listening on `port` in this process's network namespace, read over sock_diag, and
// whether ::1 is an address here. Blocks briefly (an answer that stalls gives up after a second);
// an error when the kernel's answer could not be had whole. Any thread.
std::expected<LocalListeners, std::error_code> readLocalListeners(int port);

// How the listeners on a port are read: readLocalListeners, or a test's stand-in.
using ListenerReader = std::expected<LocalListeners, std::error_code> (*)(int port);

// What accepts() answers for 127.0.0.1 or ::1: true without connecting where `read` shows a
// listener that takes the connection; otherwise, and where the list cannot be read, it connects
// as accepts() does. `read` runs on a thread of `pool`. Calls `completion` exactly once, on a
// strand of `pool`.
void acceptsWithoutConnecting(ProbePool &pool, const Endpoint::Host &host, int port, double timeout,
                              std::function<void(bool)> completion,
                              ListenerReader read = readLocalListeners);

} // namespace corvane
