#include "common/delivery.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <optional>

#include "common/merlery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "platform/tcp.hpp"

namespace merl {
namespace {

constexpr std::string_view kListenerEnded = "registered listener process {} has ended";
constexpr std::string_view kNotNumeric = "registered address {} is not a numeric socket address";
constexpr std::string_view kConnectFailed = "connecting to {}: {}";
constexpr std::string_view kWriteFailed = "writing to {}: {}";
constexpr std::string_view kRefused = "the listener at {} did not take the message: {}";

// Tries the agent's registered listener: nothing when it took the whole frame, else why
// not (empty when the agent has no row).
std::optional<std::string> try_listener(std::string_view target, std::string_view from_id,
                                        std::string_view body, const fs::path& merlery) {
  const auto row = lookup_agent(target, merlery);
  if (!row) return std::string();
  // A row whose recorded process has ended is never connected to: the port may be another
  // program's by now. The time is taken after the row was read, so never earlier than the
  // write of what was read.
  if (row->pid && !recorded_pid_running(*row->pid, registry_written(merlery))) {
    (void)remove_agent(target, merlery);
    return fmt::format(kListenerEnded, *row->pid);
  }
  const std::string& address_text = row->address;
  const auto address = parse_socket_address(address_text);
  if (!address) return fmt::format(kNotNumeric, quoted_text(address_text));
  auto stream = connect_tcp(*address, kDeliveryConnectTimeout);
  if (!stream) {
    return fmt::format(kConnectFailed, quoted_text(address_text), stream.error().message());
  }
  const auto written = write_message(*stream, from_id, body, kDeliveryStallLimit);
  if (!written) {
    return fmt::format(kWriteFailed, quoted_text(address_text), written.error().message());
  }
  // Keep the connection open until the listener has closed it: a listener that checks who
  // connected sees a live socket, and one that refused the connection without reading
  // resets it, so the message goes to the spool. A listener that never closes had the
  // bytes handed over all the same.
  const auto finished = stream->finish(kDeliveryCloseWait);
  if (!finished && finished.error() != std::errc::timed_out) {
    return fmt::format(kRefused, quoted_text(address_text), finished.error().message());
  }
  return std::nullopt;
}

}  // namespace

std::string DeliveryFailure::text() const {
  if (listener.empty()) return fmt::format("spool: {}", spool.text());
  return fmt::format("spool: {}; listener: {}", spool.text(), listener);
}

std::expected<Delivery, DeliveryFailure> deliver_message(std::string_view target,
                                                         std::string_view from_id,
                                                         std::string_view body) {
  const fs::path merlery = merlery_dir();
  auto listener = try_listener(target, from_id, body, merlery);
  if (!listener) return Delivery::Listener;
  if (auto queued = enqueue_message(target, from_id, body, merlery); !queued) {
    return std::unexpected(DeliveryFailure{std::move(*listener), std::move(queued.error())});
  }
  return Delivery::Spool;
}

}  // namespace merl
