#include "brimvale/platform/Connection.h"

#include "brimvale/platform/ConnectionClose.h"
#include "brimvale/platform/ConnectionImpl.h"
#include "brimvale/platform/DnsSd.h"
#include "brimvale/platform/Logger.h"
#include "brimvale/platform/QueueContract.h"
#include "brimvale/platform/SerialQueue.h"
#include "brimvale/platform/SocketAccepted.h"
#include "brimvale/platform/TlsContext.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

namespace {

using tcp = asio::ip::tcp;

// The largest piece taken from the socket at once; larger receives fill over several reads.
constexpr std::size_t readChunk = 65536;

std::optional<tcp::endpoint> socketEndpointOf(const Endpoint::HostPort &hostPort) {
  const auto &host = hostPort.host;
  if (host.kind == Endpoint::Host::Kind::ipv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(host.address.begin(), 4, bytes.begin());
    return tcp::endpoint(asio::ip::address_v4(bytes), hostPort.port);
  }
  if (host.kind == Endpoint::Host::Kind::ipv6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(host.address.begin(), 16, bytes.begin());
    return tcp::endpoint(asio::ip::address_v6(bytes, host.scopeID), hostPort.port);
  }
  return std::nullopt;
}

// Whether the client already spoke on an accepted socket.
bool hasBytesWaiting(int fd) {
  std::uint8_t byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void applyOptions(tcp::socket &socket, const Parameters &parameters) {
  std::error_code ignored;
  if (parameters.noDelay)
    socket.set_option(tcp::no_delay(true), ignored);
  if (parameters.keepAlive) {
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    if (parameters.keepAliveIdle > 0) {
      int idle = parameters.keepAliveIdle;
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    }
  }
}

} // namespace

NetworkError errorOf(const std::error_code &error) {
  if (error.category() == asio::error::get_netdb_category() ||
      error.category() == asio::error::get_addrinfo_category())
    return NetworkError::dns(error.value(), error.message());
  if (error.category() == asio::error::get_ssl_category() ||
      error.category() == asio::ssl::error::get_stream_category())
    return tlsErrorFromLibrary(error);
  if (error.category() == asio::error::get_misc_category())
    return NetworkError::posix(error == asio::error::eof ? ECONNRESET : EIO);
  return NetworkError::posix(error.value());
}

Endpoint endpointOf(const tcp::endpoint &endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return Endpoint::hostPort(Endpoint::Host::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}),
                              endpoint.port());
  }
  auto v6 = address.to_v6();
  auto bytes = v6.to_bytes();
  std::array<std::uint8_t, 16> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return Endpoint::hostPort(Endpoint::Host::ipv6(raw, static_cast<std::uint32_t>(v6.scope_id())),
                            endpoint.port());
}

// Runs `work` on the queue while the connection lives; before start() it waits for it. On
// the queue itself, with nothing earlier still waiting, it runs at once unless `posted`.
void Connection::Impl::onQueue(std::function<void(Impl &)> work, bool posted) {
  std::shared_ptr<SerialQueue> target;
  {
    std::lock_guard lock(mutex);
    target = queue;
  }
  if (!posted && target && target->isCurrent() && outstanding.load() == 0) {
    // Held for the duration: a completion may drop the caller's last reference.
    if (auto self = weakSelf.lock())
      work(*self->impl_);
    return;
  }
  auto task = arrival(std::move(work));
  {
    std::lock_guard lock(mutex);
    outstanding.fetch_add(1);
    if (!queue) {
      deferred.push_back(std::move(task));
      return;
    }
    target = queue;
  }
  target->post(std::move(task));
}

// A posted operation. One that was posted to the queue the connection has since left is
// passed on to its new queue, behind what was passed on before it, and stays counted as
// outstanding until it runs there.
std::function<void()> Connection::Impl::arrival(std::function<void(Impl &)> work) {
  return [weak = weakSelf, work = std::move(work)]() mutable {
    auto self = weak.lock();
    if (!self)
      return;
    auto &impl = *self->impl_;
    std::shared_ptr<SerialQueue> current;
    {
      std::lock_guard lock(impl.mutex);
      current = impl.queue;
    }
    if (current && !current->isCurrent()) {
      current->post(impl.arrival(std::move(work)));
      return;
    }
    impl.outstanding.fetch_sub(1);
    work(impl);
  };
}

