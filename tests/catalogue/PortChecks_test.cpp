#include "brimvale/catalogue/ListeningSockets.h"
#include "brimvale/catalogue/PortChecks.h"
#include "tests/catalogue/ServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Subprocess.h"

#include <arpa/inet.h>
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {

template <typename T, typename Start> T await(Start start) {
  std::promise<T> promise;
  auto future = promise.get_future();
  start([&promise](T value) { promise.set_value(std::move(value)); });
  return future.get();
}

// A listening socket on one loopback address, on a quiet port that the other address has free
// too: what answers there, on either address, is this socket or nothing.
class LoopbackListener {
public:
  explicit LoopbackListener(AddressFamily family, bool listen = true)
      : fd_(::socket(family == AddressFamily::ipv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC,
                     0)),
        port_(testing::bindQuietLoopbackPort(fd_)) {
    if (listen)
      ::listen(fd_, 64);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// A port whose only socket is a closed connection of a listener that set SO_REUSEADDR, as this
// app's listeners do: the connection lingers in the system after both ends closed. A quiet port,
// which no other program takes once it is given back.
int closingPort() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(testing::bindQuietLoopbackPort(listener));
  ::listen(listener, 1);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
  int accepted = ::accept(listener, nullptr, nullptr);
  // The listener's side closes first, so the lingering end is the one on its port.
  ::close(accepted);
  ::close(client);
  ::close(listener);
  return ntohs(address.sin_port);
}

TEST(PortChecks, BindAndListeningChecks) {
  LoopbackListener held(AddressFamily::ipv4);
  EXPECT_EQ(canBindLoopbackPort(AddressFamily::ipv4, held.port()), BindResult::inUse);
  EXPECT_TRUE(isPortListening(AddressFamily::ipv4, held.port()));
  EXPECT_FALSE(isPortListening(AddressFamily::ipv6, held.port()));

  int free = testing::freeLoopbackPort();
  EXPECT_EQ(canBindLoopbackPort(AddressFamily::ipv4, free), BindResult::free);
  EXPECT_EQ(canBindLoopbackPort(AddressFamily::ipv4, free), BindResult::free)
      << "the check leaves the port free again";
  EXPECT_FALSE(isPortListening(AddressFamily::ipv4, free));

  // Bound but not listening: taken, yet nothing answers there.
  if (testing::hasIPv6LoopbackFor("the port bound on ::1")) {
    LoopbackListener bound(AddressFamily::ipv6, false);
    EXPECT_EQ(canBindLoopbackPort(AddressFamily::ipv6, bound.port()), BindResult::inUse);
    EXPECT_FALSE(isPortListening(AddressFamily::ipv6, bound.port()));
  }
  EXPECT_EQ(canBindLoopbackPort(AddressFamily::ipv4, closingPort()), BindResult::free)
      << "a closed connection lingering on the port keeps no listener out";

  for (int port : {-1, 65536})
    EXPECT_EQ(canBindLoopbackPort(AddressFamily::ipv4, port), BindResult::otherError) << port;
  EXPECT_FALSE(isPortListening(AddressFamily::ipv4, 70000));
}

TEST(PortChecks, AcceptsAndProbes) {
  ProbePool pool;
  LoopbackListener v4(AddressFamily::ipv4);
  auto accepts = [&](const Endpoint::Host &host, int port, double timeout = 1.0) {
    return await<bool>([&](auto done) { corvane::accepts(pool, host, port, timeout, done); });
  };
  EXPECT_TRUE(accepts(Endpoint::Host::loopbackIPv4(), v4.port()));
  EXPECT_FALSE(accepts(Endpoint::Host::loopbackIPv4(), testing::freeLoopbackPort()));
  EXPECT_TRUE(accepts(Endpoint::Host::named("localhost"), v4.port()));
  // Ports out of range answer false at once rather than being clamped to 65535: far before
  // the time-out, with room for a loaded machine.
  for (int port : {0, -5, 65536, 100000}) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(accepts(Endpoint::Host::loopbackIPv4(), port, 60.0)) << port;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }

  auto checkPort = [&](int port) {
    return await<bool>([&](auto done) { checkPortAccepts(pool, port, 5.0, done); });
  };
  if (testing::hasIPv6LoopbackFor("the server on ::1 alone")) {
    LoopbackListener v6only(AddressFamily::ipv6);
    EXPECT_TRUE(checkPort(v6only.port())) << "a server bound only to ::1 answers after IPv4 fails";
  }
  EXPECT_FALSE(checkPort(testing::freeLoopbackPort()));

  // Connection and time-out racing: every probe still answers exactly once.
  constexpr int probes = 64;
  std::array<std::atomic<int>, probes> calls{};
  {
    ProbePool local(4);
    for (int i = 0; i < probes; ++i)
      probeConnection(local, Endpoint::Host::loopbackIPv4(), static_cast<std::uint16_t>(v4.port()),
                      i % 2 ? 0.0 : 0.001, [&calls, i](bool) { ++calls[i]; });
  }
  for (int i = 0; i < probes; ++i)
    EXPECT_EQ(calls[i], 1) << i;
}

// A listener on `address` on a port the system picks, where no test counts on a refusal, so no
// other test's connection lands there. The port is held, bound but not listening, on each address
// of `hold` this machine has: what answers there is this listener or nothing.
struct HeldListener {
  asio::io_context context;
  asio::ip::tcp::acceptor listener{context};
  std::vector<asio::ip::tcp::acceptor> held;

  static std::unique_ptr<HeldListener> on(const std::string &address, std::optional<bool> v6only,
                                          const std::vector<std::string> &hold) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto made = std::make_unique<HeldListener>();
      const asio::ip::tcp::endpoint at(asio::ip::make_address(address), 0);
      made->listener.open(at.protocol());
      if (v6only)
        made->listener.set_option(asio::ip::v6_only(*v6only));
      made->listener.bind(at);
      made->listener.listen();
      made->listener.non_blocking(true);
      std::error_code error;
      for (const auto &other : hold) {
        const asio::ip::tcp::endpoint there(asio::ip::make_address(other), made->port());
        auto &socket = made->held.emplace_back(made->context);
        socket.open(there.protocol(), error);
        if (!error)
          socket.bind(there, error);
        // Where this machine has no such address, nothing answers there either.
        if (error.value() == EADDRNOTAVAIL || error.value() == EAFNOSUPPORT)
          error.clear();
        if (error)
          break;
      }
      if (!error)
        return made;
    }
    return nullptr;
  }
  std::uint16_t port() const { return listener.local_endpoint().port(); }
  bool reached() {
    std::error_code error;
    listener.accept(error);
    return error != asio::error::would_block;
  }
};

