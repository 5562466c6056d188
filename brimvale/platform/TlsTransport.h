#pragma once

#include "brimvale/platform/Bytes.h"
#include "brimvale/platform/NetworkError.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>

namespace corvane {

// How a connection's bytes meet its socket, plain or as TLS records made straight on the
// socket's descriptor: steps that never block, records collected to leave in one write, and
// OpenSSL's read buffers taken while bytes flow and given back once idle. Internal to
// Connection; everything here runs on the connection's queue.

// How many bytes of records are collected before they are sent.
inline constexpr std::size_t batchLimit = 32 * 1024;
// The most data one record carries.
inline constexpr std::size_t recordData = 16 * 1024;
// A batch may end with one whole record past the limit: 16 KiB of data and its framing.
inline constexpr std::size_t batchRecordSlack = recordData + 256;
// Header, explicit nonce and tag of one record of the AEAD suites in use, with room to spare.
inline constexpr std::size_t recordFraming = 64;

// Encrypted records on their way to the socket. OpenSSL writes one record (at most 16 KiB)
// per call; collected here while the connection encrypts a send, they leave in one system
// call (and one loopback packet) instead of four.
struct WriteBatch {
  int fd = -1;
  bool collecting = false;
  Bytes bytes;
  std::size_t sent = 0;
  // The read side of the same socket: its last read brought fewer bytes than asked for, so the
  // socket was empty then. Cleared once a wait reports it readable.
  bool drained = false;
};

struct SslDeleter {
  void operator()(SSL *ssl) const { SSL_free(ssl); }
};

// The outcome of one non-blocking step on the socket.
struct Step {
  enum class Kind { done, wantRead, wantWrite, end, failed };
  Kind kind = Kind::done;
  std::size_t count = 0;
  std::optional<NetworkError> error;
};

NetworkError endWithoutCloseNotify();
// What one call of SSL_read, SSL_write or SSL_do_handshake that returned `result` means.
Step tlsStep(SSL *ssl, int result);
// Hands bytes to the socket as they are (for TLS: records already made).
Step sendSome(int fd, const std::uint8_t *data, std::size_t size);
// Hands what the batch holds to the socket: done once all of it went (the batch is then empty,
// its buffer kept), otherwise why not.
Step writeBatch(WriteBatch &batch);

// TLS on the socket `batch` names, its records written through `batch`; in the handshake, its
// buffers given back after each record. Null when OpenSSL cannot make it.
std::unique_ptr<SSL, SslDeleter> tlsOnSocket(SSL_CTX *context, WriteBatch &batch, bool server);
// Once authenticated: records read several at a time, into buffers kept while bytes flow.
void readInBulk(SSL *ssl);
// The socket BIO of `ssl` writes through `batch` from now on, and reads from its descriptor.
void attachBatch(SSL *ssl, WriteBatch &batch);

// Makes room in the batch for what encrypting `remaining` bytes can add: small sends stay
// small, and a large one takes the most a batch holds in one allocation (growing it by
// doubling would pass the size from which the allocator maps and unmaps memory).
inline void reserveBatch(WriteBatch &batch, std::size_t remaining) {
  constexpr std::size_t most = batchLimit + batchRecordSlack;
  auto &bytes = batch.bytes;
  const std::size_t records = (std::min(remaining, most) + recordData - 1) / recordData;
  const std::size_t wanted =
      std::min(bytes.size() + std::min(remaining, most) + records * recordFraming, most);
  if (bytes.capacity() < wanted)
    bytes.reserve(std::max(wanted, std::min(2 * bytes.capacity(), most)));
}

// Turns the send being batched, `sentOfFront` bytes of it done, into records in the batch, up
// to batchLimit bytes of them and at most one record past it. Inline: it runs for every send.
[[gnu::always_inline]] inline Step encrypt(SSL *ssl, WriteBatch &batch, const Bytes &data,
                                           std::size_t &sentOfFront) {
  reserveBatch(batch, data.size() - sentOfFront);
  batch.collecting = true;
  Step step;
  while (sentOfFront < data.size() && batch.bytes.size() < batchLimit) {
    const auto size = std::min<std::size_t>(data.size() - sentOfFront,
                                            batchLimit + recordData - batch.bytes.size());
    ERR_clear_error();
    step = tlsStep(ssl, SSL_write(ssl, data.data() + sentOfFront, static_cast<int>(size)));
    if (step.kind != Step::Kind::done)
      break;
    sentOfFront += step.count;
  }
  batch.collecting = false;
  // The peer ending its half does not stop our writes; a clean end here is a broken pipe.
  if (step.kind == Step::Kind::end)
    return {Step::Kind::failed, 0, NetworkError::posix(EPIPE)};
  return step;
}

} // namespace corvane
