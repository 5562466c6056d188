/*
 * Provides a gtest fixture that builds a ServiceManager whose every outside effect is a lambda
 * writing into a Recorder, with time driven by a ManualMainQueue. The Recorder plays two roles: it
 * logs each call the manager makes, and it supplies canned answers for socket binds, probes,
 * versions and health checks. Any hook that is set replaces the canned answer. Tests call make()
 * first, then use pair, bringOnline or onlineSharing to push peers through the manager's peer
 * store, discovery and link-event entry points. TearDown shuts the manager down, drains the queue
 * and only then releases it.
 */
#pragma once

#include "brimvale/manager/ServiceManager.h"
#include "brimvale/platform/ManualMainQueue.h"
#include "brimvale/platform/MemorySecretStore.h"
#include "brimvale/platform/RegistryDnsSd.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace corvane::testing {

// currentName hands back whatever the test last put in name, so leaving it unset reports no
// network name.
class FakeWifi : public WifiName {
public:
  std::optional<std::string> name;
  std::optional<std::string> currentName() const override { return name; }
};

// What the manager asked of its components, and the answers of the fake loopback tests.
struct Recorder {
  // One entry per updateGateway call, in call order, so back() is the latest pass.
  std::vector<ServiceManager::Announcement> gateway;
  int gatewayStarts = 0;
  int gatewayRestarts = 0;
  std::vector<std::string> revoked;
  std::vector<std::vector<ProxyManager::Route>> proxy;
  std::vector<std::string> stoppedPeers;
  std::vector<std::string> resetPeers;
  std::vector<std::string> linksStarted;
  std::vector<std::string> linksStopped;
  std::vector<std::pair<std::string, bool>> endpointUpdates;
  // A port missing from either table reads as BindResult::free.
  std::map<int, BindResult> bind4;
  std::map<int, BindResult> bind6;
  std::set<int> listening4;
  std::set<int> listening6;
  // Counts every canBindLoopbackPort call, whichever family it asks about.
  int bindTests = 0;
  // (share id, side, port) that a route's own listener holds, open or still closing.
  std::set<std::tuple<std::string, AddressFamily, int>> routeHolds;
  // Probes of this Mac's shares: the port accepts on that host only, or on both. A probe that
  // is refused answers at once, or after its whole time-out when probesTakeTimeout is set.
  std::map<int, Endpoint::Host> answering;
  std::set<int> answeringBoth;
  bool probesTakeTimeout = false;
  struct Probe {
    Endpoint::Host host;
    int port = 0;
    double timeout = 0;
    // Queue time at which the probe was made, not when it was answered.
    double at = 0;
  };
  std::vector<Probe> probes;
  // Replaces the answers above when set.
  std::function<void(const Endpoint::Host &, int, std::function<void(bool)>)> acceptsHook;
  // Versions by port (none: the read yields nothing), and the reads made.
  std::map<int, std::string> versionAnswers;
  std::vector<int> versionReads;
  std::function<void(int, std::function<void(std::optional<std::string>)>)> versionHook;
  // Health checks: a port in `unhealthy` does not answer like its kind.
  std::set<int> unhealthy;
  std::vector<std::pair<int, double>> healthChecks;
  std::function<void(int, std::function<void(bool)>)> healthHook;
  int reloads = 0;
  std::function<void()> controlPosted;
  // Notes shown, wake sendings (each answered with wakeSent), and the sleep watcher's calls.
  std::vector<NotificationRules::Note> notes;
  std::vector<std::vector<std::string>> wakeSends;
  // Returned by every sendWake call.
  int wakeSent = 1;
  // Saved by watchSleep so a test can play the sleep and wake callbacks itself.
  std::function<void(std::function<void()>)> willSleep;
  std::function<void()> didWake;
};

// A manager on a manual main queue with virtual time and fake components.
class ManagerTest : public ::testing::Test {
protected:
  // Shutdown runs first so anything it posts still finds the manager alive when runUntilIdle
  // drains the queue; the manager is released only after that.
  void TearDown() override {
    if (manager)
      manager->shutdown();
    queue->runUntilIdle();
    manager.reset();
  }

