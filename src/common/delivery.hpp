// The hand-over of one message to an agent: one frame over a fresh connection to the
// address the agent registered, else into the agent's spool. A message is either handed to
// a listener or stored, or the caller learns why neither happened; what that means for the
// caller's own answer is the caller's decision.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace merl {

inline constexpr std::chrono::milliseconds kDeliveryConnectTimeout{2000};
// A listener that takes no byte of the frame for this long is given up on.
inline constexpr std::chrono::milliseconds kDeliveryStallLimit{2000};
// How long a sender waits, after its frame, for the listener to close the connection.
inline constexpr std::chrono::milliseconds kDeliveryCloseWait{2000};

// Which road the message took.
enum class Delivery { Listener, Spool };

// Why a message reached neither a listener nor the spool.
struct DeliveryFailure {
  // Why no listener took it; empty when the agent has no registry row.
  std::string listener;
  // Why the spool did not take it.
  DbError spool;

  // One line for a person: the spool's error, then the listener's when there is one.
  std::string text() const;
};

// Hands one message to agent `target`. A registry row whose recorded process has ended
// (recorded_pid_running) is never connected to: the row is removed and the message goes
// to the spool, so another program now on that port gets nothing. Otherwise one frame goes
// over a connection to the registered address (connect time-out kDeliveryConnectTimeout,
// writes give up after kDeliveryStallLimit without progress); any failure there sends the
// message to the spool, even when part of the frame is already out. The connection is
// closed before this returns. May throw FatalError when merlery cannot be created.
std::expected<Delivery, DeliveryFailure> deliver_message(std::string_view target,
                                                         std::string_view from_id,
                                                         std::string_view body);

}  // namespace merl
