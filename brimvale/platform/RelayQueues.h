#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

class SerialQueue;

// Serial queues over which established relays are spread, so that concurrent streams
// use several cores while each connection keeps to the one queue it was given. A queue that
// nothing else holds any more is handed out first; otherwise a new one is made, at most `count`
// of them, and past that they are handed out in turn. Safe from any thread.
class RelayQueues {
public:
  // As many queues as streams one paired machine may hold at once, whatever the cores: a relay
  // thread that waits for a core holds every stream it serves, and on a busy machine a pool of
  // clients spread over a queue per core waited behind one another. As queues are made only for
  // streams carried at once, an engine that relays little has few threads.
  static constexpr std::size_t maximumDefault = 64;
  static std::size_t defaultCount();

  // `count` 0 hands out no queue: relays stay where they are.
  RelayQueues(std::string label, std::size_t count);

  RelayQueues(const RelayQueues &) = delete;
  RelayQueues &operator=(const RelayQueues &) = delete;

  // The queue for the next connection, which holds it while it lives; null when `count` is 0.
  std::shared_ptr<SerialQueue> next();
  // The queues handed out so far.
  std::vector<std::shared_ptr<SerialQueue>> made();
  std::size_t count() const { return count_; }

private:
  std::mutex lock_;
  std::string label_;
  std::size_t count_;
  std::vector<std::shared_ptr<SerialQueue>> queues_;
  std::size_t turn_ = 0;
};

} // namespace corvane
