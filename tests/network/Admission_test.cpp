#include "brimvale/network/Admission.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Verdict = Admission::Entry::Verdict;
using Outcome = Admission::Wait::Outcome;
using Keys = std::vector<Admission::Key>;
using IDs = std::vector<Admission::WaiterID>;

Admission::Key key(std::uintptr_t n) {
  return reinterpret_cast<Admission::Key>(n);
}

class AdmissionTest : public ::testing::Test {
protected:
  // Streams first..first+63 of `peer`, each let in, and with `waiting` as many more waiting.
  void fill(std::uintptr_t first = 1, const std::string &peer = "mac", bool waiting = false) {
    for (std::uintptr_t n = first; n < first + Admission::connectionLimit; ++n)
      ASSERT_EQ(open(n, peer).verdict, Verdict::open) << n;
    for (std::uintptr_t n = first + 500; waiting && n < first + 500 + Admission::waitLimit; ++n)
      ASSERT_EQ(open(n, peer).verdict, Verdict::wait) << n;
  }
  Admission::Entry open(std::uintptr_t n, const std::string &peer = "mac") {
    return admission.stream(
        key(n), peer, [this] { return relays; }, now);
  }
  Admission::Wait await(std::uintptr_t n) {
    return admission.awaitRoom(
        key(n), "mac", [this] { return relays; }, now);
  }
  // A relay whose service ended `ago` and whose client sends nothing.
  Admission::Relay finished(std::uintptr_t n, std::chrono::seconds ago, bool open = true) const {
    return {key(n), open, std::nullopt, now - ago, true};
  }
  static std::string refusals(int count, const std::string &peer = "mac") {
    return "Gateway refused " + std::to_string(count) + " stream(s) from " + peer +
           ": too many connections (64 open)";
  }

  Admission admission{{4, 3}};
  std::vector<Admission::Relay> relays;
  Admission::Clock::time_point now = Admission::Clock::time_point{} + 1h;
};

// A newcomer's predecessor may be on its way out unseen yet, so at the limit newcomers wait even
// when none is seen leaving, up to one for each place; those seen leaving are named to look.
TEST_F(AdmissionTest, AtTheLimitNewcomersWaitUpToOneForEachPlace) {
  fill();
  fill(1001, "other");
  const auto alone = open(100);
  EXPECT_EQ(alone.verdict, Verdict::wait);
  EXPECT_TRUE(alone.leaving.empty());
  // Its client still talking, 1 is not on its way out; 2 has closed, 3's service and 4's
  // client have ended.
  relays = {{key(1), true, std::nullopt, std::nullopt, false},
            {key(2), false, std::nullopt, std::nullopt, false},
            {key(3), true, std::nullopt, now, false},
            {key(4), true, now, std::nullopt, false}};
  auto first = open(101);
  EXPECT_EQ(first.verdict, Verdict::wait);
  EXPECT_EQ(first.leaving, (Keys{key(2), key(3), key(4)}));
  for (std::uintptr_t n = 102; n < 164; ++n)
    ASSERT_EQ(open(n).verdict, Verdict::wait) << n;
  EXPECT_EQ(open(200).verdict, Verdict::refuse);
  // A waiter that has gone leaves room to wait.
  admission.ended(key(100));
  EXPECT_EQ(open(201).verdict, Verdict::wait);
}

TEST_F(AdmissionTest, WaitersAreGrantedInOrderAndRefusedAfterRoomWait) {
  fill();
  relays = {finished(1, 1s, false), finished(2, 1s, false), finished(3, 1s, false)};
  for (std::uintptr_t n : {100, 101, 102})
    ASSERT_EQ(open(n).verdict, Verdict::wait);
  // A stream that ended before its wait began left a place.
  EXPECT_TRUE(admission.ended(key(64)).granted.empty());
  EXPECT_EQ(await(100).outcome, Outcome::room);
  const auto second = await(101);
  const auto third = await(102);
  ASSERT_EQ(second.outcome, Outcome::waiting);
  EXPECT_EQ(second.until, now + 2s);
  EXPECT_EQ(second.leaving, (Keys{key(1), key(2), key(3)}));
  // A place that frees goes to the first waiter only; one whose service is not running gives its
  // place straight back, to the next.
  EXPECT_EQ(admission.ended(key(1)).granted, IDs{second.id});
  EXPECT_EQ(admission.ended(key(101)).granted, IDs{third.id});
  EXPECT_TRUE(admission.holds("mac", key(102)));

  ASSERT_EQ(open(104).verdict, Verdict::wait);
  const auto fourth = await(104);
  now = fourth.until;
  EXPECT_TRUE(admission.stopWaiting(fourth.id));
  EXPECT_EQ(admission.refuseWaiting(key(104), "mac", now).line, refusals(1));
  // Refused, it is granted nothing.
  EXPECT_TRUE(admission.ended(key(2)).granted.empty());
  // One that ended while it waited is not refused.
  ASSERT_EQ(open(105).verdict, Verdict::open);
  ASSERT_EQ(open(106).verdict, Verdict::wait);
  const auto fifth = await(106);
  EXPECT_EQ(admission.ended(key(106)).gone, IDs{fifth.id});
  EXPECT_FALSE(admission.stopWaiting(fifth.id));
  EXPECT_FALSE(admission.refuseWaiting(key(106), "mac", now).due);
  EXPECT_EQ(await(106).outcome, Outcome::gone);
}

