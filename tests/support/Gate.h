#pragma once

#include "tests/support/Inbox.h"

#include <atomic>

namespace corvane::testing {

// Holds a thread that passes it while it is shut, so that a test can keep one of the engine's
// queues busy at a known point (a road-step observer) and see what waits behind it; bounded, so
// that a failed test cannot hold a queue for good.
class Gate {
public:
  ~Gate() { open(); }
  void shut() { shut_ = true; }
  void open() {
    shut_ = false;
    opened_.push(true);
  }
  // On the held thread: waits while the gate is shut.
  void pass() {
    if (!shut_)
      return;
    held_.push(true);
    opened_.pop(2 * eventually);
  }
  // Whether a thread is held, waiting for one to come.
  bool holdsOne() { return held_.pop().has_value(); }

private:
  std::atomic<bool> shut_ = false;
  Inbox<bool> held_;
  Inbox<bool> opened_;
};

} // namespace corvane::testing
