/*
 * Runs a pairing session on the main queue. A listener advertised through DNS-SD takes calls from
 * the local network, discovery feeds a list of unpaired nearby devices, and pairWith dials out.
 * Incoming callers wait in callers_ until they send a valid commit; then, like an outgoing call,
 * they become the single connection_ for the attempt. Every socket, listener and discovery event
 * is posted from its own queue to the main queue and checked with isCurrent, so events from
 * replaced objects are dropped. The exchange runs commit, reveal, short code, confirmation from
 * both sides, and then the peer is stored and onPaired is told.
 */
#include "brimvale/network/PairingCoordinator.h"

#include "brimvale/foundation/DisplayText.h"
#include "brimvale/network/Addresses.h"
#include "brimvale/network/ListenPorts.h"
#include "brimvale/network/PairingProtocol.h"
#include "brimvale/platform/Clock.h"
#include "brimvale/platform/Crypto.h"
#include "brimvale/platform/DnsSd.h"
#include "brimvale/platform/Logger.h"
#include "brimvale/platform/QueueContract.h"
#include "brimvale/platform/SerialQueue.h"
#include "brimvale/platform/Unicode.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace corvane {

namespace {

// Checked by expectOnQueue in setDeviceName, startPairing, stopPairing, pairWith, confirm and
// cancel; the rest of the state is only touched from blocks posted to that queue.
constexpr const char *mainQueueContract = "PairingCoordinator: every operation on the main queue";

// A longer name would make every reveal of ours invalid to the other side.
std::string revealableName(std::string name) {
  // A name at or below PairingProtocol::maxNameLength passes through unchanged; a longer one is
  // cut to that many characters by characterPrefix.
  return characterCount(name) > PairingProtocol::maxNameLength
             ? characterPrefix(name, PairingProtocol::maxNameLength)
             : std::move(name);
}

// As discovery cuts advertised names.
constexpr int candidateNameLength = 64;

bool isOpenForCalls(const PairingCoordinator::State &state) {
  using Kind = PairingCoordinator::State::Kind;
  // Any other kind (connecting, compare, waitingForPeer, success) means an attempt is running or
  // has succeeded, and new calls and pairWith are refused.
  return state.kind == Kind::failed || state.kind == Kind::idle || state.kind == Kind::searching;
}

// The IPv4 address an IPv4-mapped IPv6 one stands for.
std::optional<Endpoint::Host> mappedIPv4(const Endpoint::Host &host) {
  const auto &bytes = host.address;
  if (host.kind != Endpoint::Host::Kind::ipv6 ||
      !std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) ||
      bytes[10] != 0xFF || bytes[11] != 0xFF)
    return std::nullopt;
  return Endpoint::Host::ipv4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

} // namespace

std::string PairingCoordinator::couldNotReachText(const std::string &name) {
  // Shown when an outgoing connection reports waiting or failed before it is ready.
  return "Could not reach " + name + ". Make sure its pairing window is open.";
}

std::shared_ptr<PairingCoordinator>
PairingCoordinator::create(DeviceIdentity identity, std::shared_ptr<PairedPeerStore> peerStore,
                           std::string deviceName, std::shared_ptr<DnsSd> dnsSd,
                           std::shared_ptr<MainQueue> mainQueue) {
  // Same as the overload below with default Options.
  return create(std::move(identity), std::move(peerStore), std::move(deviceName), std::move(dnsSd),
                std::move(mainQueue), Options{});
}

std::shared_ptr<PairingCoordinator>
PairingCoordinator::create(DeviceIdentity identity, std::shared_ptr<PairedPeerStore> peerStore,
                           std::string deviceName, std::shared_ptr<DnsSd> dnsSd,
                           std::shared_ptr<MainQueue> mainQueue, Options options) {
  // Built as a shared_ptr first because weak_from_this is empty inside the constructor, and the
  // discovery closure below needs a working weak pointer.
  auto coordinator = std::shared_ptr<PairingCoordinator>(
      new PairingCoordinator(std::move(identity), std::move(peerStore), std::move(deviceName),
                             std::move(dnsSd), mainQueue, std::move(options)));
  // Installed once, before discovery ever starts, so that its queue never sees it change.
  coordinator->discovery_->onChange = [weak = coordinator->weak_from_this(),
                                       mainQueue](std::vector<NearbyDevice> devices) {
    // Discovery reports on its own queue; the hop to the main queue keeps candidates_
    // main-queue-only, and the weak lock drops updates that arrive after destruction.
    mainQueue->post([weak, devices = std::move(devices)]() mutable {
      if (auto self = weak.lock())
        self->updateCandidates(std::move(devices));
    });
  };
  return coordinator;
}

