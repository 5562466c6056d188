#include "brimvale/network/Gateway.h"

#include "brimvale/foundation/Bridge.h"
#include "brimvale/foundation/PairedPeerStore.h"
#include "brimvale/foundation/SecureChannel.h"
#include "brimvale/network/ListenPorts.h"
#include "brimvale/network/Wake.h"
#include "brimvale/platform/Crypto.h"
#include "brimvale/platform/DnsSd.h"
#include "brimvale/platform/Logger.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace corvane {

namespace {

Frame resultFrame(bool ok, std::optional<std::string> error = std::nullopt) {
  Frame frame;
  frame.kind = Frame::Kind::result;
  frame.ok = ok;
  frame.error = std::move(error);
  return frame;
}

// An accepted connection's events arrive on the queue it was started on, its home.
constexpr const char *connectionQueueContract = "Gateway: connection events on its own queue";

Frame bareFrame(Frame::Kind kind) {
  Frame frame;
  frame.kind = kind;
  return frame;
}

double secondsUntil(Admission::Clock::time_point when, Admission::Clock::time_point now) {
  return std::chrono::duration<double>(when - now).count();
}

} // namespace

void Gateway::Ending::operator()() const {
  if (auto running = relay.lock())
    evenFinished ? running->cut() : running->tearDown();
  else
    connection->abort();
}

std::shared_ptr<Gateway> Gateway::create(DeviceIdentity identity,
                                         std::shared_ptr<PairedPeerStore> peerStore,
                                         std::string deviceName, std::shared_ptr<DnsSd> dnsSd,
                                         Options options) {
  return std::shared_ptr<Gateway>(new Gateway(std::move(identity), std::move(peerStore),
                                              std::move(deviceName), std::move(dnsSd),
                                              std::move(options)));
}

std::shared_ptr<Gateway> Gateway::create(DeviceIdentity identity,
                                         std::shared_ptr<PairedPeerStore> peerStore,
                                         std::string deviceName, std::shared_ptr<DnsSd> dnsSd) {
  return create(std::move(identity), std::move(peerStore), std::move(deviceName), std::move(dnsSd),
                Options{});
}

Gateway::Gateway(DeviceIdentity identity, std::shared_ptr<PairedPeerStore> peerStore,
                 std::string deviceName, std::shared_ptr<DnsSd> dnsSd, Options options)
    : queue_(options.queue ? options.queue : SerialQueue::create(options.queueLabel)),
      identity_(std::move(identity)), peerStore_(std::move(peerStore)), dnsSd_(std::move(dnsSd)),
      options_(std::move(options)), relays_("corvane.gateway.relay", options_.relayQueues),
      deviceName_(std::move(deviceName)),
      admission_(
          {options_.handshakeLimit, options_.handshakeLimitPerSource, options_.lastWordLimit}) {
  if (!options_.hardwareAddresses)
    options_.hardwareAddresses = [] { return hardwareAddresses(); };
}

Gateway::~Gateway() {
  // Handlers hold the gateway weakly, so nothing of ours runs after this; the sockets go with
  // their last owner.
  if (listener_)
    listener_->cancel();
  for (auto &[identity, connection] : pending_)
    connection->cancelOrAbort();
  for (auto &[identity, connection] : held_)
    if (controls_.contains(identity))
      connection->cancelOrAbort();
    else
      Ending{connection, relayOf(identity)}();
}

void Gateway::resendServices(const std::shared_ptr<Connection> &connection) {
  expectOnQueue(*connection->queue(), connectionQueueContract);
  Frame frame;
  {
    std::lock_guard guard(lock_);
    auto control = controls_.find(connection.get());
    if (control == controls_.end())
      return;
    frame = servicesFrame(control->second.peerID);
  }
  sendServices(connection, std::move(frame));
}

std::vector<Gateway::Session> Gateway::sessionsFromStreams(const StreamTable &streams,
                                                           const std::string &serviceID) {
  std::vector<Session> sessions;
  sessions.reserve(streams.size());
  for (const auto &[identity, stream] : streams)
    sessions.push_back(Session{stream.peerID, serviceID, stream.since});
  return sessions;
}

// --- listener ---