void Connection::Impl::report(State::Kind kind, std::optional<NetworkError> error) {
  StateHandler handler;
  State copy;
  {
    std::lock_guard lock(mutex);
    state = State{kind, std::move(error)};
    copy = state;
    handler = stateHandler;
  }
  if (handler)
    handler(copy);
}

std::shared_ptr<SerialQueue> Connection::Impl::currentQueue() const {
  std::lock_guard lock(mutex);
  return queue;
}

Connection::State::Kind Connection::Impl::currentKind() const {
  std::lock_guard lock(mutex);
  return state.kind;
}

void Connection::Impl::begin() {
  if (phase != Phase::idle)
    return;
  io = std::make_shared<Io>(queue->context());
  if (acceptedFd >= 0) {
    std::error_code error;
    io->socket.assign(acceptedIPv6 ? tcp::v6() : tcp::v4(), acceptedFd, error);
    if (error) {
      ::close(acceptedFd);
      acceptedFd = -1;
      phase = Phase::closed;
      failure = errorOf(error);
      // Receives and sends made before the connection began are waiting for it.
      flushPending(*failure);
      report(State::Kind::failed, *failure);
      return;
    }
    acceptedFd = -1;
    report(State::Kind::preparing);
    connected();
    return;
  }
  phase = Phase::connecting;
  report(State::Kind::preparing);
  if (parameters.connectionTimeout > 0) {
    io->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(parameters.connectionTimeout, 86400.0))));
    io->timer.async_wait([weak = weakSelf, io = io](const std::error_code &error) {
      auto self = weak.lock();
      if (error || !self || self->impl_->phase != Phase::connecting)
        return;
      self->impl_->connectFailed(NetworkError::posix(ETIMEDOUT));
    });
  }
  if (const auto *hostPort = endpoint.asHostPort()) {
    candidates.push_back(*hostPort);
    connectNext();
    return;
  }
  const auto &service = *endpoint.asService();
  if (!service.resolver) {
    connectFailed(NetworkError::dns(EAI_NONAME, "no resolver for the service"));
    return;
  }
  service.resolver->resolve(
      service, [weak = weakSelf, queue = queue](
                   std::expected<std::vector<Endpoint::HostPort>, NetworkError> result) {
        queue->post([weak, result = std::move(result)] {
          auto self = weak.lock();
          if (!self || self->impl_->phase != Phase::connecting)
            return;
          auto &impl = *self->impl_;
          if (!result) {
            impl.connectFailed(result.error());
            return;
          }
          impl.candidates.assign(result->begin(), result->end());
          if (impl.candidates.empty())
            impl.lastConnectError = NetworkError::dns(EAI_NONAME, "the service has no address");
          impl.connectNext();
        });
      });
}

void Connection::Impl::connectFailed(NetworkError error) {
  phase = Phase::waiting;
  candidates.clear();
  io->close();
  report(State::Kind::waiting, std::move(error));
}

void Connection::Impl::connectNext() {
  if (candidates.empty()) {
    connectFailed(lastConnectError.value_or(NetworkError::posix(ECONNREFUSED)));
    return;
  }
  Endpoint::HostPort next = candidates.front();
  candidates.pop_front();
  auto target = socketEndpointOf(next);
  if (!target) {
    io->resolver.async_resolve(
        next.host.name, std::to_string(next.port), tcp::resolver::numeric_service,
        [weak = weakSelf, io = io](const std::error_code &error,
                                   tcp::resolver::results_type results) {
          auto self = weak.lock();
          if (!self || self->impl_->phase != Phase::connecting)
            return;
          auto &impl = *self->impl_;
          if (error) {
            impl.lastConnectError = errorOf(error);
          } else {
            std::vector<Endpoint::HostPort> found;
            for (const auto &entry : results) {
              Endpoint address = endpointOf(entry.endpoint());
              found.push_back(*address.asHostPort());
            }
            impl.candidates.insert(impl.candidates.begin(), found.begin(), found.end());
          }
          impl.connectNext();
        });
    return;
  }
  std::error_code error;
  io->socket.close(error);
  io->socket.open(target->protocol(), error);
  if (error) {
    lastConnectError = errorOf(error);
    connectNext();
    return;
  }
  io->socket.async_connect(*target, [weak = weakSelf, io = io](const std::error_code &error) {
    auto self = weak.lock();
    if (!self || self->impl_->phase != Phase::connecting)
      return;
    auto &impl = *self->impl_;
    if (error) {
      impl.lastConnectError = errorOf(error);
      impl.connectNext();
      return;
    }
    impl.io->timer.cancel();
    impl.connected();
  });
}

