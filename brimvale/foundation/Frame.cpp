/*
 * Turns Frame values into length-prefixed JSON messages and reads them back from a stream
 * Connection. encodeFrame builds a JSON object with frameObject, then puts four big-endian length
 * bytes in front of the text. receiveFrame reads between one and frameHeaderLength bytes.
 * receiveRest then completes the header and reads exactly the announced body length. decodeFrame
 * parses that body with decodeFrameObject. A per-frame deadline starts when the first byte
 * arrives; if it expires, it cancels the connection and the resulting failure is reported as
 * stalled. The kindNames and modeNames tables hold the wire names of the enums, used in both
 * directions.
 */
#include "brimvale/foundation/Frame.h"

#include "brimvale/platform/Connection.h"
#include "brimvale/platform/Logger.h"
#include "brimvale/platform/SerialQueue.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

namespace corvane {

// Found by the generic list reader of Json.h.
bool decodeJson(const Json &object, SharedServiceInfo &out) {
  // A non-object value fails at once, before any field lookup.
  if (!object.is_object())
    return false;
  auto id = requiredField<std::string>(object, "id");
  auto name = requiredField<std::string>(object, "name");
  auto port = requiredField<int>(object, "port");
  auto running = requiredField<bool>(object, "running");
  auto category = requiredField<std::string>(object, "category");
  auto version = optionalField<std::string>(object, "version");
  auto environment = optionalField<std::string>(object, "environment");
  auto health = optionalField<std::string>(object, "health");
  auto hints = optionalField<ShareHints>(object, "hints");
  // The optional fields come back as an optional around an optional. The outer one is empty only
  // for a value of the wrong type, so a wrong-typed version or hints rejects the whole service. A
  // missing field passes as an empty inner value.
  if (!id || !name || !port || !running || !category || !version || !environment || !health ||
      !hints)
    return false;
  // The values are listed in the same order the fields are read above.
  out = SharedServiceInfo{std::move(*id),
                          std::move(*name),
                          *port,
                          *running,
                          std::move(*category),
                          std::move(*version),
                          std::move(*environment),
                          std::move(*health),
                          std::move(*hints)};
  return true;
}

// The inverse of decodeJson: the five required fields are always written, and the four optional
// ones go through putOptional, with hints encoded by encodeShareHints.
Json encodeSharedServiceInfo(const SharedServiceInfo &service) {
  Json object = Json::object();
  object["id"] = service.id;
  object["name"] = service.name;
  object["port"] = service.port;
  object["running"] = service.running;
  object["category"] = service.category;
  putOptional(object, "version", service.version);
  putOptional(object, "environment", service.environment);
  putOptional(object, "health", service.health);
  putOptional(object, "hints", service.hints, encodeShareHints);
  return object;
}

namespace {

using json = Json;

// This one table serves both rawValue and frameKindFromRaw, so a new Kind needs an entry here and
// a larger count in the template. A kind missing from the table encodes as an empty string, which
// no decoder accepts.
constexpr std::array<std::pair<Frame::Kind, std::string_view>, 10> kindNames{{
    {Frame::Kind::challenge, "challenge"},
    {Frame::Kind::hello, "hello"},
    {Frame::Kind::services, "services"},
    {Frame::Kind::result, "result"},
    {Frame::Kind::ping, "ping"},
    {Frame::Kind::pong, "pong"},
    {Frame::Kind::pairCommit, "pairCommit"},
    {Frame::Kind::pairReveal, "pairReveal"},
    {Frame::Kind::pairConfirm, "pairConfirm"},
    {Frame::Kind::unpaired, "unpaired"},
}};

// Modes use the same two-way lookup as kindNames.
constexpr std::array<std::pair<Frame::Mode, std::string_view>, 2> modeNames{{
    {Frame::Mode::control, "control"},
    {Frame::Mode::open, "open"},
}};

// --- encoding ---

void putBytes(json &object, const char *key, const std::optional<Bytes> &value) {
  // Byte fields travel as base64 text and are read back by readBytes.
  putOptional(object, key, value, encodeBase64);
}

json frameObject(const Frame &frame) {
  json object = json::object();
  // The kind is always written, whatever else the frame holds.
  object["kind"] = std::string(rawValue(frame.kind));
  putBytes(object, "nonce", frame.nonce);
  putOptional(object, "deviceID", frame.deviceID);
  putBytes(object, "mac", frame.mac);
  // The mode is written only when set; the decoder leaves frame.mode empty when it is absent.
  if (frame.mode)
    object["mode"] = std::string(rawValue(*frame.mode));
  putOptional(object, "serviceID", frame.serviceID);
  // An engaged but empty list is sent as an empty array, which the receiver can tell apart from an
  // absent field.
  if (frame.services) {
    json list = json::array();
    for (const auto &service : *frame.services)
      list.push_back(encodeSharedServiceInfo(service));
    object["services"] = std::move(list);
  }
  putOptional(object, "name", frame.name);
  putOptional(object, "ok", frame.ok);
  putOptional(object, "error", frame.error);
  putBytes(object, "commit", frame.commit);
  putBytes(object, "publicKey", frame.publicKey);
  putOptional(object, "hardware", frame.hardware);
  return object;
}

// --- decoding: null counts as absent, a value of the wrong type fails the frame ---

bool readBytes(const json &object, const char *key, std::optional<Bytes> &out) {
  // An empty outer optional means a wrong type and fails the frame. An empty inner one means the
  // field is absent or null, which succeeds and leaves out untouched.
  auto text = optionalField<std::string>(object, key);
  if (!text)
    return false;
  if (!*text)
    return true;
  // Text that is not valid base64 fails the frame rather than counting as absent.
  out = decodeBase64(**text);
  return out.has_value();
}

// Assigns the inner optional, so an absent or null field resets out to empty; only a wrong type
// fails.
template <typename T> bool read(const json &object, const char *key, std::optional<T> &out) {
  auto value = optionalField<T>(object, key);
  if (!value)
    return false;
  out = std::move(*value);
  return true;
}

// For fields that must be present: an empty result from requiredField fails the frame.
template <typename T> bool require(const json &object, const char *key, T &out) {
  auto value = requiredField<T>(object, key);
  if (!value)
    return false;
  out = std::move(*value);
  return true;
}

std::optional<Frame> decodeFrameObject(const json &object) {
  if (!object.is_object())
    return std::nullopt;
  Frame frame;

  std::string kind;
  if (!require(object, "kind", kind))
    return std::nullopt;
  // A kind string missing from kindNames makes the whole frame malformed, even if every other
  // field is valid.
  auto parsedKind = frameKindFromRaw(kind);
  if (!parsedKind)
    return std::nullopt;
  frame.kind = *parsedKind;

  std::optional<std::string> mode;
  if (!read(object, "mode", mode))
    return std::nullopt;
  // The mode may be absent, but a present mode must match one of the names in modeNames.
  if (mode) {
    frame.mode = frameModeFromRaw(*mode);
    if (!frame.mode)
      return std::nullopt;
  }

  // The && chain stops at the first failing field; a partly filled frame is dropped anyway.
  bool ok = readBytes(object, "nonce", frame.nonce) && read(object, "deviceID", frame.deviceID) &&
            readBytes(object, "mac", frame.mac) && read(object, "serviceID", frame.serviceID) &&
            read(object, "services", frame.services) && read(object, "name", frame.name) &&
            read(object, "ok", frame.ok) && read(object, "error", frame.error) &&
            readBytes(object, "commit", frame.commit) &&
            readBytes(object, "publicKey", frame.publicKey) &&
            read(object, "hardware", frame.hardware);
  if (!ok)
    return std::nullopt;
  return frame;
}

} // namespace

// A linear search over the ten entries; returns an empty view for a value not in the table.
std::string_view rawValue(Frame::Kind kind) {
  for (const auto &[value, name] : kindNames)
    if (value == kind)
      return name;
  return {};
}

std::string_view rawValue(Frame::Mode mode) {
  for (const auto &[value, name] : modeNames)
    if (value == mode)
      return name;
  return {};
}

// The match is exact and case-sensitive, so "Hello" does not give Kind::hello.
std::optional<Frame::Kind> frameKindFromRaw(std::string_view raw) {
  for (const auto &[value, name] : kindNames)
    if (name == raw)
      return value;
  return std::nullopt;
}

std::optional<Frame::Mode> frameModeFromRaw(std::string_view raw) {
  for (const auto &[value, name] : modeNames)
    if (name == raw)
      return value;
  return std::nullopt;
}

std::string WireError::description() const {
  switch (kind) {
  case Kind::rejected: return "rejected: " + text;
  // One kind covers two cases: the empty flag marks a header announcing length zero.
  case Kind::frameTooLarge: return empty ? "empty frame" : "frame too large";
  case Kind::malformed: return "malformed frame";
  case Kind::closed: return "connection closed";
  case Kind::unexpected: return "unexpected handshake";
  case Kind::timeout: return "handshake timed out";
  case Kind::stalled: return "frame not completed in time";
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return "unknown wire error";
}

// A ChannelError that is not a WireError is read as the NetworkError alternative.
std::string describe(const ChannelError &error) {
  if (const auto *wire = std::get_if<WireError>(&error))
    return wire->description();
  return std::get<NetworkError>(error).localizedDescription();
}

std::expected<Bytes, WireError> encodeFrame(const Frame &frame) {
  // Text that is not valid UTF-8 (a name read from a file, say) is sent with replacement
  // characters instead of failing the whole frame.
  std::string text = dumpJson(frameObject(frame));
  // The limit applies to the JSON text alone, without the header. Text of exactly maxFrameLength
  // bytes is accepted; one byte more is rejected.
  if (text.size() > maxFrameLength)
    return std::unexpected(WireError::frameTooLarge());
  auto length = static_cast<std::uint32_t>(text.size());
  Bytes bytes;
  bytes.reserve(frameHeaderLength + text.size());
  // The length is written big-endian, most significant byte first. A length of 300 is 0x0000012C,
  // giving the bytes 0, 0, 1, 44.
  bytes.push_back(static_cast<std::uint8_t>(length >> 24));
  bytes.push_back(static_cast<std::uint8_t>(length >> 16));
  bytes.push_back(static_cast<std::uint8_t>(length >> 8));
  bytes.push_back(static_cast<std::uint8_t>(length));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

std::expected<std::size_t, WireError> parseFrameLength(const Bytes &header) {
  // receiveRest builds the header up to exactly this size before calling here.
  if (header.size() != frameHeaderLength)
    return std::unexpected(WireError::malformed());
  // Reverses the encoding: bytes 0, 0, 1, 44 give 300.
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A zero length is rejected, so an all-zero header never leads to an empty body read.
  if (length == 0)
    return std::unexpected(WireError::emptyFrame());
  // The sender's bound also applies on receipt, so a peer cannot announce a body larger than
  // maxFrameLength.
  if (length > maxFrameLength)
    return std::unexpected(WireError::frameTooLarge());
  return static_cast<std::size_t>(length);
}

std::expected<Frame, ChannelError> decodeFrame(const std::expected<Bytes, ChannelError> &body) {
  // A failed read passes through as it is, so closed, stalled or network errors are not turned
  // into malformed.
  if (!body)
    return std::unexpected(body.error());
  auto object = parseJson(*body);
  // Bad JSON syntax and a bad frame shape both become malformed.
  if (!object)
    return std::unexpected(WireError::malformed());
  auto frame = decodeFrameObject(*object);
  if (!frame)
    return std::unexpected(WireError::malformed());
  return std::move(*frame);
}

// Fails synchronously only when encoding fails, and then completion is never called. Otherwise
// completion, if set, later gets the transport result, wrapped as a ChannelError.
std::expected<void, WireError> sendFrame(const std::shared_ptr<Connection> &connection,
                                         const Frame &frame, SendFrameCompletion completion) {
  auto bytes = encodeFrame(frame);
  if (!bytes)
    return std::unexpected(bytes.error());
  connection->send(std::move(*bytes),
                   [completion = std::move(completion)](std::optional<NetworkError> error) {
                     if (!completion)
                       return;
                     if (error)
                       completion(ChannelError{std::move(*error)});
                     else
                       completion(std::nullopt);
                   });
  return {};
}

// The minimum and maximum are both count, so one callback delivers the whole span. A shorter
// delivery is a failure: the network error if one came, otherwise closed, meaning the stream ended
// early.
void receiveExactly(const std::shared_ptr<Connection> &connection, std::size_t count,
                    ReceiveExactlyCompletion completion) {
  connection->receive(count, count,
                      [count, completion = std::move(completion)](
                          Bytes data, bool /*isComplete*/, std::optional<NetworkError> error) {
                        // A full-length delivery wins even if an error comes with it.
                        if (data.size() == count)
                          completion(std::move(data));
                        else if (error)
                          completion(std::unexpected(ChannelError{std::move(*error)}));
                        else
                          completion(std::unexpected(ChannelError{WireError::closed()}));
                      });
}

namespace {

// The deadline of one frame that has begun to arrive.
struct FrameDeadline {
  WorkItem timer;
  // Set by the timer and read in the read's completion, hence atomic.
  std::atomic<bool> expired{false};
};

std::shared_ptr<FrameDeadline> armFrameDeadline(const std::shared_ptr<Connection> &connection,
                                                double seconds) {
  auto deadline = std::make_shared<FrameDeadline>();
  auto queue = connection->queue();
  // Without a queue no timer is set, and the frame may wait indefinitely.
  if (!queue)
    return deadline;
  // Held weakly so the pending timer does not keep a dropped connection alive.
  std::weak_ptr<Connection> weak = connection;
  deadline->timer = queue->postAfter(seconds, [weak, deadline, seconds] {
    auto connection = weak.lock();
    if (!connection)
      return;
    // Set before cancelling, so the read that fails because of the cancel sees it.
    deadline->expired = true;
    const auto remote = connection->remoteEndpoint();
    char limit[32];
    // %g prints 30 as "30" and 2.5 as "2.5".
    std::snprintf(limit, sizeof limit, "%g", seconds);
    Logger::net().notice("Closed the connection " +
                         (remote ? "with " + remote->description() : std::string("of a peer")) +
                         ": a frame did not arrive in full within " + limit + " s");
    // The pending read completes with the cancellation, reported as `stalled`; what the peer
    // has not taken of ours is reset rather than left to the system.
    connection->cancelOrAbort();
  });
  return deadline;
}

// The rest of a frame whose first `header` bytes are in.
void receiveRest(const std::shared_ptr<Connection> &connection, Bytes header,
                 ReceiveFrameCompletion completion) {
  std::weak_ptr<Connection> weak = connection;
  auto body = [weak, completion](Bytes header) mutable {
    // An empty or oversized length ends the read without fetching a body.
    auto length = parseFrameLength(header);
    if (!length) {
      completion(std::unexpected(ChannelError{length.error()}));
      return;
    }
    auto connection = weak.lock();
    if (!connection) {
      completion(std::unexpected(ChannelError{WireError::closed()}));
      return;
    }
    receiveExactly(connection, *length,
                   [completion = std::move(completion)](std::expected<Bytes, ChannelError> body) {
                     completion(decodeFrame(body));
                   });
  };
  // The first read in receiveFrame asks for up to frameHeaderLength bytes, so the whole header may
  // already be here.
  if (header.size() >= frameHeaderLength) {
    body(std::move(header));
    return;
  }
  // Asks only for what is missing: with a four-byte header and one byte in hand, three more are
  // read.
  receiveExactly(connection, frameHeaderLength - header.size(),
                 [header = std::move(header), body = std::move(body),
                  completion](std::expected<Bytes, ChannelError> more) mutable {
                   if (!more) {
                     completion(std::unexpected(std::move(more.error())));
                     return;
                   }
                   header.insert(header.end(), more->begin(), more->end());
                   body(std::move(header));
                 });
}

} // namespace

// The first read asks for at least one byte, so a connection with no traffic waits without limit.
// The frame deadline starts only once a frame begins.
void receiveFrame(const std::shared_ptr<Connection> &connection, ReceiveFrameCompletion completion,
                  double completionDeadline) {
  // The later reads need the connection again; hold it only weakly so that a pending read
  // does not keep a dropped connection alive.
  std::weak_ptr<Connection> weak = connection;
  connection->receive(
      1, frameHeaderLength,
      [weak, completionDeadline, completion = std::move(completion)](
          Bytes first, bool /*isComplete*/, std::optional<NetworkError> error) mutable {
        // No byte at all means no frame has started: report the network error, or closed if none
        // came.
        if (first.empty()) {
          if (error)
            completion(std::unexpected(ChannelError{std::move(*error)}));
          else
            completion(std::unexpected(ChannelError{WireError::closed()}));
          return;
        }
        auto connection = weak.lock();
        if (!connection) {
          completion(std::unexpected(ChannelError{WireError::closed()}));
          return;
        }
        // From here on, the whole frame must arrive within completionDeadline seconds.
        auto deadline = armFrameDeadline(connection, completionDeadline);
        receiveRest(connection, std::move(first),
                    [deadline, completion = std::move(completion)](
                        std::expected<Frame, ChannelError> result) {
                      // The timer is cancelled on success and on failure alike.
                      deadline->timer.cancel();
                      // Only failures are relabelled. A frame that completes despite the expiry is
                      // still delivered.
                      if (!result && deadline->expired)
                        result = std::unexpected(ChannelError{WireError::stalled()});
                      completion(std::move(result));
                    });
      });
}

} // namespace corvane