void Gateway::stopGateway() {
  if (listener_) {
    auto old = std::move(listener_);
    listener_.reset();
    old->setStateHandler(nullptr);
    old->setNewConnectionHandler(nullptr);
    old->cancel();
  }
  readyPort_.reset();
  std::unordered_map<Admission::Key, std::shared_ptr<Connection>> pending;
  std::unordered_map<Admission::Key, std::shared_ptr<Connection>> held;
  std::vector<Ending> relays;
  std::vector<std::shared_ptr<Connection>> controls;
  std::vector<Waiting> waiting;
  {
    std::lock_guard guard(lock_);
    for (auto &[serviceID, table] : streams_)
      for (auto &[identity, stream] : table)
        relays.push_back({stream.connection, stream.relay});
    pending = std::exchange(pending_, {});
    held = std::exchange(held_, {});
    for (auto &[identity, control] : controls_)
      controls.push_back(control.connection);
    controls_.clear();
    admission_.clear();
    for (auto &[id, answer] : std::exchange(waiting_, {}))
      waiting.push_back(std::move(answer));
    streams_.clear();
    lastHeard_.clear();
  }
  for (auto &[identity, connection] : pending)
    connection->cancelOrAbort();
  for (auto &end : relays)
    end();
  for (auto &connection : controls)
    connection->cancelOrAbort();
  // Streams still being opened: a cut, like those relayed.
  for (auto &[identity, connection] : held)
    connection->abort();
  answerWaiting(std::move(waiting), false);
  publishSessions();
}

void Gateway::startGateway(ListenTry attempt) {
  stopGateway();
  std::vector<SecureChannel::PSK> keys;
  std::unordered_map<std::string, PairKeys> pairKeys;
  for (const auto &peer : peerStore_->peers()) {
    auto derived = PairKeys::deriveKeys(identity_, peer.publicKey);
    if (!derived)
      continue;
    keys.push_back(SecureChannel::PSK{peer.deviceID, derived->psk});
    pairKeys.insert_or_assign(peer.deviceID, std::move(*derived));
  }
  std::string deviceName;
  {
    std::lock_guard guard(lock_);
    pairKeys_ = std::move(pairKeys);
    revokedKeys_.clear();
    deviceName = deviceName_;
  }
  // The listener needs some key to start while no peer can connect.
  if (keys.empty())
    keys.push_back(SecureChannel::PSK{"none", randomBytes(32)});

  auto parameters = SecureChannel::secureParameters(
      keys, std::vector<std::uint16_t>(SecureChannel::cipherSuites.begin(),
                                       SecureChannel::cipherSuites.end()));

  auto created =
      Listener::create(std::move(parameters), listenPort(options_.preferredPort, attempt));
  if (!created) {
    Logger::net().error("Gateway could not start: " + created.error().localizedDescription());
    queue_->postAfter(options_.failureRetryDelay, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->running_ && !self->listener_)
        self->startGateway({});
    });
    return;
  }
  auto listener = std::move(*created);

  if (options_.advertise && dnsSd_)
    listener->setService(advertisedService(deviceName, gatewayServiceType, identity_.publicKey()),
                         dnsSd_);

  std::weak_ptr<Gateway> weak = weak_from_this();
  listener->setNewConnectionHandler([weak](std::shared_ptr<Connection> connection) {
    if (auto self = weak.lock())
      self->acceptConnection(connection);
    else
      connection->cancel();
  });
  // Each connection is accepted on the relay queue that becomes its home.
  listener->setAcceptQueues([weak] {
    auto self = weak.lock();
    return self ? self->relays_.next() : nullptr;
  });
  // Held weakly: an address can be reused by a later listener, a weak reference cannot.
  std::weak_ptr<Listener> identity = listener;
  listener->setStateHandler([weak, identity, attempt](const Listener::State &s) {
    if (auto self = weak.lock())
      self->listenerStateChanged(s, identity, attempt);
  });

  listener_ = listener;
  listener->start(queue_);
}