void Connection::Impl::connected() {
  applyOptions(io->socket, parameters);
  if (resetUnlessClosed)
    setResetOnClose(io->socket, true);
  std::error_code error;
  io->socket.non_blocking(true, error);
  if (error) {
    fail(errorOf(error));
    return;
  }
  io->batch.fd = io->socket.native_handle();
  bool remoteKnown = false;
  {
    std::lock_guard lock(mutex);
    remoteKnown = remote.has_value(); // an accepted connection was told by the listener
  }
  if (!remoteKnown) {
    auto peer = io->socket.remote_endpoint(error);
    if (!error) {
      std::lock_guard lock(mutex);
      remote = endpointOf(peer);
    }
  }
  bool isServer = serverTls != nullptr;
  if (!isServer && !parameters.tls) {
    becomeReady();
    return;
  }
  if (isServer) {
    io->tlsContext = serverTls;
  } else if (parameters.tls->context) {
    io->tlsContext = parameters.tls->context;
  } else {
    auto made = TlsContext::make(*parameters.tls, TlsContext::Role::client);
    if (!made) {
      fail(made.error());
      return;
    }
    io->tlsContext = *made;
  }
  phase = Phase::handshaking;
  // A server sets up its TLS state only once the client has sent something: a connection
  // that never speaks costs a socket and little else. Usually its hello is already there.
  if (isServer && !hasBytesWaiting(io->batch.fd))
    waitFor(asio::socket_base::wait_read);
  else
    stepHandshake();
}

// Sends a handshake flight still in the batch. False while the socket must drain first, or
// once the connection failed.
bool Connection::Impl::flushHandshake() {
  Step step = writeBatch(io->batch);
  if (step.kind == Step::Kind::done)
    return true;
  if (step.kind == Step::Kind::wantWrite)
    waitFor(asio::socket_base::wait_write);
  else
    fail(step.error.value_or(NetworkError::posix(EPIPE)));
  return false;
}

void Connection::Impl::stepHandshake() {
  if (!io->ssl) {
    io->ssl =
        tlsOnSocket(io->tlsContext->context().native_handle(), io->batch, serverTls != nullptr);
    if (!io->ssl) {
      fail(tlsErrorFromLibrary(std::error_code(EIO, std::generic_category())));
      return;
    }
  }
  // The peer waits for a flight before it answers: one held back by a full socket goes first.
  if (!flushHandshake())
    return;
  // Flights are collected so that each leaves in one write; the last one stays in the batch
  // to leave together with the first records sent once ready.
  io->batch.collecting = true;
  ERR_clear_error();
  Step step = tlsStep(io->ssl.get(), SSL_do_handshake(io->ssl.get()));
  io->batch.collecting = false;
  switch (step.kind) {
  case Step::Kind::wantRead:
  case Step::Kind::wantWrite:
    if (flushHandshake())
      waitFor(step.kind == Step::Kind::wantRead ? asio::socket_base::wait_read
                                                : asio::socket_base::wait_write);
    return;
  case Step::Kind::end:
  case Step::Kind::failed:
    // An alert tells the peer why, when the socket takes it.
    writeBatch(io->batch);
    if (step.kind == Step::Kind::end || step.error == endWithoutCloseNotify())
      fail(NetworkError::tls(SSL_R_UNEXPECTED_EOF_WHILE_READING, "the peer ended the handshake"));
    else
      fail(step.error.value_or(NetworkError::posix(EIO)));
    return;
  case Step::Kind::done: break;
  }
  SSL *ssl = io->ssl.get();
  if (const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl)) {
    std::lock_guard lock(mutex);
    suite = static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(cipher));
  }
  readInBulk(ssl);
  becomeReady();
}

void Connection::Impl::becomeReady() {
  phase = Phase::open;
  report(State::Kind::ready);
  progress();
}

// Waits until the socket can be read or written, then lets whatever waits for it go on.
void Connection::Impl::waitFor(asio::socket_base::wait_type type) {
  bool &waiting = type == asio::socket_base::wait_read ? waitingReadable : waitingWritable;
  if (waiting)
    return;
  waiting = true;
  io->socket.async_wait(type, [weak = weakSelf, io = io, type](const std::error_code &error) {
    auto self = weak.lock();
    if (!self)
      return;
    auto &impl = *self->impl_;
    if (impl.io != io)
      return;
    (type == asio::socket_base::wait_read ? impl.waitingReadable : impl.waitingWritable) = false;
    if (error == asio::error::operation_aborted)
      return;
    if (error) {
      impl.fail(errorOf(error));
      return;
    }
    if (type == asio::socket_base::wait_read)
      io->batch.drained = false;
    impl.progress();
  });
}