// The periodic running check answers as a connection would, and no connection reaches a listener.
TEST(PortChecks, RunningCheckReadsTheListenersAndConnectsToNone) {
  ProbePool pool;
  const auto v4 = Endpoint::Host::loopbackIPv4(), v6 = Endpoint::Host::loopbackIPv6();
  auto runs = [&](const Endpoint::Host &host, int port) {
    return await<bool>([&](auto done) { acceptsWithoutConnecting(pool, host, port, 5.0, done); });
  };
  struct Case {
    std::string address;
    std::optional<bool> v6only;
    std::vector<std::string> hold;
    bool on4, on6;
  };
  std::vector<Case> cases{{"127.0.0.1", {}, {"::1"}, true, false},
                          {"0.0.0.0", {}, {"::1"}, true, false},
                          {"127.0.0.2", {}, {"127.0.0.1", "::1"}, false, false}};
  if (testing::hasIPv6LoopbackFor("the listeners on ::1 and ::"))
    cases.insert(cases.end(), {{"::1", {}, {"127.0.0.1"}, false, true},
                               {"::", false, {}, true, true},
                               {"::", true, {"127.0.0.1"}, false, true},
                               {"::ffff:127.0.0.1", false, {"::1"}, true, false}});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address + (c.v6only ? *c.v6only ? " IPv6-only" : " dual-stack" : ""));
    auto listener = HeldListener::on(c.address, c.v6only, c.hold);
    ASSERT_TRUE(listener);
    const int port = listener->port();
    EXPECT_EQ(runs(v4, port), c.on4);
    EXPECT_EQ(runs(v6, port), c.on6);
    EXPECT_FALSE(listener->reached()) << "the check connected";
    listener->listener.close();
    EXPECT_FALSE(runs(c.on4 ? v4 : v6, port)) << "stopped";
  }
  // Where ::1 is missing, a listener on `::` is reached over IPv4 alone, as a connection finds.
  const LocalListeners without{{{AddressFamily::ipv6, {}, 5432, false}}, false};
  EXPECT_TRUE(wouldAccept(without, v4, 5432));
  EXPECT_FALSE(wouldAccept(without, v6, 5432));

  // A list that shows no listener, or cannot be read, leaves the answer to a connection.
  using Reading = std::expected<LocalListeners, std::error_code>;
  const ListenerReader readers[] = {
      [](int) -> Reading { return LocalListeners{}; },
      [](int) -> Reading { return std::unexpected(std::make_error_code(std::errc::io_error)); }};
  auto listener = HeldListener::on("127.0.0.1", {}, {"::1"});
  ASSERT_TRUE(listener);
  for (const auto read : readers) {
    SCOPED_TRACE(read == readers[0] ? "no listener in the list" : "the list unreadable");
    EXPECT_TRUE(await<bool>(
        [&](auto done) { acceptsWithoutConnecting(pool, v4, listener->port(), 5.0, done, read); }));
    EXPECT_TRUE(listener->reached()) << "the check made no connection";
  }
}