  // Every call gets a fresh DNS-SD registry but shares this fixture's queue, store, defaults and
  // wifi. Both clocks read queue time, and dateClock adds 1000: at queue time 5, dateClock gives
  // 1005.
  ServiceManager::Setup setup(bool preview = false) {
    ServiceManager::Setup s;
    s.mainQueue = queue;
    s.store = store;
    s.isPreview = preview;
    s.defaults = defaults;
    s.controlDefaults = controlDefaults;
    s.dnsSd = RegistryDnsSd::create(DnsSdRegistry::create());
    s.wifi = wifi;
    s.hostName = "studio";
    ManualMainQueue *clock = queue.get();
    s.continuousClock = [clock] { return clock->now(); };
    s.dateClock = [clock] { return 1000 + clock->now(); };
    // The lambdas capture raw pointers to the recorder and the queue, so they must not run once
    // the fixture is gone.
    Recorder *r = &recorder;
    auto &e = s.effects;
    e.updateGateway = [r](std::vector<SharedServiceInfo> services, Gateway::Access access) {
      r->gateway.push_back({std::move(services), std::move(access)});
    };
    e.startGateway = [r] { ++r->gatewayStarts; };
    e.restartGateway = [r] { ++r->gatewayRestarts; };
    e.revokeAtGateway = [r](const std::string &id) { r->revoked.push_back(id); };
    e.startDiscovery = [] {};
    e.updateProxy = [r](std::vector<ProxyManager::Route> routes, auto) {
      r->proxy.push_back(std::move(routes));
    };
    e.stopProxyPeer = [r](const std::string &id) { r->stoppedPeers.push_back(id); };
    e.resetProxyPeer = [r](const std::string &id) { r->resetPeers.push_back(id); };
    e.startLink = [r](const std::shared_ptr<PeerLink> &link) {
      r->linksStarted.push_back(link->peer().deviceID);
    };
    e.stopLink = [r](const std::shared_ptr<PeerLink> &link) {
      r->linksStopped.push_back(link->peer().deviceID);
    };
    e.updateLinkEndpoint = [r](const std::shared_ptr<PeerLink> &link, Endpoint, bool force) {
      r->endpointUpdates.emplace_back(link->peer().deviceID, force);
    };
    // The probe is logged before it is answered. With no hook, a probe succeeds when its port is
    // in answeringBoth, or when answering maps the port to exactly this host. For example,
    // answering[5432] set to one host makes a probe of the other host on 5432 fail.
    e.accepts = [r, clock](const Endpoint::Host &host, int port, double timeout,
                           std::function<void(bool)> done) {
      r->probes.push_back({host, port, timeout, clock->now()});
      if (r->acceptsHook) {
        r->acceptsHook(host, port, std::move(done));
        return;
      }
      const auto found = r->answering.find(port);
      const bool ok =
          r->answeringBoth.contains(port) || (found != r->answering.end() && found->second == host);
      // When probesTakeTimeout is set, a refusal is posted after the probe's timeout, so it
      // arrives only once the test advances the queue.
      if (!ok && r->probesTakeTimeout)
        clock->postAfter(timeout, [done] { done(false); });
      else
        done(ok);
    };
    e.readVersion = [r](const std::string &, int port, ServiceCategory, const Endpoint::Host &,
                        std::function<void(std::optional<std::string>)> done) {
      r->versionReads.push_back(port);
      if (r->versionHook) {
        r->versionHook(port, std::move(done));
        return;
      }
      const auto found = r->versionAnswers.find(port);
      // A port with no entry in versionAnswers yields nullopt, the same as a read that found
      // nothing.
      done(found == r->versionAnswers.end() ? std::nullopt : std::optional(found->second));
    };
    e.checkAnswersLikeKind = [r, clock](const ServiceVersion::Kind &, int port,
                                        const Endpoint::Host &, std::function<void(bool)> done) {
      r->healthChecks.emplace_back(port, clock->now());
      if (r->healthHook) {
        r->healthHook(port, std::move(done));
        return;
      }
      // Every port is healthy unless it is listed in unhealthy.
      done(!r->unhealthy.contains(port));
    };
    e.canBindLoopbackPort = [r](AddressFamily family, int port) {
      ++r->bindTests;
      // Any family other than ipv4 is looked up in bind6.
      auto &table = family == AddressFamily::ipv4 ? r->bind4 : r->bind6;
      auto found = table.find(port);
      return found == table.end() ? BindResult::free : found->second;
    };
    e.routeHoldsPort = [r](const RouteKey &key, AddressFamily family, int port) {
      // The match uses only the share id, family and port; the peer in the key is ignored.
      return r->routeHolds.contains({key.serviceID, family, port});
    };
    e.isPortListening = [r](AddressFamily family, int port) {
      return (family == AddressFamily::ipv4 ? r->listening4 : r->listening6).contains(port);
    };
    e.reloadControls = [r] { ++r->reloads; };
    // The returned int is only a token for the manager to hold. The saved callback lets a test act
    // as if a control request had been posted.
    e.observeControlRequests = [r](std::function<void()> posted) -> std::shared_ptr<void> {
      r->controlPosted = std::move(posted);
      return std::make_shared<int>(0);
    };
    e.postNote = [r](const NotificationRules::Note &note) { r->notes.push_back(note); };
    e.sendWake = [r](const std::vector<std::string> &hardware) {
      r->wakeSends.push_back(hardware);
      return r->wakeSent;
    };
    e.watchSleep = [r](std::function<void(std::function<void()>)> willSleep,
                       std::function<void()> didWake) -> std::shared_ptr<void> {
      r->willSleep = std::move(willSleep);
      r->didWake = std::move(didWake);
      return std::make_shared<int>(0);
    };
    return s;
  }