void Connection::Impl::progress() {
  if (phase == Phase::handshaking) {
    stepHandshake();
    return;
  }
  if (phase != Phase::open)
    return;
  pumpReceive();
  pumpSend();
}

// What operations asked for once the connection is closed hear: why it closed.
NetworkError Connection::Impl::closedError() const {
  return failure.value_or(NetworkError::posix(ECANCELED));
}

void Connection::Impl::receive(std::size_t minimum, std::size_t maximum,
                               ReceiveCompletion completion) {
  if (phase == Phase::closed) {
    if (completion)
      completion({}, false, closedError());
    return;
  }
  receives.push_back({minimum, maximum, std::move(completion)});
  if (phase == Phase::open)
    pumpReceive();
}

void Connection::Impl::pumpReceive() {
  if (receiving)
    return;
  receiving = true;
  while (phase == Phase::open && !receives.empty()) {
    auto &front = receives.front();
    std::size_t maximum = front.maximum;
    std::size_t minimum =
        std::clamp<std::size_t>(front.minimum, 1, std::max<std::size_t>(maximum, 1));
    if (maximum != 0 && inbox.size() < minimum && !endOfStream && !readError) {
      if (!fill(minimum, maximum))
        break; // waiting for the socket
      continue;
    }
    Bytes data;
    bool complete = false;
    std::optional<NetworkError> error;
    if (maximum == 0) {
      complete = endOfStream && inbox.empty();
    } else {
      if (inbox.size() <= maximum) {
        data = std::move(inbox);
        inbox = Bytes();
      } else {
        data.assign(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(maximum));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(maximum));
      }
      complete = endOfStream && inbox.empty();
      if (readError && inbox.empty() && data.size() < minimum)
        error = readError;
    }
    auto completion = std::move(front.completion);
    receives.pop_front();
    if (completion)
      completion(std::move(data), complete, std::move(error));
  }
  receiving = false;
  if (readError && phase == Phase::open && receives.empty())
    fail(*readError);
}

void Connection::Impl::send(Bytes data, SendCompletion completion) {
  if (phase == Phase::closed) {
    if (completion)
      completion(closedError());
    return;
  }
  if (sendingEnds) {
    // Nothing may follow the end of the stream; the connection itself stays as it is.
    completeLater(std::move(completion), NetworkError::posix(EPIPE));
    return;
  }
  sends.push_back({std::move(data), std::move(completion)});
  if (phase == Phase::open)
    pumpSend();
}

void Connection::Impl::endSending(SendCompletion completion) {
  if (phase == Phase::closed) {
    if (completion)
      completion(closedError());
    return;
  }
  if (sendingEnds) {
    completeLater(std::move(completion), std::nullopt);
    return;
  }
  sendingEnds = true;
  sends.push_back({{}, std::move(completion), true});
  if (phase == Phase::open)
    pumpSend();
}

void Connection::Impl::completeLater(SendCompletion completion, std::optional<NetworkError> error) {
  if (!completion)
    return;
  if (io)
    asio::post(io->socket.get_executor(),
               [completion = std::move(completion), error] { completion(error); });
  else
    completion(error);
}