PairingCoordinator::PairingCoordinator(DeviceIdentity identity,
                                       std::shared_ptr<PairedPeerStore> peerStore,
                                       std::string deviceName, std::shared_ptr<DnsSd> dnsSd,
                                       std::shared_ptr<MainQueue> mainQueue, Options options)
    : identity_(std::move(identity)), peerStore_(std::move(peerStore)), dnsSd_(std::move(dnsSd)),
      mainQueue_(std::move(mainQueue)), options_(std::move(options)),
      queue_(options_.queue ? options_.queue : SerialQueue::create("corvane.pairing")),
      discovery_(Discovery::create(serviceType, dnsSd_)) {
  // Capped here as in setDeviceName, so every reveal and advertisement carries a name the other
  // side accepts.
  deviceName_ = revealableName(std::move(deviceName));
  // Only filled in when the Options leave it empty; the default accepts hosts on the machine's
  // local subnets.
  if (!options_.isLocalCaller)
    options_.isLocalCaller = [](const Endpoint::Host &host) {
      return LocalAddresses::isLocalHost(host, LocalAddresses::localSubnets());
    };
}

PairingCoordinator::~PairingCoordinator() {
  // Timers and handlers are cleared before the cancels, so nothing started by this teardown posts
  // back to a coordinator that is going away.
  expiry_.cancel();
  callerDeadline_.cancel();
  dropCallers();
  if (listener_) {
    listener_->setStateHandler(nullptr);
    listener_->setNewConnectionHandler(nullptr);
    listener_->cancel();
  }
  if (connection_) {
    connection_->setStateHandler(nullptr);
    connection_->cancelOrAbort();
  }
  // Once these return no socket or discovery event of ours is still on its way to the main
  // queue, which the owner may take down right after us.
  discovery_->queue()->sync([discovery = discovery_] {
    discovery->onChange = nullptr;
    discovery->stop();
  });
  // An empty sync waits until every block already queued on the pairing queue has run.
  queue_->sync([] {});
}

// --- published state ---

void PairingCoordinator::publish() {
  if (onChange)
    onChange();
}

void PairingCoordinator::setState(State state) {
  // Publishes on every call, even when the new state equals the old one.
  state_ = std::move(state);
  publish();
}

void PairingCoordinator::setDeviceName(std::string name) {
  expectOnQueue(*mainQueue_, mainQueueContract);
  deviceName_ = revealableName(std::move(name));
}

void PairingCoordinator::updateCandidates(std::vector<NearbyDevice> devices) {
  // The paired set is read fresh on each update; a device paired later stays listed until the next
  // discovery change or stopPairing.
  std::set<std::string> paired;
  for (const auto &peer : peerStore_->peers())
    paired.insert(peer.deviceID);
  // Our own advertisement is recognised by the fingerprint of our public key and skipped.
  const std::string self = fingerprint(identity_.publicKey());
  std::vector<NearbyDevice> kept;
  for (auto &device : devices) {
    if (device.deviceID == self || paired.contains(device.deviceID))
      continue;
    // Advertised names come from other machines; the endpoint keeps the raw one to resolve.
    device.name = cleanDisplayText(device.name, candidateNameLength);
    kept.push_back(std::move(device));
  }
  candidates_ = std::move(kept);
  publish();
}

// --- pairing run ---