  std::shared_ptr<ServiceManager> make(bool preview = false) {
    manager = ServiceManager::create(setup(preview));
    // Draining here runs the startup work the manager posts before the test inspects its state.
    queue->runUntilIdle();
    return manager;
  }

  // A paired Mac with a usable key, added to the manager's store.
  PairedPeer pair(const std::string &name) {
    // Each call builds its peer from a newly generated identity and drains the queue after adding
    // it to the store.
    const auto identity = DeviceIdentity::generate();
    PairedPeer peer{identity.deviceID(), name, identity.publicKey(), 0};
    manager->peers()->add(peer);
    queue->runUntilIdle();
    return peer;
  }

  static NearbyDevice nearbyDevice(const PairedPeer &peer, std::uint16_t port = 46310) {
    // Every device points at IPv4 loopback, and all of them share the default port unless one is
    // given.
    return NearbyDevice{peer.deviceID, peer.name,
                        Endpoint::hostPort(Endpoint::Host::loopbackIPv4(), port)};
  }

  static SharedServiceInfo offered(const std::string &id, const std::string &name, int port,
                                   bool running = true) {
    SharedServiceInfo info;
    info.id = id;
    info.name = name;
    info.port = port;
    info.running = running;
    // The category is always "Database", whatever the name.
    info.category = "Database";
    return info;
  }

  // Discovered, linked and reporting these shares.
  void bringOnline(const std::vector<PairedPeer> &peers) {
    std::vector<NearbyDevice> devices;
    for (const auto &peer : peers)
      devices.push_back(nearbyDevice(peer));
    // The discovery change lists only the peers given in this call.
    manager->relayDiscoveryChange(devices);
  }

  // A paired Mac, discovered and reporting one running share.
  PairedPeer onlineSharing(const std::string &name, const SharedServiceInfo &share) {
    const auto mac = pair(name);
    bringOnline({mac});
    // The queue is not drained after this link event, so anything it posts waits until the test
    // runs the queue.
    manager->handleLinkEvent({share}, {}, std::nullopt, mac.deviceID);
    return mac;
  }

  const IncomingService *row(const std::string &peerID, const std::string &serviceID) const {
    // Scans the manager's current incoming rows and returns nullptr when no row has this peer and
    // service.
    for (const auto &each : manager->incoming.get())
      if (each.key == RouteKey{peerID, serviceID})
        return &each;
    return nullptr;
  }

  // These members are created before SetUp and handed to the manager through setup(), so a test
  // may change defaults, wifi or the store before calling make().
  std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<UserDefaults> defaults{UserDefaults::inMemory()};
  std::shared_ptr<UserDefaults> controlDefaults{UserDefaults::inMemory()};
  std::shared_ptr<FakeWifi> wifi = std::make_shared<FakeWifi>();
  Recorder recorder;
  std::shared_ptr<ServiceManager> manager;
};

} // namespace corvane::testing