void Gateway::listenerStateChanged(const Listener::State &state,
                                   const std::weak_ptr<Listener> &listener, ListenTry attempt) {
  // A late report of a listener that has been replaced.
  if (!isCurrent(listener))
    return;
  switch (state.kind) {
  case Listener::State::Kind::ready:
    readyPort_ = listener_->port();
    if (readyPort_ && onReady_)
      onReady_(*readyPort_);
    return;
  case Listener::State::Kind::failed: {
    const NetworkError error = state.error.value_or(NetworkError{});
    if (auto retry = listenRetry(options_.preferredPort, attempt, error, options_.busyRetryDelay)) {
      listener_->cancel();
      if (retry->delay > 0) {
        queue_->postAfter(retry->delay, [weak = weak_from_this(), listener, next = retry->next] {
          if (auto self = weak.lock(); self && self->running_ && self->isCurrent(listener))
            self->startGateway(next);
        });
      } else {
        Logger::net().info("Gateway port " +
                           std::to_string(listenPort(options_.preferredPort, attempt).value_or(0)) +
                           " is taken; trying the next");
        if (running_)
          startGateway(retry->next);
      }
      return;
    }
    Logger::net().error("Gateway listener failed: " + error.localizedDescription());
    queue_->postAfter(options_.failureRetryDelay, [weak = weak_from_this(), listener] {
      if (auto self = weak.lock(); self && self->running_ && self->isCurrent(listener))
        self->startGateway({});
    });
    return;
  }
  default: return;
  }
}

bool Gateway::isCurrent(const std::weak_ptr<Listener> &listener) const {
  auto alive = listener.lock();
  return alive && alive == listener_;
}

// --- accepted connections ---

std::vector<Admission::Relay> Gateway::relayFacts(const std::string &peerID) const {
  std::vector<Admission::Relay> facts;
  for (const auto &[serviceID, table] : streams_)
    for (const auto &[identity, stream] : table)
      if (auto running = stream.relay.lock(); running && stream.peerID == peerID)
        // The relay's first side is the other machine, its second the service.
        facts.push_back({identity, running->isOpen(), running->endedSince(true),
                         running->endedSince(false), running->receivingSince(true).has_value()});
  return facts;
}

Gateway::Relays Gateway::relaysOf(const std::vector<Admission::Key> &keys) const {
  Relays relays;
  for (auto key : keys)
    if (auto running = relayOf(key).lock())
      relays.emplace_back(key, std::move(running));
  return relays;
}

void Gateway::askLeaving(const Relays &leaving) {
  for (const auto &[key, relay] : leaving)
    if (!relay->isOpen())
      relay->a->lookForTaken();
}

void Gateway::awaitRoom(const std::string &peerID, const std::shared_ptr<Connection> &peer,
                        std::function<void(bool room)> done) {
  const auto now = Clock::now();
  Admission::Wait wait;
  Relays leaving;
  Relays finished;
  {
    std::lock_guard guard(lock_);
    wait = admission_.awaitRoom(
        peer.get(), peerID, [&] { return relayFacts(peerID); }, now);
    if (wait.outcome == Admission::Wait::Outcome::waiting) {
      waiting_.insert_or_assign(wait.id, Waiting{peer->queue(), std::move(done)});
      leaving = relaysOf(wait.leaving);
      finished = relaysOf(wait.finished);
    }
  }
  if (wait.outcome != Admission::Wait::Outcome::waiting) {
    done(wait.outcome == Admission::Wait::Outcome::room);
    return;
  }
  peer->queue()->postAfter(secondsUntil(wait.until, now), [weak = weak_from_this(), id = wait.id] {
    if (auto self = weak.lock())
      self->stopWaiting(id);
  });
  askLeaving(leaving);
  // A stream finished on this side whose every byte the other machine has taken makes room
  // too; asked on its own queue, where its sockets are.
  for (auto &[identity, relay] : finished)
    relay->whenTaken(false, [weak = weak_from_this(), identity, relay, peerID](bool taken) {
      auto self = weak.lock();
      if (!self || !taken)
        return;
      std::vector<Waiting> granted;
      std::optional<std::string> line;
      {
        std::lock_guard guard(self->lock_);
        // Still that stream, and still needed.
        if (self->relayOf(identity).lock() != relay)
          return;
        auto places = self->admission_.givePlace(identity);
        if (!places)
          return;
        self->forgetConnection(identity);
        granted = self->takeWaiting(*places);
        const auto now = Clock::now();
        line = self->noteRefusedStream(peerID, self->admission_.gavePlace(peerID, now), now);
      }
      if (line)
        Logger::net().notice(*line);
      // Its reply is whole on its way, perhaps still held for a slow reader there: closed as
      // it ended, so that it still arrives whole.
      relay->finish();
      self->publishSessions();
      answerWaiting(std::move(granted), true);
    });
}

