/*
 * Exercises the TCP Listener end to end over loopback, on real sockets and SerialQueues. Each test
 * creates a listener from Parameters and installs its handlers before start(). It then waits for
 * the ready report and only after that reads the port. The helpers bound every wait by
 * `eventually`, capture the first state a listener reports, and connect clients that must read the
 * two-byte "hi" each server handler sends. RecordingDnsSd stands in for service discovery and
 * counts publication handles that are still alive.
 */
#include "brimvale/platform/Connection.h"
#include "brimvale/platform/DnsSd.h"
#include "brimvale/platform/Listener.h"
#include "brimvale/platform/SerialQueue.h"
#include "tests/support/LoopbackPorts.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::eventually;

template <typename T> T await(std::future<T> &future) {
  // Bounded wait so a listener that never reports fails the test instead of hanging it; get() also
  // rethrows anything stored in the promise.
  if (future.wait_for(eventually) != std::future_status::ready)
    throw std::runtime_error("timed out");
  return future.get();
}

// The first terminal or ready state the listener reports.
std::future<Listener::State> firstState(const std::shared_ptr<Listener> &listener) {
  auto promise = std::make_shared<std::promise<Listener::State>>();
  // The handler keeps firing for later states, such as cancelled after ready, and a second
  // set_value would throw, so `once` lets only the first report through.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Every test calls this before start(), so the very first report is the one captured.
  listener->setStateHandler([promise, once](const Listener::State &state) {
    if (!once->exchange(true))
      promise->set_value(state);
  });
  return promise->get_future();
}

// A client of `port` that has read the "hi" each test's server greets with.
std::shared_ptr<Connection> greetedClient(Endpoint::Host host, std::uint16_t port,
                                          const std::shared_ptr<SerialQueue> &queue) {
  auto client = Connection::create(Endpoint::hostPort(std::move(host), port), Parameters::tcp());
  client->start(queue);
  auto greeting = std::make_shared<std::promise<std::string>>();
  auto future = greeting->get_future();
  // Both size arguments are 2, the length of "hi"; the promise is fulfilled from that delivery.
  client->receive(2, 2, [greeting](Bytes data, bool, auto) { greeting->set_value(textOf(data)); });
  // EXPECT rather than ASSERT because the function returns a value; await throws if the greeting
  // never comes.
  EXPECT_EQ(await(future), "hi");
  return client;
}

Parameters boundTo(Endpoint::Host host, std::uint16_t port) {
  auto parameters = Parameters::tcp();
  // Port 0 lets the system choose a free port, which port() reports once the listener is ready.
  parameters.requiredLocalEndpoint = Endpoint::hostPort(std::move(host), port);
  return parameters;
}

TEST(ListenerTest, BusyPortIsReportedAsAddressInUse) {
  auto queue = SerialQueue::create("test.listener");
  // create() can come back empty (see RefusesParametersThatCannotWork); here it is dereferenced
  // because these parameters are accepted.
  auto first = *Listener::create(boundTo(Endpoint::Host::loopbackIPv4(), 0), std::nullopt);
  auto firstReady = firstState(first);
  first->start(queue);
  ASSERT_EQ(await(firstReady).kind, Listener::State::Kind::ready);
  auto port = *first->port();

  // Same loopback address and port while `first` is still listening, so binding must fail.
  auto second = *Listener::create(boundTo(Endpoint::Host::loopbackIPv4(), port), std::nullopt);
  auto secondState = firstState(second);
  second->start(queue);
  auto state = await(secondState);
  EXPECT_EQ(state.kind, Listener::State::Kind::failed);
  ASSERT_TRUE(state.error);
  EXPECT_TRUE(state.error->isPosix(EADDRINUSE));
  EXPECT_EQ(state.error->localizedDescription(), "Address already in use");

  // The every-address listener collides with the loopback one as well.
  auto third = *Listener::create(Parameters::tcp(), port);
  auto thirdState = firstState(third);
  third->start(queue);
  auto anyState = await(thirdState);
  EXPECT_EQ(anyState.kind, Listener::State::Kind::failed);
  EXPECT_TRUE(anyState.error && anyState.error->isPosix(EADDRINUSE));
  // Only `first` is cancelled here; `second` and `third` both ended in the failed state.
  first->cancel();
}

