#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

namespace corvane {

// How a connection closes: cleanly (what was sent leaves first, then close_notify and the TCP
// end, and what the far side still sends is read and dropped), kept until the far side has taken
// everything, or with a reset; and the looks at the socket that decide between them and notice a
// reset. Internal to Connection, whose close operations ConnectionClose.cpp defines; they run on
// the connection's queue, and a clean close goes on there after the connection is gone.

// How long a cancelled connection may spend closing gracefully before its socket is dropped.
inline constexpr auto closeLimit = std::chrono::seconds(2);
// How often a close kept for the far side's acknowledgement looks at the socket: soon at first,
// as most is acknowledged within a round trip (a client that opens a connection per request
// wants the place back for its next one), then less often for a slow reader, but often enough
// that a stream all taken soon gives its place up.
inline constexpr auto firstAcknowledgementLook = std::chrono::milliseconds(1);
inline constexpr auto slowestAcknowledgementLook = std::chrono::milliseconds(100);
// How long a closing connection waits, while the socket takes nothing, for its last records and
// close_notify to leave, and how long at most in all; an end that cannot be sent is no end, and
// the close is then a reset.
inline constexpr auto closeStall = std::chrono::seconds(10);
inline constexpr auto closeWaitLimit = std::chrono::seconds(60);

// A zero linger makes the system reset the stream when the socket is closed, by us or by the
// process ending; without it a close ends the stream as if it were whole.
void setResetOnClose(asio::ip::tcp::socket &socket, bool reset);

} // namespace corvane