std::vector<Gateway::Waiting> Gateway::takeWaiting(const std::vector<Admission::WaiterID> &ids) {
  std::vector<Waiting> taken;
  for (auto id : ids)
    if (auto entry = waiting_.extract(id))
      taken.push_back(std::move(entry.mapped()));
  return taken;
}

void Gateway::answerWaiting(std::vector<Waiting> waiting, bool room) {
  for (auto &waiter : waiting)
    waiter.home->post([done = std::move(waiter.done), room] { done(room); });
}

void Gateway::stopWaiting(Admission::WaiterID id) {
  std::vector<Waiting> refused;
  {
    std::lock_guard guard(lock_);
    if (admission_.stopWaiting(id))
      refused = takeWaiting({id});
  }
  answerWaiting(std::move(refused), false);
}

std::weak_ptr<Bridge::State> Gateway::relayOf(Admission::Key key) const {
  for (const auto &[serviceID, table] : streams_)
    if (auto stream = table.find(static_cast<const Connection *>(key)); stream != table.end())
      return stream->second.relay;
  return {};
}

std::optional<std::string> Gateway::noteRefusedStream(const std::string &peerID,
                                                      const Admission::Refusal &refusal,
                                                      Clock::time_point now) {
  if (refusal.due)
    queue_->postAfter(secondsUntil(*refusal.due, now), [weak = weak_from_this(), peerID] {
      auto self = weak.lock();
      if (!self)
        return;
      std::optional<std::string> line;
      {
        std::lock_guard guard(self->lock_);
        line = self->admission_.heldBackRefusals(peerID, Clock::now());
      }
      if (line)
        Logger::net().notice(*line);
    });
  return refusal.line;
}

void Gateway::acceptConnection(const std::shared_ptr<Connection> &connection) {
  const auto remote = connection->remoteEndpoint();
  const auto *hostPort = remote ? remote->asHostPort() : nullptr;
  std::string source = hostPort ? hostPort->host.text() : std::string();
  std::shared_ptr<Connection> evicted;
  Admission::Handshake verdict;
  {
    std::lock_guard guard(lock_);
    verdict = admission_.accept(connection.get(), source, Clock::now());
    if (auto found = pending_.find(verdict.evicted); verdict.evicted && found != pending_.end()) {
      evicted = std::move(found->second);
      pending_.erase(found);
    }
    if (verdict.admitted)
      pending_.insert_or_assign(connection.get(), connection);
  }
  if (evicted)
    evicted->cancelOrAbort();
  if (verdict.line)
    Logger::net().notice(*verdict.line);
  if (!verdict.admitted) {
    // Never started, so it holds nothing but its socket, which closes as the last reference
    // goes at the end of this call.
    return;
  }
  if (options_.onStep)
    options_.onStep(RoadStep::accepted);

  // Accepted on its home, where it stays from here to its close.
  auto home = SerialQueue::current();
  if (!home)
    home = queue_;
  auto handshake = std::make_shared<Handshake>();
  std::weak_ptr<Gateway> weak = weak_from_this();
  std::weak_ptr<Connection> weakConnection = connection;
  // Covers the TLS handshake, the challenge and the hello.
  handshake->deadline = home->postAfter(options_.helloDeadline, [weakConnection, handshake] {
    if (handshake->done)
      return;
    if (auto connection = weakConnection.lock())
      connection->cancelOrAbort();
  });
  connection->setStateHandler([weak, weakConnection, handshake](const Connection::State &state) {
    auto self = weak.lock();
    auto connection = weakConnection.lock();
    if (self && connection)
      self->connectionStateChanged(state, connection, handshake);
  });
  connection->start(home);
}

