/*
 * Decides which connections the gateway admits and where each one stands. Unfinished handshakes
 * are counted per source address and in all; when the total is full, the address holding the most
 * gives up its oldest one. Each paired machine's connections are kept as members placed as
 * streams, waiting streams or controls. A stream beyond connectionLimit waits, and a place freed
 * through ended or givePlace goes to that machine's waiters in arrival order through grant.
 * Refusals are counted and logged at most once per refusalLogInterval, and the caller is told when
 * a held-back line falls due.
 */
#include "brimvale/network/Admission.h"

#include <algorithm>
#include <utility>

namespace corvane {

namespace {

// On its way out: its end passed on either way, or ended and waiting for its last bytes to be
// taken.
bool isLeaving(const Admission::Relay &relay) {
  return !relay.open || relay.machineEnded || relay.serviceEnded;
}

// Keys are returned in the order relays() lists them.
std::vector<Admission::Key> leavingOf(const std::vector<Admission::Relay> &relays) {
  std::vector<Admission::Key> leaving;
  for (const auto &relay : relays)
    if (isLeaving(relay))
      leaving.push_back(relay.key);
  return leaving;
}

} // namespace

Admission::Admission() : Admission(Limits{}) {}

Admission::Admission(Limits limits) : limits_(limits) {}

// --- before the hello ---

Admission::Handshake Admission::accept(Key key, const std::string &source, Clock::time_point now) {
  Handshake verdict;
  // When admits returns true because another source's oldest handshake was displaced, that
  // handshake's key is left in verdict.evicted.
  verdict.admitted = admits(source, verdict.evicted);
  if (verdict.admitted) {
    // The rising counter keeps each source's map ordered oldest first, so begin() is its oldest
    // handshake, and admits relies on this.
    const std::uint64_t order = ++acceptedCount_;
    pendingPerSource_[source].emplace(order, key);
    pending_.insert_or_assign(key, Pending{source, order});
    return verdict;
  }
  // Refusals pile up until a line may be written. Say the interval were 10 s, with refusals at 0
  // s, 2 s and 11 s: the first yields a line counting 1, the second yields none, and the third
  // yields a line counting 2.
  ++refusedSinceLog_;
  if (!lastRefusalLog_ || now - *lastRefusalLog_ >= refusalLogInterval) {
    verdict.line = "Gateway closed " + std::to_string(refusedSinceLog_) +
                   " connection(s) for too many unfinished handshakes (" +
                   std::to_string(pending_.size()) + " in all; the latest from " +
                   (source.empty() ? std::string("an unknown address") : source) + ")";
    refusedSinceLog_ = 0;
    lastRefusalLog_ = now;
  }
  return verdict;
}

bool Admission::admits(const std::string &source, Key &evicted) {
  auto held = pendingPerSource_.find(source);
  // The per-source cap is checked first, so a source at its cap is refused even while there is
  // room in all.
  const std::size_t mine = held == pendingPerSource_.end() ? 0 : held->second.size();
  if (mine >= limits_.handshakesPerSource)
    return false;
  if (pending_.size() < limits_.handshakes)
    return true;
  // Full: the address holding most gives up its oldest, if it holds more than this one. Among
  // equals, the one whose oldest is oldest.
  auto heaviest = pendingPerSource_.end();
  // Example: A and B each hold 3 and B's oldest is older, while the caller holds 1. B gives up its
  // oldest. If the caller also held 3, nobody holds more and it is refused.
  for (auto it = pendingPerSource_.begin(); it != pendingPerSource_.end(); ++it)
    if (heaviest == pendingPerSource_.end() || it->second.size() > heaviest->second.size() ||
        (it->second.size() == heaviest->second.size() &&
         it->second.begin()->first < heaviest->second.begin()->first))
      heaviest = it;
  if (heaviest == pendingPerSource_.end() || heaviest->second.size() <= mine)
    return false;
  evicted = heaviest->second.begin()->second;
  // Released now, so that the count is right at once; its close finds nothing left.
  passHandshake(evicted);
  // The eviction is counted among the refusals in the next log line.
  ++refusedSinceLog_;
  return true;
}

// An unknown key does nothing, so ended can call this for any connection. Emptied sources are
// removed, so every map in pendingPerSource_ is non-empty and begin() in admits is always valid.
void Admission::passHandshake(Key key) {
  auto entry = pending_.find(key);
  if (entry == pending_.end())
    return;
  if (auto held = pendingPerSource_.find(entry->second.source); held != pendingPerSource_.end()) {
    held->second.erase(entry->second.order);
    if (held->second.empty())
      pendingPerSource_.erase(held);
  }
  pending_.erase(entry);
}

// --- a paired machine's connections ---

Admission::Entry Admission::stream(Key key, const std::string &peerID, const RelayFacts &relays,
                                   Clock::time_point now) {
  Entry entry;
  // The first count covers placed and waiting streams, and the difference from the placed-only
  // count is the number waiting. Example: limit 4 with 4 placed and waitLimit 2: with 0 waiting
  // the stream waits; with 2 waiting it is refused.
  if (streams(peerID, false) >= connectionLimit) {
    if (streams(peerID, false) - streams(peerID, true) >= waitLimit) {
      entry.verdict = Entry::Verdict::refuse;
      entry.refusal = refused(peerID, now);
      return entry;
    }
    entry.verdict = Entry::Verdict::wait;
    entry.leaving = leavingOf(relays());
  }
  members_[peerID].insert_or_assign(
      key, Member{entry.verdict == Entry::Verdict::wait ? Place::waiting : Place::stream});
  return entry;
}

void Admission::hold(Key key, const std::string &peerID) {
  members_[peerID].insert_or_assign(key, Member{});
}

// A peer keeps at most controlLimit controls. The one with the lowest order, meaning the earliest
// made, is erased and returned; nullptr means none was displaced.
Admission::Key Admission::control(Key key, const std::string &peerID) {
  auto &members = members_[peerID];
  std::size_t controls = 0;
  auto oldest = members.end();
  for (auto it = members.begin(); it != members.end(); ++it)
    if (it->second.place == Place::control) {
      ++controls;
      if (oldest == members.end() || it->second.order < oldest->second.order)
        oldest = it;
    }
  Key displaced = nullptr;
  if (controls >= controlLimit) {
    displaced = oldest->first;
    members.erase(oldest);
  }
  members.insert_or_assign(key, Member{Place::control, ++controlCount_});
  return displaced;
}

Admission::Wait Admission::awaitRoom(Key key, const std::string &peerID, const RelayFacts &relays,
                                     Clock::time_point now) {
  Wait wait;
  Member *waiting = member(peerID, key);
  if (!waiting) {
    // Ended while its service was asked: nobody to make room for.
    wait.outcome = Wait::Outcome::gone;
  } else if (streams(peerID, true) < connectionLimit) {
    waiting->place = Place::stream;
    wait.outcome = Wait::Outcome::room;
  } else {
    wait.outcome = Wait::Outcome::waiting;
    // stopWaiting later finds this waiter by this id alone.
    wait.id = ++waiterCount_;
    wait.until = now + roomWait;
    waiters_.push_back(Waiter{wait.id, key, peerID});
    const auto facts = relays();
    wait.leaving = leavingOf(facts);
    // Finished on this side: its service has ended, and its client sends nothing.
    std::vector<const Relay *> finished;
    for (const auto &relay : facts)
      if (relay.open && relay.serviceEnded && relay.clientSilent)
        finished.push_back(&relay);
    // Finished relays come earliest-ended first; the stable sort keeps relays() order for equal
    // times.
    std::stable_sort(finished.begin(), finished.end(), [](const Relay *x, const Relay *y) {
      return *x->serviceEnded < *y->serviceEnded;
    });
    for (const auto *relay : finished)
      wait.finished.push_back(relay->key);
  }
  return wait;
}

std::optional<std::vector<Admission::WaiterID>> Admission::givePlace(Key key) {
  // Returns nothing when the key has no machine or that machine has no waiter; the key then keeps
  // its place.
  const auto peerID = peerOf(key);
  // Still needed: one of its machine waits, which it does only while there is no place.
  if (!peerID || std::none_of(waiters_.begin(), waiters_.end(),
                              [&](const Waiter &waiter) { return waiter.peerID == *peerID; }))
    return std::nullopt;
  forget(key);
  return grant(*peerID);
}

bool Admission::stopWaiting(WaiterID id) {
  return std::erase_if(waiters_, [&](const Waiter &waiter) { return waiter.id == id; }) > 0;
}

std::vector<Admission::WaiterID> Admission::grant(const std::string &peerID) {
  std::vector<WaiterID> granted;
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    // The count is taken again for each waiter, since each grant places one more. Example: limit
    // 4, 2 placed and 3 waiting: the first two are granted and the third stays.
    if (waiter->peerID != peerID || streams(peerID, true) >= connectionLimit) {
      ++waiter;
      continue;
    }
    if (Member *placed = member(peerID, waiter->key))
      placed->place = Place::stream;
    granted.push_back(waiter->id);
    waiter = waiters_.erase(waiter);
  }
  return granted;
}