void PairingCoordinator::startPairing() {
  expectOnQueue(*mainQueue_, mainQueueContract);
  // stopPairing resets everything first, so calling startPairing again restarts with a fresh
  // attempt count, listener and expiry timer.
  stopPairing();
  attempts_ = 0;
  setState(State::searching());
  discovery_->start();
  startListener({});
  // After expiryDelay the whole run ends with timedOutText unless it has already succeeded;
  // stopPairing sets idle and the failed state then replaces it.
  expiry_ = mainQueue_->postAfter(options_.expiryDelay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->state_.kind == State::Kind::success)
      return;
    self->stopPairing();
    self->setState(State::failed(timedOutText));
  });
}

void PairingCoordinator::stopPairing() {
  expectOnQueue(*mainQueue_, mainQueueContract);
  expiry_.cancel();
  expiry_ = WorkItem();
  if (listener_) {
    // The listener is taken out of listener_ before its handlers are cleared, so any event already
    // posted for it finds isCurrent false.
    auto old = std::move(listener_);
    listener_.reset();
    old->setStateHandler(nullptr);
    old->setNewConnectionHandler(nullptr);
    old->cancel();
  }
  // Cleared so the published state no longer shows a port.
  port_.reset();
  discovery_->stop();
  candidates_.clear();
  dropCallers();
  endAttempt();
  // A success stays visible after the run is stopped; any other state goes back to idle.
  if (state_.kind != State::Kind::success)
    state_ = State::idle();
  publish();
}

// Ends the current attempt only; the published state is left for the caller to set.
void PairingCoordinator::endAttempt() {
  if (connection_) {
    auto old = std::move(connection_);
    connection_.reset();
    old->setStateHandler(nullptr);
    old->cancelOrAbort();
  }
  callerDeadline_.cancel();
  callerDeadline_ = WorkItem();
  pendingPeer_.reset();
  pendingHost_.reset();
  localConfirmed_ = false;
  remoteConfirmed_ = false;
  nonce_.clear();
}

void PairingCoordinator::connectionLost() {
  // A failure reported after success leaves the success state in place.
  if (state_.kind == State::Kind::success)
    return;
  failAttempt(connectionLostText);
}

void PairingCoordinator::failAttempt(const std::string &text) {
  endAttempt();
  setState(State::failed(text));
}

// Handlers hold the connection weakly; an expired or replaced one gives false, so its late events
// are ignored.
bool PairingCoordinator::isCurrent(const std::weak_ptr<Connection> &connection) const {
  auto alive = connection.lock();
  return alive && alive == connection_;
}

bool PairingCoordinator::isCurrent(const std::weak_ptr<Listener> &listener) const {
  auto alive = listener.lock();
  return alive && alive == listener_;
}

// Attempts count from startPairing. With attemptLimit at 3, calls one to three return true and the
// fourth ends the run with tooManyAttemptsText.
bool PairingCoordinator::countAttempt() {
  attempts_ += 1;
  if (attempts_ <= attemptLimit)
    return true;
  stopPairing();
  setState(State::failed(tooManyAttemptsText));
  return false;
}

// --- listener ---

void PairingCoordinator::startListener(ListenTry attempt) {
  Parameters parameters = Parameters::tcp();
  parameters.includePeerToPeer = true;
  // The attempt tells listenPort which port to try; a failed create leaves no listener and a
  // failed state.
  auto created = Listener::create(parameters, listenPort(options_.preferredPort, attempt));
  if (!created) {
    setState(State::failed(couldNotStartText));
    return;
  }
  auto listener = std::move(*created);

  // Advertised only when a DnsSd was given.
  if (dnsSd_)
    listener->setService(advertisedService(deviceName_, serviceType, identity_.publicKey()),
                         dnsSd_);

  std::weak_ptr<PairingCoordinator> weak = weak_from_this();
  auto mainQueue = mainQueue_;
  std::weak_ptr<Listener> identity = listener;
  listener->setNewConnectionHandler(
      [weak, mainQueue, identity](std::shared_ptr<Connection> connection) {
        // A connection arriving for a replaced listener, or after destruction, is cancelled rather
        // than left open.
        mainQueue->post([weak, identity, connection] {
          auto self = weak.lock();
          if (!self || !self->isCurrent(identity)) {
            connection->cancel();
            return;
          }
          self->handleIncomingCall(connection);
        });
      });
  // The attempt travels with each state event so that a retry continues from it.
  listener->setStateHandler([weak, mainQueue, identity, attempt](const Listener::State &state) {
    mainQueue->post([weak, identity, attempt, state] {
      if (auto self = weak.lock())
        self->listenerStateChanged(state, identity, attempt);
    });
  });

  // Replacing a listener that waits for a busy-port retry.
  if (listener_) {
    listener_->setStateHandler(nullptr);
    listener_->setNewConnectionHandler(nullptr);
    listener_->cancel();
  }
  listener_ = listener;
  listener->start(queue_);
}