void Gateway::connectionStateChanged(const Connection::State &state,
                                     const std::shared_ptr<Connection> &connection,
                                     const std::shared_ptr<Handshake> &handshake) {
  expectOnQueue(*connection->queue(), connectionQueueContract);
  switch (state.kind) {
  case Connection::State::Kind::ready: {
    if (options_.onStep)
      options_.onStep(RoadStep::secured);
    Bytes nonce = randomBytes(SecureChannel::challengeNonceLength);
    Frame challenge;
    challenge.kind = Frame::Kind::challenge;
    challenge.nonce = nonce;
    // A challenge cannot fail to encode; if it ever did, the deadline closes the connection.
    (void)sendFrame(connection, challenge);
    std::weak_ptr<Gateway> weak = weak_from_this();
    receiveFrame(
        connection,
        [weak, connection, nonce = std::move(nonce),
         handshake](std::expected<Frame, ChannelError> result) {
          if (auto self = weak.lock())
            self->handleHello(result, connection, nonce, handshake);
        },
        options_.frameDeadline);
    return;
  }
  case Connection::State::Kind::failed:
  case Connection::State::Kind::cancelled: {
    handshake->deadline.cancel();
    connectionEnded(connection.get());
    return;
  }
  default: return;
  }
}

void Gateway::handleHello(const std::expected<Frame, ChannelError> &result,
                          const std::shared_ptr<Connection> &connection, const Bytes &nonce,
                          const std::shared_ptr<Handshake> &handshake) {
  expectOnQueue(*connection->queue(), connectionQueueContract);
  if (!result || result->kind != Frame::Kind::hello || !result->deviceID || !result->mac) {
    connection->cancelOrAbort();
    return;
  }
  const Frame &hello = *result;
  const std::string &peerID = *hello.deviceID;
  // What the hello earns, decided under the lock and carried out after it.
  enum class Verdict { close, unpaired, refuse, open, control };
  Verdict verdict = Verdict::close;
  std::string refusal;
  std::optional<SharedServiceInfo> service;
  Frame services;
  std::shared_ptr<Connection> displacedControl;
  bool needsRoom = false;
  std::optional<std::string> refusalLine;
  Relays leaving;
  {
    std::lock_guard guard(lock_);
    // The connection was dropped by a restart while its hello was in flight.
    if (!pending_.contains(connection.get())) {
      verdict = Verdict::close;
    } else if (auto keys = pairKeys_.find(peerID);
               keys != pairKeys_.end() && verifyHello(*hello.mac, nonce, peerID, keys->second)) {
      admission_.passHandshake(connection.get());
      pending_.erase(connection.get());
      const bool control = hello.mode == Frame::Mode::control;
      const auto now = Clock::now();
      // A machine is heard from on its control links; a stream's hello is word from it too
      // once it has one.
      if (control || lastHeard_.contains(peerID))
        lastHeard_.insert_or_assign(peerID, now);
      if (!hello.mode || (!control && (!hello.serviceID || !isAllowed(*hello.serviceID, peerID)))) {
        verdict = Verdict::refuse;
        refusal = hello.mode ? "not shared" : "bad request";
        admission_.hold(connection.get(), peerID);
      } else if (control) {
        if (auto displaced = admission_.control(connection.get(), peerID)) {
          if (auto found = held_.find(displaced); found != held_.end())
            displacedControl = found->second;
          forgetConnection(displaced);
        }
        verdict = Verdict::control;
        controls_.insert_or_assign(connection.get(), Control{connection, peerID});
        services = servicesFrame(peerID);
      } else if (auto entry = admission_.stream(
                     connection.get(), peerID, [&] { return relayFacts(peerID); }, now);
                 entry.verdict == Admission::Entry::Verdict::refuse) {
        verdict = Verdict::refuse;
        refusal = "too many connections";
        refusalLine = noteRefusedStream(peerID, entry.refusal, now);
      } else {
        verdict = Verdict::open;
        needsRoom = entry.verdict == Admission::Entry::Verdict::wait;
        leaving = relaysOf(entry.leaving);
        service = *std::find_if(services_.begin(), services_.end(),
                                [&](const auto &s) { return s.id == *hello.serviceID; });
      }
      // Held until it closes or is refused, so that a revoke or restart finds it; one refused
      // for the limit takes no place.
      if (refusal != "too many connections")
        held_.insert_or_assign(connection.get(), connection);
    } else if (auto revoked = revokedKeys_.find(peerID);
               revoked != revokedKeys_.end() &&
               verifyHello(*hello.mac, nonce, peerID, revoked->second)) {
      admission_.passHandshake(connection.get());
      pending_.erase(connection.get());
      verdict = Verdict::unpaired;
    }
  }
  // Ended outside the lock, as its end reports back into the tables. Reset: what it still had
  // to send was for a link its machine has given up, and would be left to the system.
  if (displacedControl)
    displacedControl->abort();
  // A newcomer at the limit: a stream that only waits for its last bytes to be acknowledged
  // gives its place up now if they are.
  if (needsRoom)
    askLeaving(leaving);
  if (refusalLine)
    Logger::net().notice(*refusalLine);
  if (verdict == Verdict::close) {
    connection->cancelOrAbort();
    return;
  }
  handshake->done = true;
  handshake->deadline.cancel();
  if (options_.onStep)
    options_.onStep(RoadStep::hello);
  switch (verdict) {
  case Verdict::close: return;
  case Verdict::unpaired: replyUnpaired(connection, hello); return;
  case Verdict::refuse: sendErrorAndClose(connection, peerID, refusal); return;
  case Verdict::open: openLocalStream(*service, connection, peerID, needsRoom); return;
  case Verdict::control:
    sendServices(connection, std::move(services));
    readControlFrame(connection);
    return;
  }
}

