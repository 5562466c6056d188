#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane {

// Who may hold a connection on the gateway and who waits for a place: what the gateway counts
// for each remote address until a hello is verified, and for each paired machine after, and the
// decisions drawn from it. It takes facts (a connection's identity, the machine it speaks for,
// what its relay has ended and what was taken, the time) and returns decisions; it opens no
// socket, owns no queue and arms no timer, so the gateway carries each decision out.
//
// Not synchronised: the gateway calls it under its own lock only.
class Admission {
public:
  using Clock = std::chrono::steady_clock;
  // A connection's identity, its object's address: compared, never followed.
  using Key = const void *;
  using WaiterID = std::uint64_t;

  // Streams a paired machine may have open at once, those still being opened included. At the
  // limit a new one waits, before its service is asked, up to roomWait for one to finish and
  // takes its place, or is refused with "too many connections" then. It waits even when none of
  // the machine's streams is seen on its way out (its end passed on either way, or ended and
  // waiting for its last bytes to be taken): a client that opens a connection per request has
  // its next one open as it ends the last, and on a busy machine that end can reach this side,
  // or be read here, after the next one's hello. A stream finished on this side (its
  // service has ended, the other machine has taken all of it, and its client sends nothing, as a
  // pool keeps connections until their next use) gives its place up to it at once, closed as it
  // ended, so that its reply still arrives whole wherever it waits for a slow reader. Nothing live
  // is ever given up, idle or not: a pool's idle connections, a request in flight and a client
  // waiting for its reply all keep their streams. A stream that has ended keeps its place until
  // the other machine has acknowledged all of it, so that one that reads nothing holds only its
  // own.
  static constexpr std::size_t connectionLimit = 64;
  // Streams of one machine that may wait for a place at once, one for each it may hold; past
  // that a newcomer is refused at once. Each holds a connection here, never one at its service.
  static constexpr std::size_t waitLimit = connectionLimit;
  // Control links a paired machine may hold at once; it keeps one, so more are left over from
  // links it has given up, and the oldest makes room for a new one: a machine that reconnects
  // is never refused.
  static constexpr std::size_t controlLimit = 4;
  // How long a stream that arrives at the limit waits for one of that machine's streams to
  // finish and give it its place; then it is refused.
  static constexpr std::chrono::seconds roomWait{2};
  // Connections a paired machine may have closing after a last word it must read (a refusal,
  // "unpaired"): each is kept until the machine has acknowledged it, so that the word arrives
  // and nothing of it is left to the system; reset if not taken within the silence limit. A machine
  // that reads takes each within a round trip; past this many, one that reads nothing has its next
  // closed as any other.
  static constexpr std::size_t lastWordLimit = 16;
  // Connections that have not passed the hello may come from anyone on the network, and each
  // holds a descriptor and a TLS session, so they are capped. The global cap bounds what
  // strangers can make this machine hold (sockets, TLS sessions) and stays below the
  // usual soft limit of 1,024 descriptors in case that could not be raised. When it is reached, a
  // connection from an address that holds fewer than the address holding most takes the place of
  // that address's oldest, so that flooding from several addresses cannot lock out a paired
  // machine, whose handshake lasts milliseconds; otherwise it is closed at once.
  static constexpr std::size_t handshakeLimit = 512;
  // A paired machine opens at most its control link and `connectionLimit` streams at once, and
  // each counts here until its hello is verified; this leaves it twice that. Past it, a new
  // connection from that address is closed at once. Counted per remote address, not per IPv6
  // /64: on a local network every machine of the link shares one /64, so a cap per prefix would
  // let one machine's flood lock out all the others; a machine that takes many addresses meets
  // the global cap and its fair sharing.
  static constexpr std::size_t handshakeLimitPerSource = 128;
  // Refusals are logged with their count at most this often, per paired machine and for the
  // handshake caps, so that a flood does not flood the log as well.
  static constexpr std::chrono::seconds refusalLogInterval{60};

  struct Limits {
    std::size_t handshakes = handshakeLimit;
    std::size_t handshakesPerSource = handshakeLimitPerSource;
    std::size_t lastWords = lastWordLimit;
  };

  Admission();
  explicit Admission(Limits limits);

  // --- before the hello ---

  struct Handshake {
    bool admitted = false;
    // Given up to make room for the newcomer: the gateway closes it.
    Key evicted = nullptr;
    // To log now, for those closed since the last line.
    std::optional<std::string> line;
  };
  // A connection accepted from `source` (an address's text, empty when unknown) waits for its
  // hello, if it fits under the caps.
  Handshake accept(Key key, const std::string &source, Clock::time_point now);
  // Its hello has arrived: it no longer counts against the caps.
  void passHandshake(Key key);

  // --- a paired machine's connections ---

  // What the gateway sees of one of a machine's relayed streams. Its first side is the other
  // machine, its second the service.
  struct Relay {
    Key key = nullptr;
    bool open = false;
    // Since when the other machine's end, and the service's, have been passed on.
    std::optional<Clock::time_point> machineEnded;
    std::optional<Clock::time_point> serviceEnded;
    // The other machine's side sends nothing and waits for bytes.
    bool clientSilent = false;
  };
  // Gathers the facts of a machine's relayed streams; asked only at the limit.
  using RelayFacts = std::function<std::vector<Relay>()>;