TEST(ListenerTest, RefusesParametersThatCannotWork) {
  auto parameters = Parameters::tcp();
  // create() rejects both a named local host and TLS parameters by returning an empty result, so
  // nothing is started.
  parameters.requiredLocalEndpoint = Endpoint::hostPort(Endpoint::Host::named("localhost"), 0);
  EXPECT_FALSE(Listener::create(parameters, std::nullopt));
  auto tls = Parameters::tcp();
  tls.tls = Parameters::Tls{};
  EXPECT_FALSE(Listener::create(tls, std::nullopt));
}

TEST(ListenerTest, EveryAddressListenerAcceptsIPv4AndIPv6OnOtherQueues) {
  // IPv4 is always tested and IPv6 only where a loopback for it exists; hosts.size() is the number
  // of accepts that fulfil `all`.
  std::vector hosts{Endpoint::Host::loopbackIPv4()};
  if (testing::hasIPv6LoopbackFor("the IPv6 client"))
    hosts.push_back(Endpoint::Host::loopbackIPv6());
  auto listenerQueue = SerialQueue::create("test.listener");
  auto connectionQueue = SerialQueue::create("test.server");
  auto listener = *Listener::create(Parameters::tcp(), std::nullopt);
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> accepted;
  auto all = std::make_shared<std::promise<void>>();
  // Runs on listenerQueue while the connections run on connectionQueue; the mutex guards
  // `accepted`, which the test thread reads later, and `all` is captured by value so the promise
  // outlives this scope.
  listener->setNewConnectionHandler([&, all](std::shared_ptr<Connection> connection) {
    EXPECT_EQ(connection->state().kind, Connection::State::Kind::setup);
    connection->start(connectionQueue);
    connection->send(bytesOf("hi"));
    std::lock_guard lock(mutex);
    accepted.push_back(connection);
    if (accepted.size() == hosts.size())
      all->set_value();
  });
  auto ready = firstState(listener);
  listener->start(listenerQueue);
  ASSERT_EQ(await(ready).kind, Listener::State::Kind::ready);

  auto clientQueue = SerialQueue::create("test.client");
  std::vector<std::shared_ptr<Connection>> clients;
  for (const auto &host : hosts)
    clients.push_back(greetedClient(host, *listener->port(), clientQueue));
  auto each = all->get_future();
  await(each);
  std::lock_guard lock(mutex);
  bool sawIPv4 = false;
  for (auto &connection : accepted) {
    auto remote = connection->remoteEndpoint();
    ASSERT_TRUE(remote);
    // An IPv4 client of the dual-stack socket is seen as IPv4, not as a mapped IPv6 address.
    if (remote->asHostPort()->host == Endpoint::Host::loopbackIPv4())
      sawIPv4 = true;
    connection->cancel();
  }
  EXPECT_TRUE(sawIPv4);
  for (auto &client : clients)
    client->cancel();
  listener->cancel();
}

// publish() records the name and port and returns a handle that bumps `live` for as long as it
// exists. `live` is 1 while the service is published and 0 once the listener drops the handle.
// browse() and resolve() only fail, because these tests never use them.
struct RecordingDnsSd : DnsSd {
  struct Publication : Handle {
    explicit Publication(std::atomic<int> &live) : live(live) { ++live; }
    ~Publication() override { --live; }
    std::atomic<int> &live;
  };
  std::unique_ptr<Handle> publish(const DnsSdService &service, std::uint16_t port) override {
    publishedName = service.name;
    publishedPort = port;
    return std::make_unique<Publication>(live);
  }
  std::unique_ptr<Handle> browse(const std::string &, std::shared_ptr<SerialQueue>,
                                 std::function<void(std::vector<BrowseResult>)>,
                                 std::function<void(NetworkError)>) override {
    return nullptr;
  }
  void resolve(const Endpoint::Service &,
               std::function<void(std::expected<std::vector<Endpoint::HostPort>, NetworkError>)>
                   completion) override {
    completion(std::unexpected(NetworkError::dns(0)));
  }
  std::atomic<int> live = 0;
  std::string publishedName;
  std::uint16_t publishedPort = 0;
};