void Gateway::replyUnpaired(const std::shared_ptr<Connection> &connection, const Frame &hello) {
  if (hello.mode == Frame::Mode::control)
    sendAndClose(connection, *hello.deviceID, bareFrame(Frame::Kind::unpaired));
  else
    sendErrorAndClose(connection, *hello.deviceID, "unpaired");
}

Frame Gateway::servicesFrame(const std::string &peerID) const {
  Frame frame;
  frame.kind = Frame::Kind::services;
  frame.services.emplace();
  for (const auto &service : services_)
    if (isAllowed(service.id, peerID))
      frame.services->push_back(service);
  frame.name = deviceName_;
  return frame;
}

void Gateway::sendServices(const std::shared_ptr<Connection> &connection, Frame frame) {
  frame.hardware = options_.hardwareAddresses();
  if (auto sent = sendFrame(connection, frame); !sent)
    Logger::net().error("Services frame not sent: " + sent.error().description());
}

void Gateway::readControlFrame(const std::shared_ptr<Connection> &connection) {
  receiveFrame(
      connection,
      [weak = weak_from_this(), connection](std::expected<Frame, ChannelError> result) {
        if (auto self = weak.lock())
          self->controlFrameReceived(result, connection);
      },
      options_.frameDeadline);
}

void Gateway::controlFrameReceived(const std::expected<Frame, ChannelError> &result,
                                   const std::shared_ptr<Connection> &connection) {
  expectOnQueue(*connection->queue(), connectionQueueContract);
  // What the other machine has not taken of the link is reset rather than left to the system.
  if (!result || result->kind != Frame::Kind::ping) {
    connection->cancelOrAbort();
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (auto control = controls_.find(connection.get()); control != controls_.end())
      lastHeard_.insert_or_assign(control->second.peerID, Clock::now());
  }
  // The next frame is read once the pong is handed over, so a peer that pings without reading
  // cannot pile up unsent pongs here.
  auto sent = sendFrame(connection, bareFrame(Frame::Kind::pong),
                        [weak = weak_from_this(), connection](std::optional<ChannelError> error) {
                          auto self = weak.lock();
                          if (!self)
                            return;
                          if (error)
                            connection->cancelOrAbort();
                          else
                            self->readControlFrame(connection);
                        });
  if (!sent)
    connection->cancelOrAbort();
}