TEST_F(AdmissionTest, OnlyAFinishedStreamGivesItsPlaceTheFirstFinishedFirstWhenNeeded) {
  fill();
  // 1 and 2 are finished, 2 first; 3's client still sends, 4 is live, 5 has closed already.
  relays = {finished(1, 1s),
            finished(2, 3s),
            {key(3), true, std::nullopt, now - 5s, false},
            {key(4), true, std::nullopt, std::nullopt, false},
            finished(5, 9s, false)};
  EXPECT_FALSE(admission.givePlace(key(2)));
  ASSERT_EQ(open(100).verdict, Verdict::wait);
  const auto wait = await(100);
  EXPECT_EQ(wait.finished, (Keys{key(2), key(1)}));
  EXPECT_EQ(admission.givePlace(key(2)), IDs{wait.id});
  EXPECT_FALSE(admission.holds("mac", key(2)));
  EXPECT_FALSE(admission.givePlace(key(1)));
  EXPECT_TRUE(admission.holds("mac", key(1)));
}

TEST_F(AdmissionTest, TheOldestControlLinkMakesRoomForANewOne) {
  for (std::uintptr_t n = 1; n <= Admission::controlLimit; ++n)
    EXPECT_EQ(admission.control(key(n), "mac"), nullptr);
  EXPECT_EQ(admission.control(key(9), "other"), nullptr);
  EXPECT_EQ(admission.control(key(10), "mac"), key(1));
  EXPECT_EQ(admission.control(key(11), "mac"), key(2));
  // They are no streams.
  fill(100);
}

TEST_F(AdmissionTest, LastWordsAreKeptUpToTheLimitPerMachine) {
  for (std::size_t i = 0; i < Admission::lastWordLimit; ++i)
    EXPECT_TRUE(admission.keepLastWord("mac"));
  EXPECT_FALSE(admission.keepLastWord("mac"));
  EXPECT_TRUE(admission.keepLastWord("other"));
  admission.lastWordTaken("mac");
  EXPECT_TRUE(admission.keepLastWord("mac"));
  EXPECT_FALSE(admission.keepLastWord("mac"));
}

TEST_F(AdmissionTest, RefusalsAreLoggedAtMostOnceAMinutePerMachineWithTheirCount) {
  fill(1, "mac", true);
  fill(1001, "other", true);
  const auto first = now;
  EXPECT_EQ(open(100).refusal.line, refusals(1));
  now += 10s;
  const auto second = open(101).refusal;
  EXPECT_FALSE(second.line);
  EXPECT_EQ(second.due, first + 60s);
  EXPECT_EQ(open(102).refusal.due, std::nullopt);
  EXPECT_EQ(open(1100, "other").refusal.line, refusals(1, "other"));
  now = *second.due;
  EXPECT_EQ(admission.heldBackRefusals("mac", now), refusals(2));
  EXPECT_FALSE(admission.heldBackRefusals("mac", now));
  now += 59s;
  EXPECT_FALSE(open(103).refusal.line);
  EXPECT_FALSE(admission.gavePlace("mac", now).line);
  now += 1s;
  EXPECT_EQ(admission.heldBackRefusals("mac", now),
            refusals(1) + "; 1 finished stream(s) gave their place up to newer ones");
}

TEST_F(AdmissionTest, HandshakesAreCappedPerAddressAndShareTheGlobalCapFairly) {
  for (std::uintptr_t n : {1, 2, 3})
    EXPECT_TRUE(admission.accept(key(n), "a", now).admitted);
  const auto fourth = admission.accept(key(4), "a", now);
  EXPECT_FALSE(fourth.admitted);
  EXPECT_EQ(fourth.line, "Gateway closed 1 connection(s) for too many unfinished handshakes (3 in "
                         "all; the latest from a)");
  EXPECT_TRUE(admission.accept(key(5), "b", now).admitted);
  // Full: the address holding most gives up its oldest to one holding fewer, but not to an
  // equal.
  const auto sixth = admission.accept(key(6), "b", now);
  EXPECT_TRUE(sixth.admitted);
  EXPECT_EQ(sixth.evicted, key(1));
  EXPECT_FALSE(admission.accept(key(7), "b", now).admitted);
  admission.passHandshake(key(2));
  EXPECT_TRUE(admission.accept(key(8), "b", now).admitted);
  now += 60s;
  EXPECT_EQ(admission.accept(key(9), "b", now).line,
            "Gateway closed 3 connection(s) for too many unfinished handshakes (4 in all; the "
            "latest from b)");
}

} // namespace
} // namespace corvane
