#pragma once

#include "brimvale/foundation/Bridge.h"
#include "brimvale/foundation/DeviceIdentity.h"
#include "brimvale/foundation/Frame.h"
#include "brimvale/foundation/PairKeys.h"
#include "brimvale/foundation/SecureChannel.h"
#include "brimvale/network/Admission.h"
#include "brimvale/network/ListenPorts.h"
#include "brimvale/network/RoadSteps.h"
#include "brimvale/platform/Clock.h"
#include "brimvale/platform/Connection.h"
#include "brimvale/platform/Listener.h"
#include "brimvale/platform/QueueContract.h"
#include "brimvale/platform/RelayQueues.h"
#include "brimvale/platform/SerialQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

class DnsSd;
class PairedPeerStore;

// The listening side of this machine: one TLS-PSK listener with a key per paired peer,
// advertised over DNS-SD, serving control connections (the list of shares, ping) and
// open-mode connections that become byte streams to one shared loopback port.
//
// The listener's state, the public operations (which hop onto `queue` and return at once) and
// the callbacks run on `queue`. Each connection is accepted on one of the relay queues, which is
// its home until it closes: its TLS handshake, challenge, hello, verdict, local connect and relay
// all run there, with no hand-over in between. The tables both sides use (keys, shares, caps,
// registries) are guarded by one lock, never held while a connection is called.
class Gateway : public std::enable_shared_from_this<Gateway> {
public:
  struct Session {
    std::string peerID;
    std::string serviceID;
    Date since = 0;
    bool operator==(const Session &) const = default;
  };

  struct Stream {
    std::shared_ptr<Connection> connection; // the connection from the peer
    std::string peerID;
    Date since = 0;
    // Its relay once running: held weakly, as the relay's own completions keep it.
    std::weak_ptr<Bridge::State> relay;
  };

  // Connection identity is the object's address; tables never compare connections by value.
  using StreamTable = std::unordered_map<const Connection *, Stream>;
  using Access = std::map<std::string, std::set<std::string>>;
  using HardwareAddresses = std::function<std::vector<std::string>()>;

  static constexpr double helloDeadline = 10.0;
  static constexpr double busyRetryDelay = listenBusyRetryDelay;
  static constexpr double failureRetryDelay = 3.0;
  static constexpr int busyAttempts = listenBusyAttempts;
  // What the gateway admits and who waits is decided by Admission; its limits, named here for
  // those that count on them.
  static constexpr std::size_t connectionLimit = Admission::connectionLimit;
  static constexpr std::size_t controlLimit = Admission::controlLimit;
  static constexpr std::size_t lastWordLimit = Admission::lastWordLimit;
  static constexpr std::size_t handshakeLimit = Admission::handshakeLimit;
  static constexpr std::size_t handshakeLimitPerSource = Admission::handshakeLimitPerSource;
  // How often the paired machines' silence is looked at (SecureChannel::silenceLimit).
  static constexpr double silenceCheckInterval = 5.0;

  struct Options {
    std::string queueLabel = "corvane.gateway";
    // The queue to run on; made from `queueLabel` when absent.
    std::shared_ptr<SerialQueue> queue;
    bool advertise = true;
    std::optional<std::uint16_t> preferredPort;
    // Tests shorten these; the defaults are the protocol's.
    double helloDeadline = Gateway::helloDeadline;
    double frameDeadline = frameCompletionDeadline;
    double busyRetryDelay = Gateway::busyRetryDelay;
    double failureRetryDelay = Gateway::failureRetryDelay;
    std::size_t handshakeLimit = Gateway::handshakeLimit;
    std::size_t handshakeLimitPerSource = Gateway::handshakeLimitPerSource;
    std::size_t lastWordLimit = Gateway::lastWordLimit;
    // A paired machine whose control links bring nothing for this long has gone without a word
    // (its Wi-Fi off, its lid closed): its streams are reset. Judged by the control links, which
    // ping every few seconds, because a stream's own silence cannot tell a vanished machine
    // from a reader that merely pauses.
    double silenceLimit = SecureChannel::silenceLimit;
    double silenceCheckInterval = Gateway::silenceCheckInterval;
    // This machine's hardware addresses for the services frame; empty gives the system's.
    HardwareAddresses hardwareAddresses;
    // Accepted connections live on this many queues of their own, from the handshake to the
    // end of the relay, so that they use several cores; 0 keeps them on the gateway's queue.
    std::size_t relayQueues = RelayQueues::defaultCount();
    // Sees each accepted connection's steps (benchmarks).
    RoadStepObserver onStep;
  };

