#include "brimvale/catalogue/ListeningSockets.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvane {

namespace {

// The kernel's state number of a listening TCP socket.
constexpr std::uint8_t tcpListenState = 10;
// Bounds on the kernel's answer: a dump that does not end, or more listeners on one port than
// any real use makes, counts as unreadable rather than growing without end.
constexpr std::size_t maxDumpBytes = 64u << 20;
constexpr std::size_t maxListenersOnPort = 4096;
constexpr std::size_t receiveBufferBytes = 64u << 10;
constexpr time_t answerWaitSeconds = 1;
constexpr std::size_t headerBytes = NLMSG_ALIGN(sizeof(nlmsghdr));

using Address = std::array<std::uint8_t, 16>;

// ::ffff:0.0.0.0, the prefix of an IPv4-mapped address; an IPv6 socket bound there takes every
// IPv4 connection, as one on 0.0.0.0 does.
constexpr Address mappedAny{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::error_code lastError() {
  return {errno, std::system_category()};
}

std::error_code malformed() {
  return std::make_error_code(std::errc::bad_message);
}

// The error a negative status of the kernel's stands for.
std::error_code kernelError(int status) {
  return status < 0 && status > -4096 ? std::error_code(-status, std::system_category())
                                      : malformed();
}

template <typename T> T readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The IPv6-only flag of one listener's attributes; absent when the kernel did not say.
std::optional<bool> v6onlyIn(std::span<const std::uint8_t> attributes) {
  std::size_t offset = 0;
  while (attributes.size() - offset >= sizeof(rtattr)) {
    const auto attribute = readAt<rtattr>(attributes, offset);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > attributes.size() - offset)
      return std::nullopt;
    if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > sizeof attribute)
      return attributes[offset + RTA_LENGTH(0)] != 0;
    offset += std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), attributes.size() - offset);
  }
  return std::nullopt;
}

// One listener's message; an error where it cannot be read, nothing where it is not wanted.
std::expected<std::optional<TcpListener>, std::error_code>
listenerIn(std::span<const std::uint8_t> payload, int family, std::uint16_t port) {
  if (payload.size() < sizeof(inet_diag_msg))
    return std::unexpected(malformed());
  const auto message = readAt<inet_diag_msg>(payload, 0);
  if (message.idiag_family != family)
    return std::unexpected(malformed());
  if (message.idiag_state != tcpListenState || ntohs(message.id.idiag_sport) != port)
    return std::nullopt;
  TcpListener listener;
  listener.family = family == AF_INET ? AddressFamily::ipv4 : AddressFamily::ipv6;
  listener.port = port;
  std::memcpy(listener.address.data(), message.id.idiag_src, family == AF_INET ? 4 : 16);
  if (family == AF_INET6) {
    const auto attributes = payload.subspan(std::min(payload.size(), NLMSG_ALIGN(sizeof message)));
    const auto v6only = v6onlyIn(attributes);
    // On `::` the flag decides the IPv4 answer; a kernel that does not give it cannot be read.
    if (!v6only && listener.address == Address{})
      return std::unexpected(std::make_error_code(std::errc::not_supported));
    listener.v6only = v6only.value_or(false);
  }
  return listener;
}

// Adds the messages of one datagram of the dump to `found`: true once the dump is complete.
std::expected<bool, std::error_code> readDatagram(std::span<const std::uint8_t> datagram,
                                                  int family, std::uint32_t sequence,
                                                  std::uint16_t port,
                                                  std::vector<TcpListener> &found) {
  std::size_t offset = 0;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < sizeof(nlmsghdr))
      return std::unexpected(malformed());
    const auto header = readAt<nlmsghdr>(datagram, offset);
    if (header.nlmsg_len < headerBytes || header.nlmsg_len > datagram.size() - offset)
      return std::unexpected(malformed());
    const auto payload = datagram.subspan(offset + headerBytes, header.nlmsg_len - headerBytes);
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - offset);
    if (header.nlmsg_seq != sequence)
      continue;
    if (header.nlmsg_type == NLMSG_DONE) {
      const int status = payload.size() >= sizeof(int) ? readAt<int>(payload, 0) : 0;
      if (status < 0)
        return std::unexpected(kernelError(status));
      return true;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
      const int status = payload.size() >= sizeof(int) ? readAt<int>(payload, 0) : 0;
      return std::unexpected(kernelError(status));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY)
      continue;
    auto listener = listenerIn(payload, family, port);
    if (!listener)
      return std::unexpected(listener.error());
    if (!*listener)
      continue;
    if (found.size() >= maxListenersOnPort)
      return std::unexpected(std::make_error_code(std::errc::message_size));
    found.push_back(**listener);
  }
  return false;
}

