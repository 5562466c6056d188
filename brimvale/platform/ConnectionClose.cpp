#include "brimvale/platform/ConnectionClose.h"

#include "brimvale/platform/ConnectionImpl.h"
#include "brimvale/platform/SerialQueue.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

namespace {

using tcp = asio::ip::tcp;
using Io = Connection::Impl::Io;

// What the closing drain reads at a time; the bytes are dropped.
constexpr std::size_t drainChunk = 4096;

} // namespace

void setResetOnClose(tcp::socket &socket, bool reset) {
  std::error_code ignored;
  if (socket.is_open())
    socket.set_option(asio::socket_base::linger(reset, 0), ignored);
}

void Connection::Impl::Io::close() {
  std::error_code ignored;
  timer.cancel();
  resolver.cancel();
  socket.close(ignored);
  settle();
}

// A close kept for the far side's acknowledgement no longer waits for it.
void Connection::Impl::Io::settle() {
  if (taken)
    asio::post(socket.get_executor(), std::exchange(taken, nullptr));
}

namespace {

void sendLast(const std::shared_ptr<Io> &io, std::chrono::steady_clock::time_point progressed,
              std::chrono::steady_clock::time_point deadline);
void endAndDrain(const std::shared_ptr<Io> &io);
void settleClose(const std::shared_ptr<Io> &io);
void drain(const std::shared_ptr<Io> &io,
           const std::shared_ptr<std::array<std::uint8_t, drainChunk>> &buffer);

// Ends the stream the way a peer expects: the records already made, close_notify for TLS,
// then our FIN, then whatever the peer still sends is read and dropped until it closes too,
// so that closing with unread bytes does not reset the connection and destroy what was just
// sent. Bounded in time, at each step.
void closeGracefully(const std::shared_ptr<Io> &io) {
  std::error_code ignored;
  io->socket.cancel(ignored);
  io->resolver.cancel();
  // Only our close_notify is sent; the peer's is not waited for. Not twice: a stream whose
  // sending was ended has made its close_notify already, and the batch holds it if it has not
  // left yet. Collected behind the records before it, so that it cannot land inside one.
  if (io->ssl && !(SSL_get_shutdown(io->ssl.get()) & SSL_SENT_SHUTDOWN)) {
    SSL_set_shutdown(io->ssl.get(), SSL_RECEIVED_SHUTDOWN);
    io->batch.collecting = true;
    ERR_clear_error();
    SSL_shutdown(io->ssl.get());
    ERR_clear_error();
    io->batch.collecting = false;
  }
  const auto now = std::chrono::steady_clock::now();
  sendLast(io, now, now + closeWaitLimit);
}

// Hands the rest of the batch to the socket as it takes it; the end follows once all of it
// has gone. A receiver can rely on close_notify only if it is never skipped, so a full socket
// is waited for while it takes something, and one that takes nothing for closeStall is reset.
void sendLast(const std::shared_ptr<Io> &io, std::chrono::steady_clock::time_point progressed,
              std::chrono::steady_clock::time_point deadline) {
  const std::size_t before = io->batch.bytes.size() - io->batch.sent;
  const Step step = writeBatch(io->batch);
  if (step.kind == Step::Kind::done) {
    endAndDrain(io);
    return;
  }
  if (step.kind != Step::Kind::wantWrite) {
    io->close();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (io->batch.bytes.size() - io->batch.sent < before)
    progressed = now;
  if (now - progressed >= closeStall || now >= deadline) {
    setResetOnClose(io->socket, true);
    io->close();
    return;
  }
  // Whichever comes first, the socket's room or the stall, goes on; the other then finds
  // `settled` and leaves.
  auto settled = std::make_shared<bool>(false);
  io->timer.expires_after(std::min(closeStall - (now - progressed), deadline - now));
  io->timer.async_wait([io, settled, progressed, deadline](const std::error_code &error) {
    if (error || std::exchange(*settled, true))
      return;
    std::error_code ignored;
    io->socket.cancel(ignored);
    sendLast(io, progressed, deadline);
  });
  io->socket.async_wait(asio::socket_base::wait_write, [io, settled, progressed,
                                                        deadline](const std::error_code &error) {
    if (error == asio::error::operation_aborted || std::exchange(*settled, true))
      return;
    io->timer.cancel();
    if (error)
      io->close();
    else
      sendLast(io, progressed, deadline);
  });
}

void endAndDrain(const std::shared_ptr<Io> &io) {
  std::error_code failed;
  io->socket.shutdown(tcp::socket::shutdown_send, failed);
  if (failed) {
    io->close();
    return;
  }
  io->endSent = std::chrono::steady_clock::now();
  settleClose(io);
  if (io->socket.is_open())
    drain(io, std::make_shared<std::array<std::uint8_t, drainChunk>>());
}

// Once our end has left, the socket closes at the far side's end or closeLimit after ours,
// and, while it is kept for the far side's acknowledgement, not before that has come: the
// system would otherwise hold what is unread on its own, for minutes, counted by no one. A
// stream that was reset or timed out meanwhile closes at once.
void settleClose(const std::shared_ptr<Io> &io) {
  if (!io->socket.is_open())
    return;
  if (io->taken) {
    // Once the far side's end is in, nothing reads the socket: a reset shows only in its state.
    const int fd = io->socket.native_handle();
    tcp_info info{};
    socklen_t length = sizeof info;
    int queued = 0;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        info.tcpi_state == TCP_CLOSE) {
      io->close();
      return;
    }
    // Only the end itself unacknowledged leaves nothing of the stream for the system to hold.
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued <= 1)
      io->settle();
  }
  const auto now = std::chrono::steady_clock::now();
  const auto limit = *io->endSent + closeLimit;
  if (!io->taken && (io->farEnded || now >= limit)) {
    io->close();
    return;
  }
  auto wait = limit - now;
  if (io->taken) {
    wait = io->nextLook;
    io->nextLook =
        std::min<std::chrono::steady_clock::duration>(2 * io->nextLook, slowestAcknowledgementLook);
  }
  io->timer.expires_after(wait);
  io->timer.async_wait([io](const std::error_code &error) {
    if (!error)
      settleClose(io);
  });
}