void Gateway::openLocalStream(const SharedServiceInfo &service,
                              const std::shared_ptr<Connection> &connection,
                              const std::string &peerID, bool needsRoom) {
  // Never clamped: a port out of range must not turn into some other port nobody shared.
  if (service.port < 1 || service.port > 65535) {
    sendErrorAndClose(connection, peerID, "bad port");
    return;
  }
  std::weak_ptr<Gateway> weak = weak_from_this();
  auto connect = [weak, connection, service, peerID] {
    auto self = weak.lock();
    bool registered = false;
    if (self) {
      std::lock_guard guard(self->lock_);
      registered = self->admission_.holds(peerID, connection.get());
    }
    // One that ended or was dropped while its place was on its way asks its service nothing.
    if (!registered) {
      connection->cancelOrAbort();
      return;
    }
    self->connectLoopback(static_cast<std::uint16_t>(service.port),
                          {Endpoint::Host::loopbackIPv4(), Endpoint::Host::loopbackIPv6()},
                          connection->queue(),
                          [weak, connection, service, peerID](std::shared_ptr<Connection> local) {
                            auto self = weak.lock();
                            if (!self) {
                              if (local)
                                local->cancel();
                              connection->cancelOrAbort();
                              return;
                            }
                            self->streamConnected(local, connection, service, peerID);
                          });
  };
  if (!needsRoom) {
    connect();
    return;
  }
  // The service is asked only once there is a place: one paired machine never makes it hold more
  // than the streams it may have.
  awaitRoom(peerID, connection, [weak, connection, peerID, connect](bool room) {
    auto self = weak.lock();
    if (self && room) {
      connect();
      return;
    }
    std::optional<std::string> refusalLine;
    if (self) {
      std::lock_guard guard(self->lock_);
      const auto now = Clock::now();
      refusalLine = self->noteRefusedStream(
          peerID, self->admission_.refuseWaiting(connection.get(), peerID, now), now);
      self->forgetConnection(connection.get());
    }
    if (refusalLine)
      Logger::net().notice(*refusalLine);
    if (self)
      self->sendErrorAndClose(connection, peerID, "too many connections");
    else
      connection->cancelOrAbort();
  });
}

void Gateway::connectLoopback(std::uint16_t port, std::vector<Endpoint::Host> hosts,
                              std::shared_ptr<SerialQueue> home,
                              std::function<void(std::shared_ptr<Connection>)> completion) {
  if (hosts.empty() || !home) {
    completion(nullptr);
    return;
  }
  auto host = hosts.front();
  hosts.erase(hosts.begin());
  auto connection = Connection::create(Endpoint::hostPort(host, port), Parameters::relayedTcp());
  auto done = std::make_shared<bool>(false);
  // The handler owns the connection until it settles; clearing the handler then breaks the
  // cycle.
  connection->setStateHandler([weak = weak_from_this(), connection, done, port, home,
                               hosts = std::move(hosts),
                               completion = std::move(completion)](const Connection::State &state) {
    if (*done)
      return;
    const bool ready = state.kind == Connection::State::Kind::ready;
    const bool failed = state.kind == Connection::State::Kind::waiting ||
                        state.kind == Connection::State::Kind::failed ||
                        state.kind == Connection::State::Kind::cancelled;
    if (!ready && !failed)
      return;
    *done = true;
    // Clearing the handler destroys this closure, so what it holds is moved out first.
    auto settled = connection;
    auto self = weak.lock();
    auto remaining = std::move(hosts);
    auto finish = std::move(completion);
    auto queue = home;
    const std::uint16_t settledPort = port;
    settled->setStateHandler(nullptr);
    if (ready) {
      finish(settled);
      return;
    }
    // Waiting counts as failed: the next host is tried at once.
    settled->cancel();
    if (self)
      self->connectLoopback(settledPort, std::move(remaining), std::move(queue), std::move(finish));
    else
      finish(nullptr);
  });
  // On the peer connection's queue, so that the relay needs no hand-over.
  connection->start(home);
}

void Gateway::streamConnected(const std::shared_ptr<Connection> &local,
                              const std::shared_ptr<Connection> &peer,
                              const SharedServiceInfo &service, const std::string &peerID) {
  if (local) {
    grantStream(local, peer, service, peerID);
    return;
  }
  // Its close, once the refusal is handed on, gives its place to a stream waiting for one.
  sendErrorAndClose(peer, peerID, "not running");
}

void Gateway::grantStream(const std::shared_ptr<Connection> &local,
                          const std::shared_ptr<Connection> &peer, const SharedServiceInfo &service,
                          const std::string &peerID) {
  // The pending finish keeps the gateway alive until it has run; it runs on the connections'
  // own queue, where the send completes.
  auto self = shared_from_this();
  auto sent = sendFrame(peer, resultFrame(true),
                        [self, service, peerID, local, peer](std::optional<ChannelError> error) {
                          self->finishStream(error.has_value(), service, peerID, local, peer);
                        });
  if (!sent)
    finishStream(true, service, peerID, local, peer);
}

