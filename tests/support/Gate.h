#pragma once

#include "tests/support/Wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::testing {

// Holds the threads that pass it while it is shut, so that a test can keep one of the engine's
// queues busy at a known point (a road-step observer) and see what waits behind it. It opens
// when it goes, so that a failed test cannot leave a queue held.
class Gate {
public:
  ~Gate() { open(); }
  void shut() { set(true); }
  void open() { set(false); }
  // On the held thread: waits while the gate is shut.
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, 2 * eventually, [&] { return !shut_; });
    --held_;
  }
  // Whether a thread is held now, waiting for one to come.
  bool holdsOne() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, eventually, [&] { return held_ > 0; });
  }

private:
  void set(bool shut) {
    std::lock_guard lock(mutex_);
    shut_ = shut;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  int held_ = 0;
};

} // namespace corvane::testing