  static std::shared_ptr<Gateway> create(DeviceIdentity identity,
                                         std::shared_ptr<PairedPeerStore> peerStore,
                                         std::string deviceName, std::shared_ptr<DnsSd> dnsSd,
                                         Options options);
  static std::shared_ptr<Gateway> create(DeviceIdentity identity,
                                         std::shared_ptr<PairedPeerStore> peerStore,
                                         std::string deviceName, std::shared_ptr<DnsSd> dnsSd);
  ~Gateway();

  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  // Callbacks run on `queue`. Set them before start().
  void setOnSessions(std::function<void(std::vector<Session>)> callback);
  void setOnAccepted(std::function<void(std::string peerID, std::string serviceID)> callback);
  void setOnReady(std::function<void(std::uint16_t port)> callback);

  void start();
  void restart();
  // The peer was removed from the paired list: its connections end, and until the next
  // restart a hello from it is answered "unpaired".
  void revoke(std::string peerID);
  void disconnect(std::string peerID, std::string serviceID);
  void rename(std::string deviceName);
  void updateServices(std::vector<SharedServiceInfo> services, Access access);

  const std::shared_ptr<SerialQueue> &queue() const { return queue_; }
  // Read on `queue` only.
  std::optional<std::uint16_t> readyPort() const {
    expectOnQueue(*queue_, "Gateway::readyPort on the gateway queue");
    return readyPort_;
  }

  // One session per stream of one service, in the table's order.
  static std::vector<Session> sessionsFromStreams(const StreamTable &streams,
                                                  const std::string &serviceID);

private:
  using Clock = Admission::Clock;
  struct Control {
    std::shared_ptr<Connection> connection;
    std::string peerID;
  };
  // Per accepted connection until its hello is verified; used on the connection's queue.
  struct Handshake {
    bool done = false;
    WorkItem deadline;
  };
  // A stream ended by this machine's own decision is reset, through its relay when it runs, so
  // that the other machine passes on a cut instead of taking it for its client's end. One that
  // already ended and only waits for the other machine to acknowledge the rest is let go, or with
  // `evenFinished` (a machine gone or unpaired, which will never take it) reset as well. Called
  // outside the lock, as the end reports back into the tables.
  struct Ending {
    std::shared_ptr<Connection> connection;
    std::weak_ptr<Bridge::State> relay;
    bool evenFinished = false;
    void operator()() const;
  };
  // A stream let in at the limit, waiting for a place: it hears on its own queue whether it has
  // one.
  struct Waiting {
    std::shared_ptr<SerialQueue> home;
    std::function<void(bool room)> done;
  };

  Gateway(DeviceIdentity identity, std::shared_ptr<PairedPeerStore> peerStore,
          std::string deviceName, std::shared_ptr<DnsSd> dnsSd, Options options);

  void startGateway(ListenTry attempt);
  void stopGateway();
  bool isCurrent(const std::weak_ptr<Listener> &listener) const;
  void listenerStateChanged(const Listener::State &state, const std::weak_ptr<Listener> &listener,
                            ListenTry attempt);

  void acceptConnection(const std::shared_ptr<Connection> &connection);
  // Under the lock: what Admission needs to know of `peerID`'s relayed streams.
  std::vector<Admission::Relay> relayFacts(const std::string &peerID) const;
  using Relays = std::vector<std::pair<Admission::Key, std::shared_ptr<Bridge::State>>>;
  // Under the lock: the relays of `keys` that still run.
  Relays relaysOf(const std::vector<Admission::Key> &keys) const;
  // Those of `leaving` kept only for the other machine's acknowledgement look at it now.
  static void askLeaving(const Relays &leaving);
  // On the new stream's queue, before its service is asked: `done(true)` once `peer` has a
  // place under the limit, at once when there is one; `done(false)` when none freed within
  // roomWait or the stream ended meanwhile. A finished stream whose every byte the other
  // machine has taken gives its place up to it, closed as it ended.
  void awaitRoom(const std::string &peerID, const std::shared_ptr<Connection> &peer,
                 std::function<void(bool room)> done);
  // Under the lock: the answers owed to `ids`, taken off the list.
  std::vector<Waiting> takeWaiting(const std::vector<Admission::WaiterID> &ids);
  static void answerWaiting(std::vector<Waiting> waiting, bool room);
  // On the waiter's queue: it has waited roomWait.
  void stopWaiting(Admission::WaiterID id);
  // On `queue`: resets the streams of every paired machine whose control links have been silent
  // for silenceLimit, then looks again after silenceCheckInterval.
  void checkSilence();
  // Under the lock: the relay of a stream's peer connection, if it runs.
  std::weak_ptr<Bridge::State> relayOf(Admission::Key key) const;
  // Under the lock: the line to log now for a stream of `peerID` refused at the limit; a line for
  // those held back is logged when it is due.
  std::optional<std::string> noteRefusedStream(const std::string &peerID,
                                               const Admission::Refusal &refusal,
                                               Clock::time_point now);
  void connectionStateChanged(const Connection::State &state,
                              const std::shared_ptr<Connection> &connection,
                              const std::shared_ptr<Handshake> &handshake);
  void handleHello(const std::expected<Frame, ChannelError> &result,
                   const std::shared_ptr<Connection> &connection, const Bytes &nonce,
                   const std::shared_ptr<Handshake> &handshake);
  void replyUnpaired(const std::shared_ptr<Connection> &connection, const Frame &hello);
  void sendErrorAndClose(const std::shared_ptr<Connection> &connection, const std::string &peerID,
                         const std::string &text);
  void readControlFrame(const std::shared_ptr<Connection> &connection);
  void controlFrameReceived(const std::expected<Frame, ChannelError> &result,
                            const std::shared_ptr<Connection> &connection);
  // `needsRoom`: the stream was let in at the limit, and waits for a place before its service is
  // asked, or is refused then.
  void openLocalStream(const SharedServiceInfo &service,
                       const std::shared_ptr<Connection> &connection, const std::string &peerID,
                       bool needsRoom);
  // Connects to the first of `hosts` that answers on `port`, on `home` (the peer connection's
  // queue); null when none does.
  void connectLoopback(std::uint16_t port, std::vector<Endpoint::Host> hosts,
                       std::shared_ptr<SerialQueue> home,
                       std::function<void(std::shared_ptr<Connection>)> completion);
  void streamConnected(const std::shared_ptr<Connection> &local,
                       const std::shared_ptr<Connection> &peer, const SharedServiceInfo &service,
                       const std::string &peerID);
  void grantStream(const std::shared_ptr<Connection> &local,
                   const std::shared_ptr<Connection> &peer, const SharedServiceInfo &service,
                   const std::string &peerID);
  void finishStream(bool failed, const SharedServiceInfo &service, const std::string &peerID,
                    const std::shared_ptr<Connection> &local,
                    const std::shared_ptr<Connection> &peer);