void Gateway::finishStream(bool failed, const SharedServiceInfo &service, const std::string &peerID,
                           const std::shared_ptr<Connection> &local,
                           const std::shared_ptr<Connection> &peer) {
  bool granted = false;
  {
    std::lock_guard guard(lock_);
    // A restart or revoke while the result was in flight leaves the peer unregistered.
    granted = !failed && admission_.holds(peerID, peer.get()) && isAllowed(service.id, peerID);
    if (granted)
      streams_[service.id].insert_or_assign(peer.get(),
                                            Stream{peer, peerID, referenceDateNow(), {}});
  }
  // The other machine has been told yes: ending it now is a cut.
  if (!granted) {
    peer->abort();
    local->abort();
    return;
  }
  publishSessions();
  queue_->post([weak = weak_from_this(), peerID, serviceID = service.id] {
    if (auto self = weak.lock(); self && self->onAccepted_)
      self->onAccepted_(peerID, serviceID);
  });
  if (options_.onStep)
    options_.onStep(RoadStep::verdict);
  // From here on the relay alone watches both sides, on their common queue: its end is
  // reported back by the closure below.
  peer->setStateHandler(nullptr);
  // The closure keeps the peer connection alive until it is forgotten, so its address cannot
  // meanwhile be reused by a newer connection.
  auto relay = Bridge::runBridge(peer, local, [weak = weak_from_this(), peer] {
    if (auto self = weak.lock())
      self->connectionEnded(peer.get());
  });
  std::lock_guard guard(lock_);
  if (auto table = streams_.find(service.id); table != streams_.end())
    if (auto stream = table->second.find(peer.get()); stream != table->second.end())
      stream->second.relay = relay;
}

void Gateway::connectionEnded(const Connection *connection) {
  bool removedStream = false;
  std::vector<Waiting> gone;
  std::vector<Waiting> granted;
  {
    std::lock_guard guard(lock_);
    pending_.erase(connection);
    auto release = admission_.ended(connection);
    removedStream = forgetConnection(connection);
    gone = takeWaiting(release.gone);
    granted = takeWaiting(release.granted);
  }
  if (removedStream)
    publishSessions();
  answerWaiting(std::move(gone), false);
  answerWaiting(std::move(granted), true);
}

void Gateway::sendErrorAndClose(const std::shared_ptr<Connection> &connection,
                                const std::string &peerID, const std::string &text) {
  sendAndClose(connection, peerID, resultFrame(false, text));
}

bool Gateway::forgetConnection(Admission::Key key) {
  controls_.erase(key);
  held_.erase(key);
  bool removedStream = false;
  for (auto it = streams_.begin(); it != streams_.end();) {
    removedStream = it->second.erase(static_cast<const Connection *>(key)) > 0 || removedStream;
    if (it->second.empty())
      it = streams_.erase(it);
    else
      ++it;
  }
  return removedStream;
}

bool Gateway::isAllowed(const std::string &serviceID, const std::string &peerID) const {
  const bool shared = std::any_of(services_.begin(), services_.end(),
                                  [&](const auto &service) { return service.id == serviceID; });
  if (!shared)
    return false;
  auto entry = access_.find(serviceID);
  return entry == access_.end() || entry->second.contains(peerID);
}

void Gateway::publishSessions() {
  {
    std::lock_guard guard(lock_);
    if (std::exchange(sessionsPending_, true))
      return;
  }
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->deliverSessions();
  });
}

void Gateway::deliverSessions() {
  std::vector<Session> sessions;
  {
    std::lock_guard guard(lock_);
    sessionsPending_ = false;
    for (const auto &[serviceID, table] : streams_) {
      auto part = sessionsFromStreams(table, serviceID);
      sessions.insert(sessions.end(), part.begin(), part.end());
    }
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session &a, const Session &b) { return a.since < b.since; });
  if (onSessions_)
    onSessions_(std::move(sessions));
}

} // namespace corvane