void drain(const std::shared_ptr<Io> &io,
           const std::shared_ptr<std::array<std::uint8_t, drainChunk>> &buffer) {
  io->socket.async_read_some(asio::buffer(*buffer),
                             [io, buffer](const std::error_code &error, std::size_t) {
                               if (error == asio::error::eof) {
                                 io->farEnded = true;
                                 settleClose(io);
                               } else if (error) {
                                 io->close();
                               } else {
                                 drain(io, buffer);
                               }
                             });
}

} // namespace

void Connection::Impl::setResetUnlessClosed() {
  resetUnlessClosed = true;
  if (io && phase != Phase::closed)
    setResetOnClose(io->socket, true);
}

std::optional<std::size_t> Connection::Impl::unacknowledged() const {
  if (phase != Phase::open || !io)
    return std::nullopt;
  // Each byte once, where it waits now: records made but not yet handed on, then the sends
  // not yet made into records (for TLS the first `batchedSends` are wholly in the batch, and
  // the next has `sentOfFront` of it there or, for plain TCP, in the socket), then the socket.
  std::size_t count = io->batch.bytes.size() - io->batch.sent;
  for (std::size_t i = io->ssl ? batchedSends : 0; i < sends.size(); ++i) {
    const auto &pending = sends[i];
    if (pending.end)
      count += closeNotifyMade ? 0 : 1;
    else
      count += pending.data.size() - (i == (io->ssl ? batchedSends : 0) ? sentOfFront : 0);
  }
  int queued = 0;
  if (::ioctl(io->socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0)
    count += static_cast<std::size_t>(queued);
  return count;
}

void Connection::Impl::cancel(bool reset, std::function<void()> taken) {
  if (currentKind() == State::Kind::cancelled) {
    if (auto kept = closing.lock(); kept && kept->taken && reset) {
      setResetOnClose(kept->socket, true);
      kept->close();
    }
    if (taken)
      currentQueue()->post(std::move(taken));
    return;
  }
  bool graceful = phase == Phase::open && io && !reset;
  if (io)
    setResetOnClose(io->socket, !graceful && (reset || resetUnlessClosed));
  phase = Phase::closed;
  if (acceptedFd >= 0) {
    ::close(acceptedFd);
    acceptedFd = -1;
  }
  if (graceful) {
    io->taken = std::exchange(taken, nullptr);
    closing = io;
    closeGracefully(std::exchange(io, nullptr));
  } else if (io) {
    io->close();
  }
  if (taken)
    currentQueue()->post(std::move(taken));
  flushPending();
  report(State::Kind::cancelled);
}

void Connection::Impl::letGo() {
  auto kept = closing.lock();
  if (!kept || !kept->taken)
    return;
  kept->settle();
  // Before its end has left, the close goes on as any other does.
  if (kept->endSent)
    settleClose(kept);
}

// Only a close found taken goes on from here; one not yet keeps its own pace of looks.
void Connection::Impl::lookForTaken() {
  auto kept = closing.lock();
  int queued = 0;
  if (kept && kept->taken && kept->endSent && kept->socket.is_open() &&
      ::ioctl(kept->socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued <= 1)
    settleClose(kept);
}

void Connection::Impl::cancelOrAbort() {
  bool left = false;
  if (const auto count = unacknowledged()) {
    left = *count > 0;
  } else if (io && io->socket.is_open()) {
    // Still in its handshake: what the socket holds is all there is.
    int queued = 0;
    left = ::ioctl(io->socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0;
  }
  cancel(left);
}

// The far side has ended its stream, and nothing more is read: a reset that follows is
// still noticed, as a failure, while this side may still be sending or waiting to.
void Connection::Impl::watchForReset() {
  io->socket.async_wait(asio::socket_base::wait_error, [weak = weakSelf,
                                                        io = io](const std::error_code &error) {
    auto self = weak.lock();
    if (!self || error == asio::error::operation_aborted)
      return;
    auto &impl = *self->impl_;
    if (impl.io != io || impl.phase != Phase::open)
      return;
    int code = 0;
    socklen_t length = sizeof code;
    if (error)
      impl.fail(errorOf(error));
    else if (::getsockopt(io->socket.native_handle(), SOL_SOCKET, SO_ERROR, &code, &length) == 0 &&
             code != 0)
      impl.fail(NetworkError::posix(code));
  });
}

// Held until the close has run, so that an owner that lets go right after asking still gets
// the end it asked for. Not before start(): the work would wait in the connection itself, and
// dropping a connection never started closes it anyway.
std::shared_ptr<Connection> Connection::keptForClose() {
  return queue() ? weak_from_this().lock() : nullptr;
}

void Connection::cancel() {
  impl_->onQueue([keep = keptForClose()](Impl &impl) { impl.cancel(); });
}

void Connection::cancel(std::function<void()> taken) {
  impl_->onQueue([keep = keptForClose(), taken = std::move(taken)](Impl &impl) mutable {
    impl.cancel(false, std::move(taken));
  });
}

void Connection::letGo() {
  impl_->onQueue([keep = keptForClose()](Impl &impl) { impl.letGo(); });
}

void Connection::lookForTaken() {
  impl_->onQueue([](Impl &impl) { impl.lookForTaken(); });
}

void Connection::cancelOrAbort() {
  impl_->onQueue([keep = keptForClose()](Impl &impl) { impl.cancelOrAbort(); });
}

void Connection::abort() {
  impl_->onQueue([keep = keptForClose()](Impl &impl) { impl.cancel(true); });
}

void Connection::resetUnlessClosed() {
  impl_->onQueue([](Impl &impl) { impl.setResetUnlessClosed(); });
}

} // namespace corvane
