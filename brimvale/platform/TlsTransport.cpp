#include "brimvale/platform/TlsTransport.h"

#include "brimvale/platform/ConnectionImpl.h"
#include "brimvale/platform/TlsContext.h"

#include <algorithm>
#include <asio/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <openssl/bio.h>
#include <sys/socket.h>

namespace corvane {

namespace {

using Io = Connection::Impl::Io;

// The largest piece read from the socket at once; a larger receive is filled over several.
// Kept below the size from which the allocator maps and unmaps memory for every buffer.
constexpr std::size_t readLimit = 64 * 1024;
// OpenSSL's read buffer once a stream has proven busy: several records arrive per system call
// instead of one record (17 KiB) per call. Given back once the connection has been idle.
constexpr std::size_t tlsReadBuffer = 64 * 1024 + 512;
// Bytes a TLS connection receives before it takes the larger read buffer: most connections
// carry a request and an answer, and the buffer would only add to what each holds.
constexpr std::uint64_t largeReadsAfter = 1024 * 1024;
// How long a TLS connection stays idle before its buffers are given back.
constexpr auto idleRelease = std::chrono::seconds(1);

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a reset peer; this
// one sends with MSG_NOSIGNAL, collects records while asked to, and otherwise behaves the
// same on a non-blocking descriptor.
WriteBatch &batchOf(BIO *bio) {
  return *static_cast<WriteBatch *>(BIO_get_data(bio));
}

int bioWrite(BIO *bio, const char *data, int size) {
  BIO_clear_retry_flags(bio);
  auto &batch = batchOf(bio);
  if (batch.collecting) {
    batch.bytes.insert(batch.bytes.end(), data, data + size);
    return size;
  }
  for (;;) {
    const ssize_t n = ::send(batch.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      BIO_set_retry_write(bio);
    return static_cast<int>(n);
  }
}

int bioRead(BIO *bio, char *data, int size) {
  BIO_clear_retry_flags(bio);
  auto &batch = batchOf(bio);
  for (;;) {
    const ssize_t n = ::recv(batch.fd, data, static_cast<std::size_t>(size), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      BIO_set_retry_read(bio);
    batch.drained = n < size;
    return static_cast<int>(n);
  }
}

long bioControl(BIO *, int command, long, void *) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never changed; OpenSSL only reads it.
const BIO_METHOD *socketMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
    if (made) {
      BIO_meth_set_write(made, bioWrite);
      BIO_meth_set_read(made, bioRead);
      BIO_meth_set_ctrl(made, bioControl);
      BIO_meth_set_create(made, bioCreate);
    }
    return made;
  }();
  return method;
}

} // namespace

NetworkError endWithoutCloseNotify() {
  return NetworkError::tls(SSL_R_UNEXPECTED_EOF_WHILE_READING,
                           "the stream ended without close_notify");
}

Step tlsStep(SSL *ssl, int result) {
  if (result > 0)
    return {Step::Kind::done, static_cast<std::size_t>(result), std::nullopt};
  const int code = SSL_get_error(ssl, result);
  switch (code) {
  case SSL_ERROR_WANT_READ: ERR_clear_error(); return {Step::Kind::wantRead, 0, std::nullopt};
  case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return {Step::Kind::wantWrite, 0, std::nullopt};
  case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return {Step::Kind::end, 0, std::nullopt};
  case SSL_ERROR_SYSCALL: {
    const int error = errno;
    if (ERR_peek_error() == 0) {
      ERR_clear_error();
      // The TCP end without close_notify is how a stream is cut (a program killed, a machine
      // gone), never how it ends: passed on as an end, a cut reply would look whole.
      if (error == 0)
        return {Step::Kind::failed, 0, endWithoutCloseNotify()};
      return {Step::Kind::failed, 0, NetworkError::posix(error)};
    }
    break;
  }
  case SSL_ERROR_SSL:
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return {Step::Kind::failed, 0, endWithoutCloseNotify()};
    }
    break;
  default: break;
  }
  return {Step::Kind::failed, 0,
          tlsErrorFromLibrary(std::error_code(code, asio::error::get_ssl_category()))};
}

namespace {

// Where reads land before the bytes that came are appended to the inbox: reading straight into
// the inbox would first zero-fill (and allocate) the most a read may bring. One per thread, so
// that connections no matter how many cost nothing for it.
std::uint8_t *readScratch() {
  thread_local const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(readLimit);
  return scratch.get();
}

Step posixStep(ssize_t result) {
  if (result > 0)
    return {Step::Kind::done, static_cast<std::size_t>(result), std::nullopt};
  if (result == 0)
    return {Step::Kind::end, 0, std::nullopt};
  return {Step::Kind::failed, 0, NetworkError::posix(errno)};
}

Step readSome(Io &io, std::uint8_t *data, std::size_t size) {
  const auto capped = std::min<std::size_t>(size, std::numeric_limits<int>::max());
  if (io.ssl) {
    ERR_clear_error();
    return tlsStep(io.ssl.get(), SSL_read(io.ssl.get(), data, static_cast<int>(capped)));
  }
  for (;;) {
    const ssize_t n = ::recv(io.socket.native_handle(), data, capped, 0);
    if (n < 0 && errno == EINTR)
      continue;
    io.batch.drained = n < static_cast<ssize_t>(capped);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return {Step::Kind::wantRead, 0, std::nullopt};
    return posixStep(n);
  }
}

} // namespace