  // Under the lock: the connection leaves the gateway's own tables (Admission's are apart);
  // true when a stream went with it.
  bool forgetConnection(Admission::Key key);
  // From the connection's queue, once it has ended: its places are freed.
  void connectionEnded(const Connection *connection);
  // Under the lock: the services frame `peerID` may see.
  Frame servicesFrame(const std::string &peerID) const;
  void sendServices(const std::shared_ptr<Connection> &connection, Frame frame);
  // On the control connection's queue: sends the list it may see now, if it is still a control.
  void resendServices(const std::shared_ptr<Connection> &connection);
  // Under the lock.
  bool isAllowed(const std::string &serviceID, const std::string &peerID) const;
  // From any queue: the session list reaches onSessions on the gateway queue, once for a burst
  // of changes.
  void publishSessions();
  // On the gateway queue.
  void deliverSessions();
  // Sends `frame` to `peerID`, then closes the connection whatever the send's outcome, kept
  // until the frame is acknowledged (reset if not within the silence limit) while the machine has
  // fewer than lastWordLimit so kept.
  void sendAndClose(const std::shared_ptr<Connection> &connection, const std::string &peerID,
                    const Frame &frame);
  // From any queue: one of `peerID`'s last words was taken, or its socket has gone.
  void lastWordTaken(const std::string &peerID);

  std::shared_ptr<SerialQueue> queue_;
  DeviceIdentity identity_;
  std::shared_ptr<PairedPeerStore> peerStore_;
  std::shared_ptr<DnsSd> dnsSd_;
  Options options_;
  RelayQueues relays_;

  // On `queue` only.
  std::shared_ptr<Listener> listener_;
  std::optional<std::uint16_t> readyPort_;
  bool running_ = false;
  std::function<void(std::vector<Session>)> onSessions_;
  std::function<void(std::string, std::string)> onAccepted_;
  std::function<void(std::uint16_t)> onReady_;

  // Everything below is guarded by `lock_`.
  mutable std::mutex lock_;
  std::string deviceName_;
  std::unordered_map<std::string, PairKeys> pairKeys_;
  std::unordered_map<std::string, PairKeys> revokedKeys_;
  std::vector<SharedServiceInfo> services_;
  Access access_;
  // Who is let in, who holds a place and who waits.
  Admission admission_;
  // Accepted connections whose hello is still outstanding; held here so they live that long.
  std::unordered_map<Admission::Key, std::shared_ptr<Connection>> pending_;
  // The connections a paired machine holds, those of Admission, held until they close so that a
  // revoke or restart finds them.
  std::unordered_map<Admission::Key, std::shared_ptr<Connection>> held_;
  std::unordered_map<Admission::Key, Control> controls_;
  // The answers owed to streams waiting for a place, by waiter.
  std::map<Admission::WaiterID, Waiting> waiting_;
  // When each paired machine holding connections was last heard from: a verified hello, a
  // frame on a control link.
  std::unordered_map<std::string, Clock::time_point> lastHeard_;
  std::map<std::string, StreamTable> streams_;
  // A session list is on its way to the gateway queue.
  bool sessionsPending_ = false;
};

} // namespace corvane
