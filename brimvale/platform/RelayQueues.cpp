#include "brimvale/platform/RelayQueues.h"

#include "brimvale/platform/SerialQueue.h"

namespace corvane {

std::size_t RelayQueues::defaultCount() {
  return maximumDefault;
}

RelayQueues::RelayQueues(std::string label, std::size_t count)
    : label_(std::move(label)), count_(count) {}

std::shared_ptr<SerialQueue> RelayQueues::next() {
  if (count_ == 0)
    return nullptr;
  std::lock_guard guard(lock_);
  // A queue that no connection holds any more serves the next one as well as a new thread
  // would: threads grow with the streams carried at once, not with all carried so far.
  for (const auto &queue : queues_)
    if (queue.use_count() == 1)
      return queue;
  if (queues_.size() < count_) {
    queues_.push_back(SerialQueue::create(label_ + "." + std::to_string(queues_.size() + 1)));
    return queues_.back();
  }
  return queues_[turn_++ % count_];
}

std::vector<std::shared_ptr<SerialQueue>> RelayQueues::made() {
  std::lock_guard guard(lock_);
  return queues_;
}

} // namespace corvane