TEST(ListenerTest, PublishesTheServiceWhileReadyAndWithdrawsItOnCancel) {
  auto queue = SerialQueue::create("test.listener");
  auto dnsSd = std::make_shared<RecordingDnsSd>();
  auto listener = *Listener::create(boundTo(Endpoint::Host::loopbackIPv4(), 0), std::nullopt);
  listener->setService(DnsSdService{"Desk", "_corvane._tcp", "", {{"v", "2"}}}, dnsSd);
  auto ready = firstState(listener);
  listener->start(queue);
  ASSERT_EQ(await(ready).kind, Listener::State::Kind::ready);
  // Publishing may be queued after the ready report, so an empty sync drains the queue before the
  // checks.
  queue->sync([] {});
  EXPECT_EQ(dnsSd->live, 1);
  EXPECT_EQ(dnsSd->publishedName, "Desk");
  EXPECT_EQ(dnsSd->publishedPort, *listener->port());

  std::atomic<int> cancelled = 0;
  // A fresh handler that counts only cancelled reports.
  listener->setStateHandler([&](const Listener::State &state) {
    if (state.kind == Listener::State::Kind::cancelled)
      ++cancelled;
  });
  listener->cancel();
  // A repeated cancel must not report again: `cancelled` has to stay at 1.
  listener->cancel();
  queue->sync([] {});
  EXPECT_EQ(dnsSd->live, 0);
  EXPECT_EQ(cancelled, 1);
}

// An owner that cancels on the queue and lets go may be gone when the next handler would run:
// a connection accepted meanwhile must not reach it. The client connects while the queue is
// busy, so that its acceptance is queued when cancel() runs. Its socket closes there and then,
// and so is reported closed, as is one of a listener cancelled before it bound.
TEST(ListenerTest, CancelOnTheQueueTakesEffectBeforeItReturns) {
  auto queue = SerialQueue::create("test.listener");
  auto listener = *Listener::create(boundTo(Endpoint::Host::loopbackIPv4(), 0), std::nullopt);
  std::atomic<int> closings = 0;
  const auto closing = [&closings] { ++closings; };
  listener->whenClosed(closing);
  std::atomic<int> handed = 0;
  listener->setNewConnectionHandler([&handed](std::shared_ptr<Connection> connection) {
    ++handed;
    connection->cancel();
  });
  auto ready = firstState(listener);
  listener->start(queue);
  ASSERT_EQ(await(ready).kind, Listener::State::Kind::ready);

  std::promise<void> release;
  std::promise<void> busy;
  // Blocks the listener queue until released, so the acceptance of the client below can only queue
  // up behind it.
  queue->post([&] {
    busy.set_value();
    release.get_future().wait();
  });
  // Connect only once the queue is really blocked.
  busy.get_future().wait();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*listener->port());
  // The kernel completes the handshake from its backlog even though the listener's queue is stuck.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  std::promise<void> cancelled;
  queue->post([&] {
    listener->cancel();
    EXPECT_EQ(listener->state().kind, Listener::State::Kind::cancelled);
    // Exactly one close report, for the listener's own socket, and it is delivered before cancel()
    // returns.
    EXPECT_EQ(closings, 1) << "its socket closed unreported";
    // Started and cancelled in one turn, or never started: nothing is bound, ever.
    auto unbound = *Listener::create(boundTo(Endpoint::Host::loopbackIPv4(), 0), std::nullopt);
    unbound->whenClosed(closing);
    // start() and cancel() run in the same turn, since this block occupies the queue, so start's
    // queued work never gets to bind.
    unbound->start(queue);
    unbound->cancel();
    auto unstarted = *Listener::create(boundTo(Endpoint::Host::loopbackIPv4(), 0), std::nullopt);
    unstarted->whenClosed(closing);
    unstarted->cancel();
    // Each of the three listeners is reported closed once: 1 from before, plus `unbound` and
    // `unstarted`.
    EXPECT_EQ(closings, 3) << "a listener cancelled before it bound is never reported closed";
    cancelled.set_value();
  });
  // Releases the blocker; the cancel block then runs next on the queue.
  release.set_value();
  cancelled.get_future().wait();
  // Whatever was queued behind the cancel has run by now.
  queue->sync([] {});
  // A second drain catches anything posted by tasks that ran during the first.
  queue->sync([] {});
  // `handed` must be 0: the queued acceptance was dropped instead of being passed on.
  EXPECT_EQ(handed, 0) << "a connection reached the handler after cancel() returned";
  ::close(client);
}