Admission::Release Admission::ended(Key key) {
  // The order is: drop any handshake, report this key's own waiters as gone, remove the key, and
  // only then grant the freed place to the machine's other waiters.
  passHandshake(key);
  Release release;
  const auto peerID = peerOf(key);
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();)
    if (waiter->key == key) {
      release.gone.push_back(waiter->id);
      waiter = waiters_.erase(waiter);
    } else {
      ++waiter;
    }
  forget(key);
  if (peerID)
    release.granted = grant(*peerID);
  return release;
}

void Admission::forget(Key key) {
  // Every peer is searched for the key. Peers left empty are erased, so holdsAny means at least
  // one member is left.
  for (auto it = members_.begin(); it != members_.end();) {
    it->second.erase(key);
    if (it->second.empty())
      it = members_.erase(it);
    else
      ++it;
  }
}

std::size_t Admission::streams(const std::string &peerID, bool placedOnly) const {
  auto found = members_.find(peerID);
  if (found == members_.end())
    return 0;
  return static_cast<std::size_t>(
      std::count_if(found->second.begin(), found->second.end(), [&](const auto &entry) {
        return entry.second.place == Place::stream ||
               (!placedOnly && entry.second.place == Place::waiting);
      }));
}

Admission::Member *Admission::member(const std::string &peerID, Key key) {
  auto found = members_.find(peerID);
  if (found == members_.end())
    return nullptr;
  auto entry = found->second.find(key);
  return entry == found->second.end() ? nullptr : &entry->second;
}