void PairingCoordinator::listenerStateChanged(const Listener::State &state,
                                              const std::weak_ptr<Listener> &listener,
                                              ListenTry attempt) {
  // Events from a listener that stopPairing or a retry has replaced are ignored.
  if (!isCurrent(listener))
    return;
  switch (state.kind) {
  case Listener::State::Kind::ready:
    // The port is read from the listener once it is ready and published to the owner.
    port_ = listener_->port();
    publish();
    return;
  case Listener::State::Kind::failed: {
    // A failure without an error is treated as a default NetworkError.
    auto retry = listenRetry(options_.preferredPort, attempt, state.error.value_or(NetworkError{}),
                             options_.busyRetryDelay);
    if (!retry) {
      // With no retry the port is cleared and published; listener_ itself stays set.
      port_.reset();
      publish();
      return;
    }
    // The failed listener stays in listener_ until startListener replaces it, so the delayed retry
    // runs only if nothing replaced it in between.
    listener_->cancel();
    if (retry->delay > 0) {
      mainQueue_->postAfter(retry->delay, [weak = weak_from_this(), listener, next = retry->next] {
        if (auto self = weak.lock(); self && self->isCurrent(listener))
          self->startListener(next);
      });
    } else {
      startListener(retry->next);
    }
    return;
  }
  default: return;
  }
}

// --- calls ---

std::optional<std::string> PairingCoordinator::peerAddressText(const Endpoint &endpoint) {
  // Only host-and-port endpoints give text; any other kind leaves pendingHost_ empty.
  if (const auto *hostPort = endpoint.asHostPort())
    return hostPort->host.text();
  return std::nullopt;
}

std::string PairingCoordinator::callerSource(const Endpoint::Host &host) {
  // A mapped address counts as its IPv4 form, so one machine reaching us both ways is one address.
  if (auto ipv4 = mappedIPv4(host))
    return ipv4->text();
  return host.text();
}

std::string PairingCoordinator::callerNetwork(const Endpoint::Host &host) {
  // IPv4 and mapped hosts are their own network; other IPv6 hosts are grouped by their first eight
  // bytes plus the scope, so fe80::1 and fe80::2 on one link give the same text.
  if (host.kind != Endpoint::Host::Kind::ipv6 || mappedIPv4(host))
    return callerSource(host);
  // The zone keeps the link-local prefixes of two links apart.
  std::array<std::uint8_t, 16> prefix{};
  std::copy(host.address.begin(), host.address.begin() + 8, prefix.begin());
  return Endpoint::Host::ipv6(prefix, host.scopeID).text() + "/64";
}