// The end queued at the front of what is not yet batched: what was sent before it leaves
// first, then close_notify for TLS, the TCP end otherwise. False while the socket must drain.
// A TLS stream's TCP end waits for the close: the side that sends it first keeps the
// connection's address pair in TIME_WAIT, and that should be the side that ends last, most
// often the listening one, not the one that opened it and whose ports would run out.
bool Connection::Impl::sendEnd() {
  if (io->ssl) {
    if (!closeNotifyMade) {
      // Into the batch behind the records before it, so that it cannot land inside one.
      io->batch.collecting = true;
      ERR_clear_error();
      SSL_shutdown(io->ssl.get());
      ERR_clear_error();
      io->batch.collecting = false;
      closeNotifyMade = true;
    }
    if (!flushBatch())
      return false;
    completeSends(batchedSends);
    batchedSends = 0;
  } else {
    std::error_code ignored;
    io->socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  completeSends(1);
  return true;
}

// Sends what is queued. For TLS, sends are encrypted into the batch while it has room, and
// the batch leaves when it is full or nothing more is queued, so that small sends (and the
// last handshake flight before them) share one write.
void Connection::Impl::pumpSend() {
  if (sending)
    return;
  sending = true;
  while (phase == Phase::open) {
    if (io->ssl && (batchedSends == sends.size() || io->batch.bytes.size() >= batchLimit)) {
      if (!flushBatch())
        break;
      completeSends(batchedSends);
      batchedSends = 0;
      if (sends.empty())
        break;
      continue;
    }
    if (sends.empty())
      break;
    auto &front = sends[batchedSends];
    if (front.end) {
      if (!sendEnd())
        break;
      continue;
    }
    if (sentOfFront >= front.data.size()) {
      sentOfFront = 0;
      if (io->ssl)
        ++batchedSends;
      else
        completeSends(1);
      continue;
    }
    Step step = io->ssl ? encrypt(io->ssl.get(), io->batch, front.data, sentOfFront)
                        : sendSome(io->batch.fd, front.data.data() + sentOfFront,
                                   front.data.size() - sentOfFront);
    if (step.kind == Step::Kind::done) {
      if (!io->ssl)
        sentOfFront += step.count;
      moved = true;
      continue;
    }
    if (step.kind == Step::Kind::wantRead || step.kind == Step::Kind::wantWrite) {
      // Records already made leave before the connection waits.
      if (!flushBatch())
        break;
      completeSends(batchedSends);
      batchedSends = 0;
      waitFor(step.kind == Step::Kind::wantRead ? asio::socket_base::wait_read
                                                : asio::socket_base::wait_write);
      break;
    }
    sending = false;
    failSend(step.error.value_or(NetworkError::posix(EPIPE)));
    return;
  }
  sending = false;
}

// The first `count` sends have been handed to the system.
void Connection::Impl::completeSends(std::size_t count) {
  for (; count > 0; --count) {
    auto completion = std::move(sends.front().completion);
    sends.pop_front();
    // Never from inside the caller's own send: a completion that sends again would
    // otherwise nest without bound while the socket keeps taking bytes.
    if (completion)
      asio::post(io->socket.get_executor(),
                 [completion = std::move(completion)] { completion(std::nullopt); });
  }
}

// The front send failed: it hears why, the rest is cancelled with the connection.
void Connection::Impl::failSend(NetworkError failure) {
  SendCompletion completion;
  if (!sends.empty()) {
    completion = std::move(sends.front().completion);
    sends.pop_front();
  }
  sentOfFront = 0;
  batchedSends = 0;
  if (completion)
    completion(failure);
  fail(failure);
}

// Hands the socket and the TLS session to a new set of socket objects on `target`. Runs as
// an item of its own on the current queue, so no loop of this connection is under way.
void Connection::Impl::moveTo(const std::shared_ptr<SerialQueue> &target) {
  if (!target || target == queue || phase != Phase::open || !io || receiving || sending)
    return;
  std::error_code error;
  const auto protocol = io->socket.local_endpoint(error).protocol();
  if (error)
    return;
  auto moved = std::make_shared<Io>(target->context());
  // Waits still armed on the old socket end with operation_aborted; their handlers see that
  // `io` was replaced and leave the connection alone.
  const int fd = io->socket.release(error);
  if (error)
    return;
  moved->socket.assign(protocol, fd, error);
  if (error) {
    ::close(fd);
    fail(errorOf(error));
    return;
  }
  moved->socket.non_blocking(true, error);
  io->timer.cancel();
  io->resolver.cancel();
  moved->tlsContext = std::move(io->tlsContext);
  moved->ssl = std::move(io->ssl);
  moved->batch = std::move(io->batch);
  moved->batch.fd = fd;
  // Nothing has been read from the new socket yet.
  moved->batch.drained = false;
  if (moved->ssl)
    attachBatch(moved->ssl.get(), moved->batch);
  io = std::move(moved);
  waitingReadable = false;
  waitingWritable = false;
  idleCheck = false;
  {
    std::lock_guard lock(mutex);
    queue = target;
  }
  // Whatever waited for the socket waits again from the new queue.
  onQueue([](Impl &impl) { impl.progress(); }, true);
}

// Completes everything pending once: with ECANCELED when the connection was cancelled, with
// the failure itself when it failed.
void Connection::Impl::flushPending(const NetworkError &why) {
  auto pendingReceives = std::move(receives);
  auto pendingSends = std::move(sends);
  receives.clear();
  sends.clear();
  sentOfFront = 0;
  batchedSends = 0;
  inbox = Bytes();
  for (auto &r : pendingReceives)
    if (r.completion)
      r.completion({}, false, why);
  for (auto &s : pendingSends)
    if (s.completion)
      s.completion(why);
}

void Connection::Impl::fail(NetworkError error) {
  if (phase == Phase::closed)
    return;
  phase = Phase::closed;
  failure = error;
  if (io)
    io->close();
  flushPending(error);
  report(State::Kind::failed, std::move(error));
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Connection> Connection::create(Endpoint endpoint, Parameters parameters) {
  auto connection = std::make_shared<Connection>(
      std::make_unique<Impl>(std::move(endpoint), std::move(parameters)));
  connection->impl_->weakSelf = connection;
  return connection;
}

std::shared_ptr<Connection> makeAcceptedConnection(int fd, bool ipv6, Endpoint remote,
                                                   Parameters parameters,
                                                   std::shared_ptr<TlsContext> serverTls) {
  auto impl = std::make_unique<Connection::Impl>(remote, std::move(parameters));
  impl->acceptedFd = fd;
  impl->acceptedIPv6 = ipv6;
  impl->remote = std::move(remote);
  impl->serverTls = std::move(serverTls);
  Connection::Impl *raw = impl.get();
  auto connection = std::make_shared<Connection>(std::move(impl));
  raw->weakSelf = connection;
  return connection;
}

Connection::~Connection() {
  // No handler of ours runs now (each holds the connection while it runs), so what is left is
  // closed quietly on the queue; completions still pending are called once with ECANCELED.
  auto &impl = *impl_;
  if (impl.acceptedFd >= 0)
    ::close(impl.acceptedFd);
  if (!impl.queue)
    return;
  // A clean close under way holds its socket itself (the connection no longer does) and closes
  // it when it is done.
  auto work = [io = impl.io, receives = std::move(impl.receives),
               sends = std::move(impl.sends)]() mutable {
    if (io)
      io->close();
    for (auto &r : receives)
      if (r.completion)
        r.completion({}, false, NetworkError::posix(ECANCELED));
    for (auto &s : sends)
      if (s.completion)
        s.completion(NetworkError::posix(ECANCELED));
  };
  if (impl.queue->isCurrent())
    work();
  else
    impl.queue->post(std::move(work));
}

void Connection::setStateHandler(StateHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->stateHandler = std::move(handler);
}

void Connection::start(std::shared_ptr<SerialQueue> queue) {
  if (!queue)
    return;
  std::vector<std::function<void()>> deferred;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->started)
      return;
    impl_->started = true;
    impl_->queue = queue;
    deferred = std::move(impl_->deferred);
  }
  // Counted like any other operation, so that nothing runs inline before the connection began.
  impl_->outstanding.fetch_add(1);
  queue->post([weak = impl_->weakSelf] {
    if (auto self = weak.lock()) {
      self->impl_->outstanding.fetch_sub(1);
      self->impl_->begin();
    }
  });
  for (auto &task : deferred)
    queue->post(std::move(task));
}