std::optional<std::string> Admission::peerOf(Key key) const {
  // This is a linear scan that returns the first peer holding the key.
  for (const auto &[peerID, members] : members_)
    if (members.contains(key))
      return peerID;
  return std::nullopt;
}

bool Admission::holds(const std::string &peerID, Key key) const {
  auto found = members_.find(peerID);
  return found != members_.end() && found->second.contains(key);
}

bool Admission::holdsAny(const std::string &peerID) const {
  return members_.contains(peerID);
}

std::vector<Admission::Key> Admission::leave(const std::string &peerID) {
  std::vector<Key> keys;
  if (auto found = members_.find(peerID); found != members_.end()) {
    for (const auto &[key, member] : found->second)
      keys.push_back(key);
    // Only members_ is touched; waiters_ and the refusal counts for this peer stay as they are.
    members_.erase(found);
  }
  return keys;
}

void Admission::clear() {
  // Refusal counts, last words and the id counters survive a clear.
  pending_.clear();
  pendingPerSource_.clear();
  members_.clear();
  waiters_.clear();
}

Admission::Refusal Admission::refuseWaiting(Key key, const std::string &peerID,
                                            Clock::time_point now) {
  // A refusal is counted only if the key was still this peer's member; it is forgotten either way.
  const bool held = holds(peerID, key);
  forget(key);
  return held ? refused(peerID, now) : Refusal{};
}

Admission::Refusal Admission::gavePlace(const std::string &peerID, Clock::time_point now) {
  return refused(peerID, now, true);
}

Admission::Refusal Admission::refused(const std::string &peerID, Clock::time_point now,
                                      bool gaveUp) {
  auto &refusals = refusals_[peerID];
  ++(gaveUp ? refusals.givenUp : refusals.count);
  // Three outcomes: a line now; once per interval, the time the held-back line falls due;
  // otherwise nothing. Example with a 10 s interval and the last log at 0 s: a refusal at 3 s
  // returns due 10 s, one at 5 s returns nothing, and heldBackRefusals at 10 s counts 2.
  if (!refusals.lastLog || now - *refusals.lastLog >= refusalLogInterval)
    return {refusalLine(peerID, refusals, now), std::nullopt};
  if (!std::exchange(refusals.due, true))
    return {std::nullopt, *refusals.lastLog + refusalLogInterval};
  return {};
}

std::optional<std::string> Admission::heldBackRefusals(const std::string &peerID,
                                                       Clock::time_point now) {
  auto found = refusals_.find(peerID);
  if (found == refusals_.end() || !found->second.due)
    return std::nullopt;
  return refusalLine(peerID, found->second, now);
}

std::string Admission::refusalLine(const std::string &peerID, Refusals &refusals,
                                   Clock::time_point now) {
  std::string line = "Gateway refused " + std::to_string(refusals.count) + " stream(s) from " +
                     peerID + ": too many connections (" + std::to_string(connectionLimit) +
                     " open)";
  if (refusals.givenUp > 0)
    line += "; " + std::to_string(refusals.givenUp) +
            " finished stream(s) gave their place up to newer ones";
  // This resets both counts, makes now the last log time and clears due, so the next interval
  // starts here.
  refusals = {0, 0, now, false};
  return line;
}

// --- last words ---

bool Admission::keepLastWord(const std::string &peerID) {
  auto &held = lastWords_[peerID];
  // A false result means this peer already holds limits_.lastWords, and the caller may not keep
  // another.
  if (held >= limits_.lastWords)
    return false;
  ++held;
  return true;
}

void Admission::lastWordTaken(const std::string &peerID) {
  // An unknown peer is ignored. A count that reaches zero is erased, so lastWords_ holds only
  // peers with last words held.
  if (auto held = lastWords_.find(peerID); held != lastWords_.end() && --held->second == 0)
    lastWords_.erase(held);
}

} // namespace corvane