void PairingCoordinator::handleIncomingCall(const std::shared_ptr<Connection> &connection) {
  const auto remote = connection->remoteEndpoint();
  const auto *hostPort = remote ? remote->asHostPort() : nullptr;
  // A missing remote endpoint is refused like an outside one.
  if (!hostPort || !options_.isLocalCaller(hostPort->host)) {
    Logger::pairing().info("Refused a pairing call from outside the local network");
    connection->cancel();
    return;
  }
  if (!listener_) {
    connection->cancel();
    return;
  }
  // Served beside the others until its commit arrives; nothing the user sees changes before.
  const std::string address = callerSource(hostPort->host);
  const std::string network = callerNetwork(hostPort->host);
  // Room is made before the new caller is added, so the one arriving is never the one dropped.
  makeRoomForCaller(address);
  // Ids only grow, starting at 1, so a smaller id always arrived earlier.
  const std::uint64_t caller = ++callersAccepted_;
  std::weak_ptr<PairingCoordinator> weak = weak_from_this();
  auto mainQueue = mainQueue_;
  // A caller that sends no commit within callerDeadline is dropped.
  auto deadline = mainQueue_->postAfter(options_.callerDeadline, [weak, caller] {
    if (auto self = weak.lock())
      self->dropCaller(caller, "no commit in time");
  });
  callers_.emplace(caller, Caller{connection, deadline, address, network});
  // Events are looked up by id, so those of a caller already dropped or promoted do nothing.
  connection->setStateHandler([weak, mainQueue, caller](const Connection::State &state) {
    mainQueue->post([weak, caller, kind = state.kind] {
      if (auto self = weak.lock())
        self->callerStateChanged(caller, kind);
    });
  });
  connection->start(queue_);
}

void PairingCoordinator::callerStateChanged(std::uint64_t caller, Connection::State::Kind kind) {
  auto entry = callers_.find(caller);
  if (entry == callers_.end())
    return;
  // Failed or cancelled before a commit: the caller leaves the waiting set.
  if (kind == Connection::State::Kind::failed || kind == Connection::State::Kind::cancelled) {
    dropCaller(caller, "connection lost");
    return;
  }
  // Only ready starts the read; other kinds are ignored.
  if (kind != Connection::State::Kind::ready)
    return;
  // Exactly one frame is read from a waiting caller; the result decides between promotion and
  // drop.
  receiveFrame(entry->second.connection, [weak = weak_from_this(), mainQueue = mainQueue_,
                                          caller](std::expected<Frame, ChannelError> result) {
    mainQueue->post([weak, caller, result = std::move(result)] {
      if (auto self = weak.lock())
        self->callerCommitArrived(caller, result);
    });
  });
}

void PairingCoordinator::callerCommitArrived(std::uint64_t caller,
                                             const std::expected<Frame, ChannelError> &result) {
  auto entry = callers_.find(caller);
  if (entry == callers_.end())
    return;
  // An error or malformed frame gives no commit.
  auto commit = PairingProtocol::responderReadsCommit(result);
  if (!commit) {
    dropCaller(caller, "nothing valid sent");
    return;
  }
  // Another attempt is under way: closed unseen.
  if (!isOpenForCalls(state_) || !listener_) {
    dropCaller(caller, "another attempt under way");
    return;
  }
  // Removed from callers_ before countAttempt, because a run ended there clears callers_; this
  // connection is closed below instead.
  auto connection = std::move(entry->second.connection);
  entry->second.deadline.cancel();
  callers_.erase(entry);
  // A valid commit: an attempt at the code. Past the limit the run ends here, before our
  // reveal gives anything away.
  if (!countAttempt()) {
    connection->setStateHandler(nullptr);
    connection->cancel();
    return;
  }

  connection_ = connection;
  const auto remote = connection->remoteEndpoint();
  // The address is kept for onPaired once pairing succeeds.
  pendingHost_ = remote ? peerAddressText(*remote) : std::nullopt;
  // A fresh nonce for each attempt; endAttempt clears it.
  nonce_ = randomBytes(PairingProtocol::nonceLength);
  std::weak_ptr<PairingCoordinator> weak = weak_from_this();
  auto mainQueue = mainQueue_;
  std::weak_ptr<Connection> identity = connection;
  // After promotion only failed matters; a cancelled state is ignored here.
  connection->setStateHandler([weak, mainQueue, identity](const Connection::State &state) {
    if (state.kind != Connection::State::Kind::failed)
      return;
    mainQueue->post([weak, identity] {
      if (auto self = weak.lock(); self && self->isCurrent(identity))
        self->connectionLost();
    });
  });
  // A caller that stalls before its reveal is ended as if its reveal had failed to arrive.
  callerDeadline_ = mainQueue_->postAfter(options_.callerDeadline, [weak, identity] {
    auto self = weak.lock();
    // pendingPeer_ is set by enterCompare once the reveal checks out, which also cancels this
    // timer.
    if (self && self->isCurrent(identity) && !self->pendingPeer_)
      self->failAttempt(PairingProtocol::unverifiedText);
  });
  // The peer's name is unknown until its reveal arrives.
  setState(State::connecting(PairingProtocol::unknownPeerName));
  runResponder(connection, *commit);
}