// A port with no listener of its own that a NAT rule forwards to one, as published container
// ports and a firewall's port forwards are: a connection there is taken, so it runs. A port that
// nothing listens on, where a connect can only meet itself, does not.
TEST(PortChecks, RunningCheckConnectsWhereANatRuleForwardsThePort) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to make a network namespace with a NAT rule";
  enum Outcome { asExpected, noNamespace, noRule, forwardNotRunning, selfMetRunning };
  // In a child, so that the namespace is the probe pool's threads' too and goes with the child.
  const int outcome = testing::runInChild([] {
    auto sh = [](const std::string &command) {
      return testing::runProgram({"/bin/sh", "-c", command}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"})
                 .exitCode == 0;
    };
    if (::unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up"))
      return int(noNamespace);
    auto target = HeldListener::on("127.0.0.1", {}, {});
    // The namespace is this child's alone: no other program takes these ports.
    const int forwarded = 20002, alone = 40000;
    if (!target || !sh("iptables -w -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport " +
                       std::to_string(forwarded) + " -j REDIRECT --to-ports " +
                       std::to_string(target->port())))
      return int(noRule);
    ProbePool pool;
    const auto runs = [&](int port) {
      return await<bool>([&](auto done) {
        acceptsWithoutConnecting(pool, Endpoint::Host::loopbackIPv4(), port, 5.0, done);
      });
    };
    if (!runs(forwarded) || !target->reached())
      return int(forwardNotRunning);
    // A connect given the forwarded port as its own sees that port on both ends, as one that met
    // itself does: another port tells them apart.
    const auto localPorts = [&](int first, int last) {
      return sh("sysctl -qw net.ipv4.ip_local_port_range='" + std::to_string(first) + " " +
                std::to_string(last) + "'");
    };
    if (!localPorts(forwarded, forwarded + 1))
      return int(noRule);
    if (!runs(forwarded))
      return int(forwardNotRunning);
    // Every local port a connect may take is the one it connects to.
    if (!localPorts(alone, alone))
      return int(noRule);
    if (runs(alone))
      return int(selfMetRunning);
    return int(asExpected);
  });
  if (outcome == noNamespace || outcome == noRule)
    GTEST_SKIP() << "no namespace with a NAT rule could be made (iptables is in scripts/setup.sh)";
  EXPECT_NE(outcome, forwardNotRunning) << "the forwarded port is not running";
  EXPECT_NE(outcome, selfMetRunning) << "a port nobody listens on runs";
}

TEST(PortChecks, ScanFindsListenersWithBoundedAttempts) {
  ProbePool pool(4);
  LoopbackListener a(AddressFamily::ipv4);
  std::optional<LoopbackListener> b;
  std::vector<int> ports{a.port()};
  if (testing::hasIPv6LoopbackFor("the listener on ::1")) {
    b.emplace(AddressFamily::ipv6);
    ports.push_back(b->port());
  }
  // Held, bound but not listening: they refuse, and no other test's listener lands there.
  std::vector<std::unique_ptr<LoopbackListener>> closed;
  for (int i = 0; i < 70; ++i)
    ports.push_back(
        closed.emplace_back(std::make_unique<LoopbackListener>(AddressFamily::ipv4, false))
            ->port());
  auto found = await<std::map<int, Endpoint::Host>>(
      [&](auto done) { scanListeningPorts(pool, ports, 5.0, done); });
  ASSERT_EQ(found.size(), b ? 2u : 1u);
  EXPECT_EQ(found.at(a.port()), Endpoint::Host::loopbackIPv4());
  if (b) {
    EXPECT_EQ(found.at(b->port()), Endpoint::Host::loopbackIPv6());
  }

  using Found = std::map<int, Endpoint::Host>;
  auto none = await<Found>([&](auto done) { scanListeningPorts(pool, {}, 0.4, done); });
  EXPECT_TRUE(none.empty());
}

TEST(PortChecks, ScanSeesRealServers) {
  auto redis = testing::ServerFixture::start(testing::ServerFixture::Server::redis);
  ASSERT_TRUE(redis) << redis.error();
  ProbePool pool;
  auto found = await<std::map<int, Endpoint::Host>>([&](auto done) {
    scanListeningPorts(pool, {(*redis)->port(), testing::freeLoopbackPort()}, 5.0, done);
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, (*redis)->port());
}

TEST(PortChecks, PortChoice) {
  PortChoiceKey mine{"a1", "Postgres"};
  PortChoiceKey other{"b2", "Postgres"};
  std::map<PortChoiceKey, int> assigned{{mine, 6000}, {other, 6001}};
  std::set<int> reserved{6000, 46310};
  auto freeAll = [](int) { return true; };
  auto freeNone = [](int) { return false; };
  EXPECT_EQ(checkPortChoice(1023, mine, assigned, reserved, freeAll),
            PortChoiceProblem::outOfRange());
  EXPECT_EQ(checkPortChoice(65536, mine, assigned, reserved, freeAll),
            PortChoiceProblem::outOfRange());
  EXPECT_EQ(checkPortChoice(6000, mine, assigned, reserved, freeNone), std::nullopt)
      << "keeping the port the service already has is fine even when reserved";
  EXPECT_EQ(checkPortChoice(46310, mine, assigned, reserved, freeAll),
            PortChoiceProblem::usedHere(46310));
  EXPECT_EQ(checkPortChoice(6001, mine, assigned, reserved, freeAll),
            PortChoiceProblem::usedHere(6001));
  EXPECT_EQ(checkPortChoice(7000, mine, assigned, reserved, freeNone),
            PortChoiceProblem::usedElsewhere(7000));
  EXPECT_EQ(checkPortChoice(7000, mine, assigned, reserved, freeAll), std::nullopt);

  EXPECT_EQ(portProblemText(8080, PortChoiceProblem::usedHere(8080)),
            "Corvane already uses port 8080.");
  EXPECT_EQ(portProblemText(8080, PortChoiceProblem::usedElsewhere(8080)),
            "Another app is using port 8080 on this Mac.");
  EXPECT_EQ(portProblemText(8080, PortChoiceProblem::outOfRange()),
            "Pick a port from 1024 to 65535.");
}

TEST(PortChecks, CandidatesAndFoundPorts) {
  const auto &ports = candidatePorts();
  EXPECT_EQ(ports.front(), 1313);
  EXPECT_EQ(ports.back(), 27017);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
  auto has = [&](int port) { return std::binary_search(ports.begin(), ports.end(), port); };
  for (int port : {3005, 4010, 5175, 8085, 5432, 19006})
    EXPECT_TRUE(has(port)) << port;
  for (int port : {3011, 5181, 15672})
    EXPECT_FALSE(has(port)) << port;

  EXPECT_EQ(ListeningPort::displayTitle(5432, std::nullopt), "Port 5432");
  EXPECT_EQ(ListeningPort::displayTitle(5432, "Postgres 16.4"), "Port 5432 \u00B7 Postgres 16.4");
  auto web = ListeningPort::makeCandidate(3000, "HTTP \u00B7 nginx 1.25");
  EXPECT_EQ(web, (ShareCandidate{"port 3000", 3000, ExposedService::ServiceCategory::web}));
  EXPECT_EQ(ListeningPort::makeCandidate(3000, "http server").category,
            ExposedService::ServiceCategory::custom);
  EXPECT_EQ(ListeningPort::makeCandidate(3000, std::nullopt).category,
            ExposedService::ServiceCategory::custom);
}

} // namespace
} // namespace corvane
