// listen: the receiving side of an agent. It makes the agent's perch (record, registry row,
// `ready`), prints every message that reaches it, from its spool and over TCP, one line
// each, and tidies up when asked to end. Delivery is at least once: a spool message is
// marked delivered only after its line was written, so a crash in between shows it again at
// the next start. Runs on the caller's thread until it ends; may throw FatalError when the
// home cannot be created.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "common/types.hpp"
#include "platform/tcp.hpp"

namespace merl {

enum class MessageFormat { Json, Text };

struct ListenOptions {
  std::string id;
  SocketAddress address;  // port 0: one that the system picks
  PerchState state = PerchState::Listener;
  std::optional<std::uint64_t> count;        // end after this many messages
  std::optional<std::chrono::seconds> idle;  // end after this long without a message
  MessageFormat format = MessageFormat::Json;
};

// Writes one line and its line feed and flushes them; false when that failed.
using LineWriter = std::function<bool(std::string_view line)>;

// Listens until a request to end (SIGINT, SIGTERM, a console control event), --count or
// --idle. `out` takes the message lines, `notes` the lines about refused connections. The
// failure texts: an id that names no perch, a perch that is a symbolic link (refused before
// anything is written), another live listener on the id, an address that
// cannot be bound, a perch that cannot be written, and standard output that failed (then
// after tidying up; messages read but not printed are put into the agent's own spool, and a
// connection whose message the spool cannot take either is reset). A spool that cannot be
// read is said through `notes`, once per cause, and listening goes on.
std::expected<void, std::string> listen(const ListenOptions& options, const LineWriter& out,
                                        const LineWriter& notes);

// The line that listen and inbox print for one message.
std::string message_line(const MessageRecord& message, MessageFormat format);

}  // namespace merl