void PairingCoordinator::makeRoomForCaller(const std::string &address) {
  // Callers are kept by order of arrival: the first of an address is its oldest.
  struct Waiting {
    std::size_t count = 0;
    std::uint64_t oldest = 0;
  };
  // Counts and oldest ids per address and per network, built from the waiting callers in arrival
  // order.
  std::map<std::string, Waiting> byAddress, byNetwork;
  std::map<std::string, std::string> networkOf;
  for (const auto &[caller, entry] : callers_) {
    networkOf[entry.address] = entry.network;
    for (auto *waiting : {&byAddress[entry.address], &byNetwork[entry.network]})
      if (waiting->count++ == 0)
        waiting->oldest = caller;
  }
  // The per-address limit is checked first; when it drops a caller, the total is not checked
  // again.
  if (auto own = byAddress.find(address);
      own != byAddress.end() && own->second.count >= callersPerAddress) {
    dropCaller(own->second.oldest, "too many callers from one address");
    return;
  }
  // Below the total limit nothing more is dropped.
  if (callers_.size() < callerLimit)
    return;
  // The busiest address of the busiest network; among equals the one waiting longest.
  const auto lessBusy = [](const auto &a, const auto &b) {
    // Fewer callers ranks lower; among equal counts a later oldest id ranks lower, so max_element
    // picks the busiest and, on ties, the longest waiting.
    return a.second.count != b.second.count ? a.second.count < b.second.count
                                            : a.second.oldest > b.second.oldest;
  };
  // Example: callers 1 and 2 from A and 3 from B on one network, 4 from C on another. The first
  // network has three and is chosen; A has two, so caller 1 is dropped.
  const auto network = std::max_element(byNetwork.begin(), byNetwork.end(), lessBusy)->first;
  std::erase_if(byAddress, [&](const auto &entry) { return networkOf[entry.first] != network; });
  dropCaller(std::max_element(byAddress.begin(), byAddress.end(), lessBusy)->second.oldest,
             "too many callers at once");
}

// An unknown id does nothing, so a deadline firing after promotion is harmless.
void PairingCoordinator::dropCaller(std::uint64_t caller, const char *reason) {
  auto entry = callers_.find(caller);
  if (entry == callers_.end())
    return;
  auto connection = std::move(entry->second.connection);
  entry->second.deadline.cancel();
  callers_.erase(entry);
  Logger::pairing().info(std::string("Closed a pairing call: ") + reason);
  connection->setStateHandler(nullptr);
  connection->cancel();
}

void PairingCoordinator::dropCallers() {
  // Moved out first so callers_ is already empty while the connections are cancelled.
  auto callers = std::move(callers_);
  callers_.clear();
  for (auto &[caller, entry] : callers) {
    entry.deadline.cancel();
    entry.connection->setStateHandler(nullptr);
    entry.connection->cancel();
  }
}

