#include "brimvale/network/Gateway.h"
#include "brimvale/platform/Logger.h"

#include <utility>

namespace corvane {

// The owner's operations, each carried out on the gateway's queue, the silence watch, and the
// last word a connection is closed after. The connections' own road is in Gateway.cpp.

void Gateway::setOnSessions(std::function<void(std::vector<Session>)> callback) {
  queue_->post([weak = weak_from_this(), callback = std::move(callback)]() mutable {
    if (auto self = weak.lock())
      self->onSessions_ = std::move(callback);
  });
}

void Gateway::setOnAccepted(std::function<void(std::string, std::string)> callback) {
  queue_->post([weak = weak_from_this(), callback = std::move(callback)]() mutable {
    if (auto self = weak.lock())
      self->onAccepted_ = std::move(callback);
  });
}

void Gateway::setOnReady(std::function<void(std::uint16_t)> callback) {
  queue_->post([weak = weak_from_this(), callback = std::move(callback)]() mutable {
    if (auto self = weak.lock())
      self->onReady_ = std::move(callback);
  });
}

void Gateway::start() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      const bool first = !std::exchange(self->running_, true);
      self->startGateway({});
      if (first)
        self->queue_->postAfter(self->options_.silenceCheckInterval, [weak] {
          if (auto self = weak.lock())
            self->checkSilence();
        });
    }
  });
}

void Gateway::checkSilence() {
  const auto now = Clock::now();
  const auto limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.silenceLimit));
  std::vector<Ending> ending;
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock_);
    std::erase_if(lastHeard_, [&](const auto &entry) { return !admission_.holdsAny(entry.first); });
    // Only machines that have held a control link are judged, from its last word on; one that
    // closed its link and vanished before linking again is judged from then as well.
    for (const auto &[peerID, heard] : lastHeard_) {
      if (now - heard < limit)
        continue;
      std::size_t count = 0;
      for (const auto &[serviceID, table] : streams_)
        for (const auto &[identity, stream] : table)
          if (stream.peerID == peerID) {
            ending.push_back({stream.connection, stream.relay, true});
            ++count;
          }
      if (count > 0)
        lines.push_back("Gateway: " + peerID + " has answered nothing for " +
                        std::to_string(static_cast<long long>(options_.silenceLimit)) + " s; its " +
                        std::to_string(count) + " stream(s) were reset");
    }
  }
  for (const auto &line : lines)
    Logger::net().notice(line);
  for (auto &end : ending)
    end();
  queue_->postAfter(options_.silenceCheckInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->checkSilence();
  });
}

void Gateway::restart() {
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->running_)
      self->startGateway({});
  });
}

void Gateway::revoke(std::string peerID) {
  queue_->post([weak = weak_from_this(), peerID = std::move(peerID)] {
    auto self = weak.lock();
    if (!self)
      return;
    std::vector<std::shared_ptr<Connection>> controls;
    std::vector<Ending> others;
    {
      // A hello verified on another queue registers under this lock, so it either is in the
      // table taken here or finds the key revoked.
      std::lock_guard guard(self->lock_);
      if (auto keys = self->pairKeys_.find(peerID); keys != self->pairKeys_.end()) {
        self->revokedKeys_.insert_or_assign(peerID, keys->second);
        self->pairKeys_.erase(keys);
      }
      for (auto key : self->admission_.leave(peerID)) {
        auto held = self->held_.extract(key);
        if (held.empty())
          continue;
        if (self->controls_.contains(held.key()))
          controls.push_back(std::move(held.mapped()));
        else
          others.push_back({std::move(held.mapped()), self->relayOf(held.key()), true});
      }
    }
    Frame unpaired;
    unpaired.kind = Frame::Kind::unpaired;
    for (auto &connection : controls)
      self->sendAndClose(connection, peerID, unpaired);
    for (auto &end : others)
      end();
  });
}

void Gateway::disconnect(std::string peerID, std::string serviceID) {
  queue_->post(
      [weak = weak_from_this(), peerID = std::move(peerID), serviceID = std::move(serviceID)] {
        auto self = weak.lock();
        if (!self)
          return;
        std::vector<Ending> ending;
        {
          std::lock_guard guard(self->lock_);
          auto table = self->streams_.find(serviceID);
          if (table == self->streams_.end())
            return;
          for (auto &[identity, stream] : table->second)
            if (stream.peerID == peerID)
              ending.push_back({stream.connection, stream.relay});
        }
        // Ending may report back into the tables at once, so not under the lock.
        for (auto &end : ending)
          end();
      });
}

void Gateway::rename(std::string deviceName) {
  queue_->post([weak = weak_from_this(), deviceName = std::move(deviceName)]() mutable {
    auto self = weak.lock();
    if (!self)
      return;
    {
      std::lock_guard guard(self->lock_);
      if (deviceName == self->deviceName_)
        return;
      self->deviceName_ = std::move(deviceName);
    }
    if (self->running_)
      self->startGateway({});
  });
}

void Gateway::updateServices(std::vector<SharedServiceInfo> services, Access access) {
  queue_->post([weak = weak_from_this(), services = std::move(services),
                access = std::move(access)]() mutable {
    auto self = weak.lock();
    if (!self)
      return;
    std::vector<Ending> ending;
    std::vector<std::shared_ptr<Connection>> controls;
    {
      std::lock_guard guard(self->lock_);
      if (services == self->services_ && access == self->access_)
        return;
      self->services_ = std::move(services);
      self->access_ = std::move(access);
      for (auto &[serviceID, table] : self->streams_)
        for (auto &[identity, stream] : table)
          if (!self->isAllowed(serviceID, stream.peerID))
            ending.push_back({stream.connection, stream.relay});
      for (auto &[identity, control] : self->controls_)
        controls.push_back(control.connection);
    }
    for (auto &end : ending)
      end();
    // A control greeted on its own queue may not have sent its first list yet; a resend made
    // there goes after it, so the peer is not left holding the older list.
    for (auto &connection : controls)
      if (auto home = connection->queue())
        home->post([weak, connection] {
          if (auto self = weak.lock())
            self->resendServices(connection);
        });
  });
}

void Gateway::sendAndClose(const std::shared_ptr<Connection> &connection, const std::string &peerID,
                           const Frame &frame) {
  bool kept = false;
  {
    std::lock_guard guard(lock_);
    kept = admission_.keepLastWord(peerID);
  }
  // A machine gone, or reading nothing, will not take it: reset once the silence limit has
  // passed since it was asked for, also when it is still behind what the machine has not read.
  if (auto home = connection->queue(); kept && home)
    home->postAfter(options_.silenceLimit, [held = std::weak_ptr<Connection>(connection)] {
      if (auto connection = held.lock())
        connection->abort();
    });
  auto closeAfter = [weak = weak_from_this(), connection, peerID,
                     kept](std::optional<ChannelError>) {
    if (!kept) {
      connection->cancelOrAbort();
      return;
    }
    // Held until taken, so that the bound above still finds it.
    connection->cancel([weak, peerID, connection] {
      if (auto self = weak.lock())
        self->lastWordTaken(peerID);
    });
  };
  if (sendFrame(connection, frame, closeAfter))
    return;
  if (kept)
    lastWordTaken(peerID);
  connection->cancelOrAbort();
}

void Gateway::lastWordTaken(const std::string &peerID) {
  std::lock_guard guard(lock_);
  admission_.lastWordTaken(peerID);
}

} // namespace corvane
