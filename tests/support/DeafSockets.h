#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <linux/filter.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace corvane::testing {

// Makes the TCP socket `fd` drop whatever reaches it before TCP sees it, so that it acknowledges
// nothing more: to its far side, a machine gone without a word. True when it took.
inline bool stopHearing(int fd) {
  sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
  sock_fprog program{1, &dropAll};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Undoes stopHearing(): what the far side sends again from now on is taken.
inline bool hearAgain(int fd) {
  int unused = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
}

// This process's descriptors of TCP sockets connected to 127.0.0.1 `port`.
inline std::vector<int> socketsTo(std::uint16_t port) {
  std::vector<int> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
        ntohs(peer.sin_port) == port)
      found.push_back(fd);
  }
  return found;
}

// This machine's TCP sockets from local port `local` (to remote port `remote`, unless 0), those
// listening or waiting out a finished close left out: those a descriptor holds, and those closed
// with their end not yet acknowledged, left to the system to deliver.
struct Sockets {
  int held = 0;
  int abandoned = 0;
  bool operator==(const Sockets &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Sockets &sockets) {
  return out << sockets.held << " held, " << sockets.abandoned << " abandoned";
}
inline Sockets socketsOn(unsigned local, unsigned remote = 0) {
  constexpr unsigned finWait1 = 0x04, timeWait = 0x06, lastAck = 0x09, listening = 0x0a,
                     closing = 0x0b;
  Sockets found;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    unsigned from = 0, to = 0, state = 0;
    unsigned long inode = 0;
    for (std::string line; std::getline(in, line);)
      if (std::sscanf(line.c_str(), "%*s %*[^:]:%x %*[^:]:%x %x %*s %*s %*s %*s %*s %lu", &from,
                      &to, &state, &inode) == 4 &&
          from == local && (remote == 0 || to == remote) && state != timeWait &&
          state != listening) {
        if (inode != 0)
          ++found.held;
        else if (state == finWait1 || state == closing || state == lastAck)
          ++found.abandoned;
      }
  }
  return found;
}

} // namespace corvane::testing