void PairingCoordinator::pairWith(Endpoint endpoint, std::string name,
                                  std::optional<std::string> host) {
  expectOnQueue(*mainQueue_, mainQueueContract);
  // Ignored unless a run is open with its listener, so pairWith needs startPairing first.
  if (!isOpenForCalls(state_) || !listener_)
    return;
  setState(State::connecting(name));

  Parameters parameters = Parameters::tcp();
  parameters.connectionTimeout = connectionTimeout;
  parameters.includePeerToPeer = true;
  auto connection = Connection::create(std::move(endpoint), parameters);
  // Stored before start so the connection's first events already find it current.
  connection_ = connection;
  pendingHost_ = std::move(host);
  nonce_ = randomBytes(PairingProtocol::nonceLength);

  std::weak_ptr<PairingCoordinator> weak = weak_from_this();
  auto mainQueue = mainQueue_;
  std::weak_ptr<Connection> identity = connection;
  connection->setStateHandler(
      [weak, mainQueue, identity, name = std::move(name)](const Connection::State &state) {
        mainQueue->post([weak, mainQueue, identity, name, kind = state.kind] {
          auto self = weak.lock();
          if (!self || !self->isCurrent(identity))
            return;
          // Waiting ends the attempt at once instead of letting the connection keep retrying.
          if (kind == Connection::State::Kind::waiting || kind == Connection::State::Kind::failed) {
            self->failAttempt(couldNotReachText(name));
          } else if (kind == Connection::State::Kind::ready) {
            // Our commit goes out now: this is an attempt at the code.
            if (!self->countAttempt())
              return;
            // From now on only a failure matters: the peer is reached.
            self->connection_->setStateHandler(
                [weak, mainQueue, identity](const Connection::State &later) {
                  if (later.kind != Connection::State::Kind::failed)
                    return;
                  mainQueue->post([weak, identity] {
                    if (auto self = weak.lock(); self && self->isCurrent(identity))
                      self->connectionLost();
                  });
                });
            // connection_ is used rather than the captured weak pointer; isCurrent has just shown
            // they are the same.
            self->runInitiator(self->connection_);
          }
        });
      });
  connection->start(queue_);
}

// --- the exchange ---

void PairingCoordinator::receive(const std::shared_ptr<Connection> &connection,
                                 std::function<void(std::expected<Frame, ChannelError>)> next) {
  // next runs on the main queue only while the coordinator lives and the connection is current,
  // which is why the exchange closures can capture this.
  receiveFrame(connection, [weak = weak_from_this(), mainQueue = mainQueue_,
                            identity = std::weak_ptr<Connection>(connection),
                            next = std::move(next)](std::expected<Frame, ChannelError> result) {
    mainQueue->post([weak, identity, next, result = std::move(result)] {
      auto self = weak.lock();
      if (self && self->isCurrent(identity))
        next(result);
    });
  });
}

// The initiator commits first, reads the peer's reveal, then sends its own, so its key, nonce and
// name are fixed before it sees the peer's.
void PairingCoordinator::runInitiator(const std::shared_ptr<Connection> &connection) {
  const Bytes ownKey = identity_.publicKey();
  // Copies taken now, because endAttempt clears nonce_ while a read may still be pending.
  const Bytes nonce = nonce_;
  // The name committed to is ours now, not the one we found the other side under.
  (void)sendFrame(connection, PairingProtocol::commitFrame(
                                  PairingProtocol::commitDigest(ownKey, nonce, deviceName_)));
  receive(connection, [this, connection, ownKey, nonce](auto result) {
    auto reveal = PairingProtocol::initiatorReadsReveal(result, ownKey);
    if (!reveal) {
      failAttempt(reveal.error());
      return;
    }
    (void)sendFrame(connection, PairingProtocol::revealFrame({ownKey, nonce, deviceName_}));
    // Arguments go initiator first; the responder passes the same order from its side, so both
    // compute one code.
    auto code = PairingProtocol::shortAuthCode(ownKey, reveal->publicKey, nonce, reveal->nonce);
    enterCompare(connection, code, PairingProtocol::pendingPeer(*reveal, referenceDateNow()));
  });
}

// The responder already holds the commit, so it reveals first and then checks the initiator's
// reveal against that commit.
void PairingCoordinator::runResponder(const std::shared_ptr<Connection> &connection,
                                      const Bytes &commit) {
  const Bytes ownKey = identity_.publicKey();
  const Bytes nonce = nonce_;
  (void)sendFrame(connection, PairingProtocol::revealFrame({ownKey, nonce, deviceName_}));
  receive(connection, [this, connection, ownKey, nonce, commit](auto result) {
    auto reveal = PairingProtocol::responderReadsReveal(result, commit, ownKey);
    if (!reveal) {
      failAttempt(reveal.error());
      return;
    }
    // Here the peer is the initiator, so its key and nonce come first, matching runInitiator.
    auto code = PairingProtocol::shortAuthCode(reveal->publicKey, ownKey, reveal->nonce, nonce);
    enterCompare(connection, code, PairingProtocol::pendingPeer(*reveal, referenceDateNow()));
  });
}

