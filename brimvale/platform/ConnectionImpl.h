#pragma once

#include "brimvale/platform/Connection.h"
#include "brimvale/platform/ConnectionClose.h"
#include "brimvale/platform/TlsTransport.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane {

class TlsContext;

// What a failed socket operation means, as the connection reports it.
NetworkError errorOf(const std::error_code &error);

// The state of one connection, internal to it: its life (Connection.cpp), its TLS transport
// (TlsTransport.cpp) and its close (ConnectionClose.cpp) work on it. The operations run on the
// connection's queue; the fields say which of them other threads may touch.
struct Connection::Impl {
  using tcp = asio::ip::tcp;

  enum class Phase { idle, connecting, handshaking, open, waiting, closed };

  struct PendingReceive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion completion;
  };
  struct PendingSend {
    Bytes data;
    SendCompletion completion;
    // Ends the sending once everything before it has been handed on.
    bool end = false;
  };

  // Everything the socket operations touch; shared with their handlers so that it outlives them
  // even when the connection itself is gone. Nothing here is larger than a few hundred bytes
  // until TLS is set up: buffers are taken only while bytes move.
  struct Io {
    explicit Io(asio::io_context &context) : socket(context), timer(context), resolver(context) {}

    void close();
    void settle();

    tcp::socket socket;
    asio::steady_timer timer;
    tcp::resolver resolver;
    std::shared_ptr<TlsContext> tlsContext;
    // TLS straight on the socket's descriptor (no pair of memory buffers in between).
    std::unique_ptr<SSL, SslDeleter> ssl;
    WriteBatch batch;

    // A clean close: when its end was sent and whether the far side's came, what runs once the
    // far side has acknowledged everything (set while the socket is kept for that), and when to
    // look.
    std::optional<std::chrono::steady_clock::time_point> endSent;
    bool farEnded = false;
    std::function<void()> taken;
    std::chrono::steady_clock::duration nextLook = firstAcknowledgementLook;
  };

  Impl(Endpoint endpoint, Parameters parameters)
      : endpoint(std::move(endpoint)), parameters(std::move(parameters)) {}

  // Fixed at creation.
  Endpoint endpoint;
  Parameters parameters;
  int acceptedFd = -1;
  bool acceptedIPv6 = false;
  std::shared_ptr<TlsContext> serverTls;
  std::weak_ptr<Connection> weakSelf;

  // Guarded by `mutex`: what other threads may read or set.
  mutable std::mutex mutex;
  State state;
  StateHandler stateHandler;
  std::shared_ptr<SerialQueue> queue;
  std::vector<std::function<void()>> deferred;
  std::optional<Endpoint> remote;
  std::optional<std::uint16_t> suite;
  bool started = false;

  // Used on the queue only.
  Phase phase = Phase::idle;
  std::shared_ptr<Io> io;
  std::deque<Endpoint::HostPort> candidates;
  std::optional<NetworkError> lastConnectError;
  std::deque<PendingReceive> receives;
  std::deque<PendingSend> sends;
  // Bytes read ahead of the receive that wants them; empty (no capacity) while idle.
  Bytes inbox;
  // For TLS, how many sends at the front are wholly in the write batch: they complete once it
  // has been handed to the system.
  std::size_t batchedSends = 0;
  // How far the first send not yet wholly handed on (to the system, or for TLS to the write
  // batch) has got.
  std::size_t sentOfFront = 0;
  bool waitingReadable = false;
  bool waitingWritable = false;
  // Set while the loops run, so that a completion calling back in queues its work for the
  // running loop instead of nesting another.
  bool receiving = false;
  bool sending = false;
  bool endOfStream = false;
  std::optional<NetworkError> readError;
  // The end of our sending is queued; for TLS, whether its close_notify is made yet.
  bool sendingEnds = false;
  bool closeNotifyMade = false;
  // Bytes received so far, and whether TLS reads use the larger buffer since.
  std::uint64_t received = 0;
  bool largeReads = false;
  // Whether bytes moved since the idle check was armed, and whether one is.
  bool moved = false;
  bool idleCheck = false;
  // Closing other than by cancel() resets the stream.
  bool resetUnlessClosed = false;
  // Why the connection failed, once it has.
  std::optional<NetworkError> failure;
  // A cancel's clean close owns the socket until it is done, also once the connection is gone;
  // the connection keeps only a weak hold on it then, as its `taken` may hold the connection.
  std::weak_ptr<Io> closing;

  // Operations posted to the queue and not yet run. While any is outstanding, later calls made
  // on the queue are posted too, so that calls still run in the order they were made.
  std::atomic<int> outstanding = 0;

  // The connection's life (Connection.cpp).
  void onQueue(std::function<void(Impl &)> work, bool posted = false);
  std::function<void()> arrival(std::function<void(Impl &)> work);
  void report(State::Kind kind, std::optional<NetworkError> error = std::nullopt);
  std::shared_ptr<SerialQueue> currentQueue() const;
  State::Kind currentKind() const;
  void begin();
  void connectFailed(NetworkError error);
  void connectNext();
  void connected();
  bool flushHandshake();
  void stepHandshake();
  void becomeReady();
  void waitFor(asio::socket_base::wait_type type);
  void progress();
  NetworkError closedError() const;
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion);
  void pumpReceive();
  void send(Bytes data, SendCompletion completion);
  void endSending(SendCompletion completion);
  void completeLater(SendCompletion completion, std::optional<NetworkError> error);
  bool sendEnd();
  void pumpSend();
  void completeSends(std::size_t count);
  void failSend(NetworkError failure);
  void moveTo(const std::shared_ptr<SerialQueue> &target);
  void flushPending(const NetworkError &why = NetworkError::posix(ECANCELED));
  void fail(NetworkError error);

  // Its TLS transport (TlsTransport.cpp).
  bool fill(std::size_t minimum, std::size_t maximum);
  bool flushBatch();
  void releaseWhenIdle();

  // Its close (ConnectionClose.cpp).
  void setResetUnlessClosed();
  std::optional<std::size_t> unacknowledged() const;
  void cancel(bool reset = false, std::function<void()> taken = nullptr);
  void letGo();
  void lookForTaken();
  void cancelOrAbort();
  void watchForReset();
};

} // namespace corvane