// Spread accepts: each connection reaches the handler on the queue that accepted it, the queues
// taking turns; once cancelled, the socket that moved between them is closed wherever it is, even
// on its way to the next queue, and reported closed to a callback that asks the listener about
// itself.
TEST(ListenerTest, SpreadAcceptsHandEachConnectionOverOnTheQueueThatAcceptedIt) {
  auto listenerQueue = SerialQueue::create("test.listener");
  std::vector<std::shared_ptr<SerialQueue>> homes{SerialQueue::create("test.home.1"),
                                                  SerialQueue::create("test.home.2")};
  // A quiet port: once it is closed, no other program's listener may answer there.
  auto listener = *Listener::create(
      boundTo(Endpoint::Host::loopbackIPv4(), testing::quietLoopbackPort()), std::nullopt);
  std::atomic<std::size_t> turn = 0;
  // turn 0, 1, 2, 3, 4 modulo 2 gives home.1, home.2, home.1, home.2, home.1, the order expected
  // below.
  listener->setAcceptQueues([&] { return homes[turn++ % homes.size()]; });
  std::mutex mutex;
  std::vector<std::string> acceptedOn;
  std::vector<std::shared_ptr<Connection>> accepted;
  listener->setNewConnectionHandler([&](std::shared_ptr<Connection> connection) {
    // The handler runs on the accepting home queue, so current() names it; "none" would mean it
    // ran outside any queue.
    auto current = SerialQueue::current();
    connection->start(current);
    connection->send(bytesOf("hi"));
    std::lock_guard lock(mutex);
    acceptedOn.push_back(current ? current->label() : "none");
    accepted.push_back(connection);
  });
  auto ready = firstState(listener);
  listener->start(listenerQueue);
  ASSERT_EQ(await(ready).kind, Listener::State::Kind::ready);

  auto clientQueue = SerialQueue::create("test.client");
  // The fifth is accepted while the next queue is busy: the socket waits on its way there.
  std::promise<void> release;
  for (int i = 0; i < 5; ++i) {
    if (i == 4)
      homes[1]->post([busy = release.get_future().share()] { busy.wait(); });
    // Each client is cancelled as soon as its greeting arrives, keeping the accepts strictly in
    // order.
    greetedClient(Endpoint::Host::loopbackIPv4(), *listener->port(), clientQueue)->cancel();
  }
  // The fifth handler pushes to `acceptedOn` after sending "hi", so homes[0] is drained before the
  // vector is read.
  homes[0]->sync([] {});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(acceptedOn, (std::vector<std::string>{"test.home.1", "test.home.2", "test.home.1",
                                                    "test.home.2", "test.home.1"}));
    for (auto &connection : accepted)
      connection->cancel();
  }

  // Read the port before cancel, for the refusal probe at the end.
  const auto port = *listener->port();
  std::atomic<bool> closed = false;
  // The callback asks the listener about itself and expects cancelled by the time it runs.
  listener->whenClosed([&] {
    EXPECT_EQ(listener->state().kind, Listener::State::Kind::cancelled);
    closed = true;
  });
  // cancel() runs on the listener's own queue, and the test waits until it returns.
  listenerQueue->sync([&] { listener->cancel(); });
  release.set_value();
  // Unblocking and draining homes[1] lets the socket that waited there be closed and reported.
  homes[1]->sync([] {});
  EXPECT_TRUE(closed) << "the socket on its way between queues closed unreported";
  // Polls until a connect to the old port is refused; the quiet port means no other listener can
  // answer there once this socket is closed.
  EXPECT_TRUE(corvane::testing::waitUntil([&] {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool refused =
        ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    ::close(client);
    return refused;
  })) << "the listening socket stayed open after cancel()";
}

} // namespace
} // namespace corvane