void PairingCoordinator::enterCompare(const std::shared_ptr<Connection> &connection,
                                      const std::string &code, const PairedPeer &peer) {
  // What is left is the users' to do; the 120 s of the run bound it.
  callerDeadline_.cancel();
  // Held until both sides confirm; it also tells the caller deadline that the reveal arrived.
  pendingPeer_ = peer;
  // The last frame of the exchange; nothing is read after it.
  receive(connection, [this](auto result) {
    // Anything but a confirmation, a refusal or read error included, ends the attempt unless it
    // already succeeded.
    if (PairingProtocol::confirmationReceived(result)) {
      remoteConfirmed_ = true;
      finishIfConfirmed();
    } else if (state_.kind != State::Kind::success) {
      failAttempt(PairingProtocol::cancelledText);
    }
  });
  // The code is shown only after the final read is queued.
  setState(State::compare(code, peer.name));
}

void PairingCoordinator::confirm() {
  expectOnQueue(*mainQueue_, mainQueueContract);
  // Only valid while comparing with a live connection; repeated calls after the state changes do
  // nothing.
  if (state_.kind != State::Kind::compare || !connection_)
    return;
  localConfirmed_ = true;
  (void)sendFrame(connection_, PairingProtocol::confirmFrame(true));
  // The code and name carry over to the waiting state; if the peer confirmed first,
  // finishIfConfirmed completes at once.
  setState(State::waitingForPeer(state_.code, state_.name));
  finishIfConfirmed();
}

void PairingCoordinator::cancel() {
  expectOnQueue(*mainQueue_, mainQueueContract);
  // Taken out of connection_ first, so any event already posted for it finds isCurrent false.
  if (auto connection = std::move(connection_)) {
    connection_.reset();
    connection->setStateHandler(nullptr);
    // Closed once the refusal is out, so that the other side reads it rather than a reset; and
    // in any case soon.
    auto sent = sendFrame(connection, PairingProtocol::confirmFrame(false),
                          [connection](auto) { connection->cancel([] {}); });
    if (!sent)
      connection->cancel();
    // A graceful close after closeDelay whatever happened to the send, and an abort after
    // lastWordWait if the close still has not finished.
    mainQueue_->postAfter(closeDelay, [connection] { connection->cancel([] {}); });
    mainQueue_->postAfter(options_.lastWordWait, [connection] { connection->abort(); });
  }
  endAttempt();
  // With a listener still open the run goes back to searching for another attempt.
  setState(listener_ ? State::searching() : State::idle());
}

void PairingCoordinator::finishIfConfirmed() {
  // Needs both confirmations and a verified peer; the order in which they arrive does not matter.
  if (!localConfirmed_ || !remoteConfirmed_ || !pendingPeer_)
    return;
  PairedPeer peer = *pendingPeer_;
  // The peer is stored before the state changes, so the owner sees it as paired by the time
  // onPaired runs.
  peerStore_->add(peer);
  Logger::pairing().info("Paired with " + peer.deviceID);

  // The connection is held for closeDelay so our confirmation can reach the peer, then aborted
  // after lastWordWait at the latest.
  if (auto connection = std::move(connection_)) {
    connection_.reset();
    connection->setStateHandler(nullptr);
    mainQueue_->postAfter(closeDelay, [connection] { connection->cancel([] {}); });
    mainQueue_->postAfter(options_.lastWordWait, [connection] { connection->abort(); });
  }
  // The host is taken before the reset so it can go to onPaired.
  auto host = std::move(pendingHost_);
  pendingPeer_.reset();
  pendingHost_.reset();
  localConfirmed_ = false;
  remoteConfirmed_ = false;
  nonce_.clear();
  setState(State::success(peer.name));
  if (onPaired)
    onPaired(peer.deviceID, host);
}

} // namespace corvane
