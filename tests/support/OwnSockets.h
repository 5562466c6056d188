#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

namespace corvane::testing {

// For each connected TCP socket of this process whose own port (with `far`, its far end's port)
// is `port`: whether it sends what it has at once (TCP_NODELAY). How a test sees the options of
// sockets a component keeps to itself.
inline std::vector<bool> noDelayOfSocketsOn(std::uint16_t port, bool far) {
  std::vector<bool> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in6 local{}, peer{}; // sin6_port and sin_port share their place
    socklen_t localLength = sizeof local, peerLength = sizeof peer, onLength = sizeof(int);
    int on = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 &&
        (local.sin6_family == AF_INET || local.sin6_family == AF_INET6) &&
        ntohs((far ? peer : local).sin6_port) == port &&
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onLength) == 0)
      found.push_back(on != 0);
  }
  return found;
}

} // namespace corvane::testing