  // A stream refused for the limit: a line to log now, or the time at which the gateway asks
  // for the line of those held back (heldBackRefusals).
  struct Refusal {
    std::optional<std::string> line;
    std::optional<Clock::time_point> due;
  };
  struct Entry {
    enum class Verdict { open, wait, refuse } verdict = Verdict::open;
    // With `wait`: the machine's streams seen on their way out; one that only waits for its last
    // bytes to be acknowledged gives its place up as soon as they are, so it is asked to look.
    std::vector<Key> leaving;
    // With `refuse`.
    Refusal refusal;
  };
  // The verdict on a verified hello asking `peerID`'s shared service. Open takes a place at
  // once; wait holds the stream without a place until awaitRoom, before its service is asked.
  Entry stream(Key key, const std::string &peerID, const RelayFacts &relays, Clock::time_point now);
  // A stream refused for a reason of the gateway's own still counts until it closes.
  void hold(Key key, const std::string &peerID);
  // A control link of `peerID`; at controlLimit its oldest makes room: returned, to be ended.
  Key control(Key key, const std::string &peerID);

  struct Wait {
    enum class Outcome { room, gone, waiting } outcome = Outcome::gone;
    // With `waiting`: who waits, and until when (then stopWaiting); the streams finished here,
    // the one ended first first, to be asked whether every byte was taken (givePlace); and
    // those on their way out, as for `Entry::leaving`.
    WaiterID id = 0;
    Clock::time_point until;
    std::vector<Key> finished;
    std::vector<Key> leaving;
  };
  // A stream let in at the limit looks for a place: room at once, gone when it ended
  // meanwhile, or waiting.
  Wait awaitRoom(Key key, const std::string &peerID, const RelayFacts &relays,
                 Clock::time_point now);
  // A finished stream whose every byte the other machine has taken: while one of its machine
  // still waits for a place, it gives its place up: forgotten, and the waiters granted
  // returned; nothing when not needed.
  std::optional<std::vector<WaiterID>> givePlace(Key key);
  // A finished stream of `peerID` gave its place up: counted in the refusal lines.
  Refusal gavePlace(const std::string &peerID, Clock::time_point now);
  // The waiter waited roomWait: true when it still waited, and is refused.
  bool stopWaiting(WaiterID id);

  // A connection that closed frees its places: its waiter is gone, and its machine's waiters
  // that fit now are granted, in the order they came.
  struct Release {
    std::vector<WaiterID> gone;
    std::vector<WaiterID> granted;
  };
  Release ended(Key key);
  // A stream that found no place within roomWait counts no more, and is refused; one that ended
  // meanwhile, or was dropped by a restart, was not.
  Refusal refuseWaiting(Key key, const std::string &peerID, Clock::time_point now);
  // At a Refusal's `due` time: the line for those held back, if any still is.
  std::optional<std::string> heldBackRefusals(const std::string &peerID, Clock::time_point now);

  bool holds(const std::string &peerID, Key key) const;
  bool holdsAny(const std::string &peerID) const;
  // The machine was unpaired: its connections, which count no more.
  std::vector<Key> leave(const std::string &peerID);
  // The listener restarts: nothing is held or waits any more. Refusal counts and last words
  // stay, as what they count has not gone yet.
  void clear();

  // --- last words ---

  // Whether a connection closing after a last word to `peerID` is kept until the word is taken;
  // each kept is given back with lastWordTaken.
  bool keepLastWord(const std::string &peerID);
  void lastWordTaken(const std::string &peerID);

private:
  enum class Place {
    stream,
    // Let in at the limit, no place yet: its service is asked once it has one.
    waiting,
    control,
  };
  struct Member {
    Place place = Place::stream;
    // A control link's, in the order they came.
    std::uint64_t order = 0;
  };
  struct Pending {
    std::string source;
    std::uint64_t order = 0;
  };
  struct Waiter {
    WaiterID id = 0;
    Key key = nullptr;
    std::string peerID;
  };
  // Streams refused for the limit, and finished ones that gave their place up to a newer one,
  // since the last line about them, per paired machine.
  struct Refusals {
    std::size_t count = 0;
    std::size_t givenUp = 0;
    std::optional<Clock::time_point> lastLog;
    // A line for what the interval held back is due at its end.
    bool due = false;
  };

  bool admits(const std::string &source, Key &evicted);
  Refusal refused(const std::string &peerID, Clock::time_point now, bool gaveUp = false);
  void forget(Key key);
  // `peerID`'s streams, those without a place yet left out with `placedOnly`.
  std::size_t streams(const std::string &peerID, bool placedOnly) const;
  Member *member(const std::string &peerID, Key key);
  std::optional<std::string> peerOf(Key key) const;
  std::vector<WaiterID> grant(const std::string &peerID);
  std::string refusalLine(const std::string &peerID, Refusals &refusals, Clock::time_point now);

  Limits limits_;
  // Connections whose hello is outstanding, and those each address holds, oldest first; an
  // address holding none has no entry.
  std::unordered_map<Key, Pending> pending_;
  std::unordered_map<std::string, std::map<std::uint64_t, Key>> pendingPerSource_;
  std::uint64_t acceptedCount_ = 0;
  std::size_t refusedSinceLog_ = 0;
  std::optional<Clock::time_point> lastRefusalLog_;
  // What each paired machine holds; a machine holding nothing has no entry.
  std::unordered_map<std::string, std::unordered_map<Key, Member>> members_;
  std::uint64_t controlCount_ = 0;
  // Streams waiting for a place, in the order they came.
  std::vector<Waiter> waiters_;
  WaiterID waiterCount_ = 0;
  std::unordered_map<std::string, Refusals> refusals_;
  std::unordered_map<std::string, std::size_t> lastWords_;
};

} // namespace corvane