// The listening sockets of one family on `port`, added to `found`.
std::error_code dumpFamily(int fd, int family, std::uint32_t sequence, std::uint16_t port,
                           std::vector<TcpListener> &found) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << tcpListenState;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return lastError();

  std::vector<std::uint8_t> buffer(receiveBufferBytes);
  std::size_t received = 0;
  for (;;) {
    sockaddr_nl from{};
    iovec piece{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &header, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return lastError();
    }
    if (header.msg_flags & MSG_TRUNC)
      return std::make_error_code(std::errc::message_size);
    received += static_cast<std::size_t>(got);
    if (received > maxDumpBytes)
      return std::make_error_code(std::errc::message_size);
    // Only the kernel answers here; anything else is not part of the dump.
    if (from.nl_pid != 0)
      continue;
    auto done =
        readDatagram({buffer.data(), static_cast<std::size_t>(got)}, family, sequence, port, found);
    if (!done)
      return done.error();
    if (*done)
      return {};
  }
}

// Whether ::1 is an address here, without taking a port.
bool hasIPv6LoopbackHere() {
  const Descriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return false;
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

bool sameIPv4(const Address &listener, const Address &host) {
  return std::equal(listener.begin(), listener.begin() + 4, host.begin());
}

} // namespace

bool wouldAccept(const LocalListeners &facts, const Endpoint::Host &host, int port) {
  using Kind = Endpoint::Host::Kind;
  if (port < 1 || port > 65535 || host.kind == Kind::name)
    return false;
  const Address any{};
  if (host.kind == Kind::ipv6) {
    if (host.address == Endpoint::Host::loopbackIPv6().address && !facts.hasIPv6Loopback)
      return false;
    return std::ranges::any_of(facts.listeners, [&](const TcpListener &listener) {
      return listener.port == port && listener.family == AddressFamily::ipv6 &&
             (listener.address == host.address || listener.address == any);
    });
  }
  Address mapped = mappedAny;
  std::copy_n(host.address.begin(), 4, mapped.begin() + 12);
  return std::ranges::any_of(facts.listeners, [&](const TcpListener &listener) {
    if (listener.port != port)
      return false;
    if (listener.family == AddressFamily::ipv4)
      return sameIPv4(listener.address, host.address) || sameIPv4(listener.address, any);
    return !listener.v6only &&
           (listener.address == any || listener.address == mapped || listener.address == mappedAny);
  });
}

std::expected<LocalListeners, std::error_code> readLocalListeners(int port) {
  if (port < 1 || port > 65535)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const Descriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0)
    return std::unexpected(lastError());
  // The kernel answers at once; the bound only keeps a stalled answer from holding the thread.
  const timeval wait{answerWaitSeconds, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return std::unexpected(lastError());
  LocalListeners facts;
  std::uint32_t sequence = 0;
  for (int family : {AF_INET, AF_INET6})
    if (auto error = dumpFamily(fd.get(), family, ++sequence, static_cast<std::uint16_t>(port),
                                facts.listeners))
      return std::unexpected(error);
  facts.hasIPv6Loopback = hasIPv6LoopbackHere();
  return facts;
}

void acceptsWithoutConnecting(ProbePool &pool, const Endpoint::Host &host, int port, double timeout,
                              std::function<void(bool)> completion, ListenerReader read) {
  asio::post(pool.makeStrand(),
             [&pool, host, port, timeout, read, completion = std::move(completion)]() mutable {
               // Only a listener seen spares the visit. No listener is no answer: a NAT rule
               // (a published container port, a firewall's forward) takes connections on a port
               // that has none here, so a service behind one is visited by every check, as any
               // was before. A name and a list that cannot be read leave it to a connection too.
               if (host.kind != Endpoint::Host::Kind::name) {
                 if (const auto facts = read(port); facts && wouldAccept(*facts, host, port)) {
                   completion(true);
                   return;
                 }
               }
               accepts(pool, host, port, timeout, std::move(completion));
             });
}

} // namespace corvane