void Connection::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  impl_->onQueue([minimum, maximum, completion = std::move(completion)](Impl &impl) mutable {
    impl.receive(minimum, maximum, std::move(completion));
  });
}

void Connection::send(Bytes data, SendCompletion completion) {
  impl_->onQueue([data = std::move(data), completion = std::move(completion)](Impl &impl) mutable {
    impl.send(std::move(data), std::move(completion));
  });
}

void Connection::endSending(SendCompletion completion) {
  impl_->onQueue([completion = std::move(completion)](Impl &impl) mutable {
    impl.endSending(std::move(completion));
  });
}

void Connection::moveTo(std::shared_ptr<SerialQueue> queue) {
  impl_->onQueue([queue = std::move(queue)](Impl &impl) { impl.moveTo(queue); }, true);
}

Connection::State Connection::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

const Endpoint &Connection::endpoint() const {
  return impl_->endpoint;
}

std::optional<Endpoint> Connection::remoteEndpoint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remote;
}

std::optional<std::uint16_t> Connection::negotiatedCipherSuite() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->suite;
}

std::shared_ptr<SerialQueue> Connection::queue() const {
  return impl_->currentQueue();
}

std::optional<std::size_t> Connection::unacknowledged() const {
  if (auto home = queue())
    expectOnQueue(*home, "Connection::unacknowledged on the connection's queue");
  return impl_->unacknowledged();
}

} // namespace corvane