Step sendSome(int fd, const std::uint8_t *data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return {Step::Kind::wantWrite, 0, std::nullopt};
    if (n == 0)
      return {Step::Kind::wantWrite, 0, std::nullopt};
    return posixStep(n);
  }
}

Step writeBatch(WriteBatch &batch) {
  while (batch.sent < batch.bytes.size()) {
    Step step =
        sendSome(batch.fd, batch.bytes.data() + batch.sent, batch.bytes.size() - batch.sent);
    if (step.kind != Step::Kind::done)
      return step;
    batch.sent += step.count;
  }
  batch.bytes.clear();
  batch.sent = 0;
  return {};
}

std::unique_ptr<SSL, SslDeleter> tlsOnSocket(SSL_CTX *context, WriteBatch &batch, bool server) {
  SSL *ssl = SSL_new(context);
  BIO *bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (!ssl || !bio) {
    SSL_free(ssl);
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, &batch);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  if (server)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  return std::unique_ptr<SSL, SslDeleter>(ssl);
}

// From now on records are read several at a time, into buffers kept while bytes flow (taking
// and freeing them per record costs more than the copy) and given back once the connection has
// been idle for a while.
void readInBulk(SSL *ssl) {
  SSL_set_read_ahead(ssl, 1);
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_free_buffers(ssl);
}

void attachBatch(SSL *ssl, WriteBatch &batch) {
  BIO_set_data(SSL_get_rbio(ssl), &batch);
}

// Reads what the socket has towards the front receive. False while it must wait.
bool Connection::Impl::fill(std::size_t minimum, std::size_t maximum) {
  const std::size_t wanted = std::min(maximum - inbox.size(), readLimit);
  std::uint8_t *scratch = readScratch();
  std::size_t filled = 0;
  // A socket that a read left empty is not asked again, which could only say so, but waited
  // for. That relies on the reactor: an async_wait is never tried speculatively, and starting
  // one re-registers the socket with epoll (EPOLL_CTL_MOD), which reports bytes that came
  // meanwhile at once. Records TLS has already read ahead are taken first.
  auto emptied = [&] { return io->batch.drained && !(io->ssl && SSL_has_pending(io->ssl.get())); };
  Step step{Step::Kind::wantRead, 0, std::nullopt};
  // TLS hands out one record per call: keep taking them while they are there.
  while (!emptied()) {
    step = readSome(*io, scratch + filled, wanted - filled);
    if (step.kind != Step::Kind::done)
      break;
    filled += step.count;
    if (!io->ssl || filled >= wanted)
      break;
  }
  if (filled > 0) {
    moved = true;
    inbox.insert(inbox.end(), scratch, scratch + filled);
    received += filled;
    // Busy now: the next buffer OpenSSL takes is the larger one. Not while it still holds
    // part of a record (read or not yet handed out): that is tried again with a later read.
    if (io->ssl && !largeReads && received >= largeReadsAfter && SSL_pending(io->ssl.get()) == 0 &&
        SSL_free_buffers(io->ssl.get()) == 1) {
      SSL_set_default_read_buffer_len(io->ssl.get(), tlsReadBuffer);
      largeReads = true;
    }
  }
  switch (step.kind) {
  case Step::Kind::done: return true;
  case Step::Kind::end:
    endOfStream = true;
    watchForReset();
    return true;
  case Step::Kind::failed: readError = step.error.value_or(NetworkError::posix(EIO)); return true;
  case Step::Kind::wantRead:
  case Step::Kind::wantWrite:
    // A TLS read that must write first is asked again once it can, whatever the socket holds.
    if (step.kind == Step::Kind::wantWrite)
      io->batch.drained = false;
    if (inbox.size() >= minimum)
      return true;
    waitFor(step.kind == Step::Kind::wantRead ? asio::socket_base::wait_read
                                              : asio::socket_base::wait_write);
    releaseWhenIdle();
    return false;
  }
  return false;
}

// Sends what the batch holds. False while the socket must drain first, or on failure. The
// buffer is kept while bytes flow (taking and freeing it per send would cost far more than
// the copy); the idle check gives it back.
bool Connection::Impl::flushBatch() {
  Step step = writeBatch(io->batch);
  if (step.kind == Step::Kind::done)
    return true;
  if (step.kind == Step::Kind::wantWrite) {
    waitFor(asio::socket_base::wait_write);
    return false;
  }
  sending = false;
  failSend(step.error.value_or(NetworkError::posix(EPIPE)));
  return false;
}

// Gives the TLS buffers back once nothing has moved for a while; armed when the connection
// starts waiting with nothing to send.
void Connection::Impl::releaseWhenIdle() {
  if (!io->ssl || idleCheck || !sends.empty())
    return;
  idleCheck = true;
  moved = false;
  io->timer.expires_after(idleRelease);
  io->timer.async_wait([weak = weakSelf, io = io](const std::error_code &error) {
    auto self = weak.lock();
    if (!self)
      return;
    auto &impl = *self->impl_;
    if (impl.io != io)
      return;
    impl.idleCheck = false;
    if (error || impl.phase != Phase::open)
      return;
    if (impl.moved || !impl.sends.empty() || !io->batch.bytes.empty()) {
      // Still busy: look again from here while the connection waits for bytes.
      if (impl.waitingReadable)
        impl.releaseWhenIdle();
      return;
    }
    SSL_free_buffers(io->ssl.get());
    io->batch.bytes = Bytes();
  });
}

} // namespace corvane
