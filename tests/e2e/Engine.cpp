/*
 * Wires one machine's gateway, discovery, paired-peer store, proxy and optional pairing
 * coordinator together, and records what they report into an Observed value guarded by mutex_.
 * Change callbacks from the peer store and from discovery are re-posted onto the links queue, and
 * only that queue touches nearby_, knownPeers_, links_, offered_ and chosenPorts_. Each such
 * change runs reconcileLinks, which keeps one PeerLink per nearby paired device, and then
 * updateRoutes, which gives the proxy one route per offered service. start needs an engine owned
 * through create, because it calls weak_from_this; stop drains every queue and also runs from the
 * destructor.
 */
#include "tests/e2e/Engine.h"

#include "brimvale/foundation/PairKeys.h"
#include "brimvale/network/PairingCoordinator.h"
#include "brimvale/platform/Clock.h"
#include "brimvale/platform/SerialQueue.h"
#include "tests/support/LoopbackPorts.h"

#include <chrono>

namespace corvane::e2e {

// Both maps must have the key and the status must be the listening case; a recorded port whose
// listener is not up yet gives nullopt.
std::optional<std::uint16_t> Engine::Observed::listeningPort(const RouteKey &key) const {
  const auto state = status.find(key);
  const auto port = localPorts.find(key);
  if (state == status.end() || port == localPorts.end() ||
      state->second.which() != ProxyManager::Status::Case::listening)
    return std::nullopt;
  return static_cast<std::uint16_t>(port->second);
}

std::shared_ptr<Engine> Engine::create(Options options) {
  // Plain new because the constructor is private; shared ownership must exist before start, which
  // relies on weak_from_this.
  return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

Engine::Engine(Options options)
    : name_(options.name), options_(std::move(options)),
      identity_(DeviceIdentity::loadOrCreateIdentity(*options_.secrets)),
      peerStore_(std::make_shared<PairedPeerStore>(options_.secrets)),
      linksQueue_(SerialQueue::create("corvane.links")) {
  gateway_ = Gateway::create(identity_, peerStore_, name_, options_.dnsSd, options_.gateway);
  discovery_ = Discovery::create("_corvane._tcp", options_.dnsSd);
  proxy_ = ProxyManager::create(identity_.deviceID(), options_.proxy);
  if (options_.mainQueue)
    pairing_ = PairingCoordinator::create(identity_, peerStore_, name_, options_.dnsSd,
                                          options_.mainQueue, options_.pairing);
  // Seeding from the stored peers lets the first peersChanged tell genuine additions and removals
  // apart.
  for (const auto &peer : peerStore_->peers())
    knownPeers_.insert(peer.deviceID);
}

Engine::~Engine() {
  stop();
}

void Engine::start() {
  // Every callback holds only a weak pointer, so a component firing after the engine is gone does
  // nothing; each record also wakes callers blocked in waitUntil.
  std::weak_ptr<Engine> weak = weak_from_this();
  gateway_->setOnReady([weak](std::uint16_t port) {
    if (auto self = weak.lock())
      self->record([&](Observed &seen) { seen.gatewayPort = port; });
  });
  gateway_->setOnSessions([weak](std::vector<Gateway::Session> sessions) {
    if (auto self = weak.lock())
      self->record([&](Observed &seen) { seen.sessions = std::move(sessions); });
  });
  proxy_->setOnStatus([weak](const RouteKey &key, const ProxyManager::Status &status) {
    if (auto self = weak.lock())
      self->record([&](Observed &seen) { seen.status.insert_or_assign(key, status); });
  });
  proxy_->setOnActivity([weak](const RouteKey &key, int active) {
    if (auto self = weak.lock())
      self->record([&](Observed &seen) { seen.active.insert_or_assign(key, active); });
  });
  proxy_->setOnRefusal([weak](const RouteKey &key, const std::optional<std::string> &text) {
    if (auto self = weak.lock())
      self->record([&](Observed &seen) { seen.refusals.insert_or_assign(key, text); });
  });
  // The store calls back on whichever thread changed it; the links queue owns the reaction.
  peerStore_->setOnChange([weak](const std::vector<PairedPeer> &peers) {
    if (auto self = weak.lock())
      self->linksQueue_->post([weak, peers] {
        if (auto self = weak.lock())
          self->peersChanged(peers);
      });
  });
  discovery_->onChange = [weak](std::vector<NearbyDevice> devices) {
    if (auto self = weak.lock())
      self->linksQueue_->post([weak, devices = std::move(devices)]() mutable {
        if (auto self = weak.lock())
          self->nearbyChanged(std::move(devices));
      });
  };
  gateway_->start();
  discovery_->start();
}

void Engine::stop() {
  // Runs on the links queue so it cannot interleave with reconcileLinks; stopped_ makes a second
  // stop, such as the one from the destructor, a no-op and keeps later reconciles from creating
  // links.
  linksQueue_->sync([this] {
    if (stopped_)
      return;
    stopped_ = true;
    for (auto &[peerID, link] : links_)
      link->stop();
    links_.clear();
  });
  discovery_->stop();
  proxy_->stopAll();
  // Let every queue finish what is already posted before the objects go.
  discovery_->queue()->sync([] {});
  proxy_->queue()->sync([] {});
  gateway_->queue()->sync([] {});
  linksQueue_->sync([] {});
}

void Engine::pairDirectly(const std::string &deviceID, const std::string &name,
                          const Bytes &publicKey) {
  peerStore_->add(PairedPeer{deviceID, name, publicKey, referenceDateNow()});
}

void Engine::share(std::vector<SharedServiceInfo> services, Gateway::Access access) {
  gateway_->updateServices(std::move(services), std::move(access));
}

void Engine::assumeOffered(const std::string &peerID, std::vector<SharedServiceInfo> services) {
  // offered_ is confined to the links queue, so the change is posted there; routes appear only
  // while a link to peerID exists, and reconcileLinks erases the entry when that link goes.
  linksQueue_->post([weak = weak_from_this(), peerID, services = std::move(services)]() mutable {
    if (auto self = weak.lock()) {
      self->offered_.insert_or_assign(peerID, std::move(services));
      self->updateRoutes();
    }
  });
}

Engine::Observed Engine::snapshot() const {
  std::lock_guard lock(mutex_);
  return observed_;
}

bool Engine::waitUntil(const std::function<bool(const Observed &)> &condition,
                       double seconds) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before any waiting, so a condition that already holds
  // returns true at once; it runs with mutex_ held and must not call snapshot.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return condition(observed_); });
}

void Engine::nearbyChanged(std::vector<NearbyDevice> devices) {
  nearby_ = std::move(devices);
  reconcileLinks();
}

void Engine::peersChanged(const std::vector<PairedPeer> &peers) {
  std::set<std::string> now;
  for (const auto &peer : peers)
    now.insert(peer.deviceID);
  bool added = false;
  // Once one unseen id is found, the short-circuit keeps added true.
  for (const auto &id : now)
    added = added || !knownPeers_.contains(id);
  for (const auto &id : knownPeers_)
    if (!now.contains(id))
      gateway_->revoke(id);
  knownPeers_ = std::move(now);
  // The listener takes its keys when it starts; a new peer needs a fresh one.
  if (added)
    gateway_->restart();
  reconcileLinks();
}

void Engine::reconcileLinks() {
  if (stopped_)
    return;
  std::map<std::string, const NearbyDevice *> wanted;
  // Excludes this machine and unpaired devices; the stored pointers stay valid because nearby_ is
  // reassigned only on this same queue.
  for (const auto &device : nearby_)
    if (device.deviceID != deviceID() && peerStore_->findPeer(device.deviceID))
      wanted.emplace(device.deviceID, &device);

  for (auto it = links_.begin(); it != links_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    // Dropping a link also forgets its offered services, so the next updateRoutes withdraws their
    // routes.
    it->second->stop();
    offered_.erase(it->first);
    it = links_.erase(it);
  }

  std::weak_ptr<Engine> weak = weak_from_this();
  for (const auto &[id, device] : wanted) {
    if (auto link = links_.find(id); link != links_.end()) {
      // A link that already exists keeps running and only takes the latest advertised endpoint.
      link->second->updateEndpoint(device->endpoint, false);
      continue;
    }
    const auto peer = peerStore_->findPeer(id);
    auto keys = PairKeys::deriveKeys(identity_, peer->publicKey);
    // Without derivable keys no link is made; the next reconcile tries again.
    if (!keys)
      continue;
    auto link =
        PeerLink::create(*peer, device->endpoint, *keys, deviceID(), linksQueue_, options_.link);
    link->setOnServices([weak, id](std::vector<SharedServiceInfo> services,
                                   std::vector<std::string>, std::optional<std::string>) {
      if (auto self = weak.lock())
        self->servicesReceived(id, std::move(services));
    });
    link->setOnUnpaired([weak, id] {
      if (auto self = weak.lock())
        self->record([&](Observed &seen) { seen.unpaired.insert(id); });
    });
    links_.emplace(id, link);
    link->start();
  }
  updateRoutes();
}

void Engine::servicesReceived(const std::string &peerID, std::vector<SharedServiceInfo> services) {
  // A copy is kept here because the argument is moved into the observed map below.
  offered_.insert_or_assign(peerID, services);
  record([&](Observed &seen) {
    seen.services.insert_or_assign(peerID, std::move(services));
    ++seen.servicesFrames[peerID];
  });
  updateRoutes();
}

void Engine::updateRoutes() {
  std::vector<ProxyManager::Route> routes;
  std::unordered_map<std::string, PairKeys> keys;
  for (const auto &[peerID, services] : offered_) {
    const auto link = links_.find(peerID);
    if (link == links_.end())
      continue;
    if (auto derived = PairKeys::deriveKeys(identity_, link->second->peer().publicKey))
      keys.emplace(peerID, std::move(*derived));
    for (const auto &service : services) {
      RouteKey key{peerID, service.id};
      // chosenPorts_ is never pruned, so a service whose route is withdrawn and later offered
      // again gets the same local port back.
      auto port = chosenPorts_.find(key);
      if (port == chosenPorts_.end())
        port = chosenPorts_.emplace(key, testing::quietLoopbackPort()).first;
      routes.push_back(ProxyManager::Route{key, port->second, link->second->endpoint()});
    }
  }
  // listeningPort needs these ports, so they are recorded for each route passed to the proxy.
  record([&](Observed &seen) {
    for (const auto &route : routes)
      seen.localPorts.insert_or_assign(route.key, route.localPort);
  });
  // Only peers whose keys derive get an entry in keys, yet their routes are still passed to the
  // proxy.
  proxy_->update(std::move(routes), std::move(keys));
}

} // namespace corvane::e2e
