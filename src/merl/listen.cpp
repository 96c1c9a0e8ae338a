#include "merl/listen.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>
#include <vector>

#include "common/merlery.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/peer.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace merl {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kMode = "listen";
constexpr std::string_view kInfoFile = "info.json";
constexpr std::string_view kReadyFile = "ready";

// A connection that sends nothing for this long is dropped.
constexpr auto kConnectionIdleLimit = 10s;
// How often the spool is read for messages that senders queued meanwhile.
constexpr auto kSpoolInterval = 500ms;
// The longest single wait, so that a request to end is seen promptly.
constexpr auto kLongestWait = 200ms;
// After an accept that failed (no descriptors left, ...), the queue rests this long.
constexpr auto kAcceptPause = 100ms;
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kAcceptsPerTurn = 64;
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads of one connection per turn, so that one busy sender never starves the others.
constexpr std::size_t kReadsPerTurn = 16;
// Reads of one connection while ending: what has already arrived, within a bound.
constexpr std::size_t kReadsWhenEnding = 256;
constexpr std::size_t kSpoolBatch = 100;
constexpr std::size_t kSpoolBatchesPerTurn = 50;

constexpr std::string_view kNotUsableId = "not a usable perch id: \"{}\"";
constexpr std::string_view kAlreadyListening = "{} is already listening (pid {})";
constexpr std::string_view kCannotBind = "cannot listen on {}: {}";
constexpr std::string_view kCannotMakePerch = "cannot create the perch directory {}: {}";
constexpr std::string_view kPerchIsALink =
    "cannot use the perch directory {}: it is a symbolic link";
constexpr std::string_view kCannotWriteRecord = "cannot write {}: {}";
constexpr std::string_view kCannotRegister = "cannot register {}: {}";
constexpr std::string_view kOutputFailed = "cannot write to standard output; stopped listening";
constexpr std::string_view kRefused = "refused a connection from uid {}";
constexpr std::string_view kCannotReadSpool = "cannot read the spool of {}: {}";

std::int64_t unix_now() {
  return static_cast<std::int64_t>(now_secs());
}

// 128 random bits as 32 hexadecimal digits.
std::string fresh_session_id() {
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
  return id;
}

// The pid of another process that listens as `id` now: its registry row's, or its
// record's. A parent pid does not count; it outlives the listener.
std::optional<std::uint32_t> live_listener(std::string_view id, const fs::path& merlery,
                                           const fs::path& perch) {
  const std::uint32_t self = current_pid();
  std::optional<std::uint32_t> row_pid;
  // Looking up a missing registry would create it: only an existing one is asked.
  if (path_exists(merlery / kRegistryFileName)) row_pid = lookup_pid(id, merlery);
  for (const auto pid : {row_pid, read_pid(perch)}) {
    if (pid && *pid != self && pid_running(*pid)) return pid;
  }
  return {};
}

struct Incoming {
  TcpStream stream;
  FrameReader frames;
  Clock::time_point last_input;
  // A message of this connection was neither printed nor kept, or its frame was too long:
  // the connection ends with a reset, so that its sender does not take it as delivered.
  bool dropped = false;
};

// One listening session: from the moment `ready` exists until it is removed.
class Session {
 public:
  Session(const ListenOptions& options, const fs::path& merlery, TcpListener listener,
          const LineWriter& out, const LineWriter& notes)
      : options_(options),
        merlery_(merlery),
        listener_(std::move(listener)),
        out_(out),
        notes_(notes) {}

  // Serves until it is time to end, then takes in what senders already handed over.
  // False when standard output failed.
  bool run();

 private:
  bool time_to_end() const;
  void deliver_spool();
  void accept_waiting();
  // Reads what has arrived on one connection, at most `reads` times; false once the
  // connection is finished (ended, failed, or oversized).
  bool read_from(Incoming& connection, std::size_t reads);
  // Closes a finished connection: in order, or with a reset when a message was dropped.
  static void close(Incoming& connection);
  // Prints one message read off a connection, or keeps it in the spool; false when neither.
  bool take_message(std::string_view text);
  bool print(const MessageRecord& message);
  void note_spool_failure(const DbError& error);

  const ListenOptions& options_;
  fs::path merlery_;
  TcpListener listener_;
  const LineWriter& out_;
  const LineWriter& notes_;

  std::vector<Incoming> connections_;
  std::uint64_t printed_ = 0;
  std::string spool_failure_;  // the last one noted; empty once the spool reads again
  bool output_failed_ = false;
  Clock::time_point last_message_ = Clock::now();
  Clock::time_point next_spool_read_ = Clock::now();
  Clock::time_point accept_paused_until_{};
};

bool Session::time_to_end() const {
  if (output_failed_ || stop_requested()) return true;
  if (options_.count && printed_ >= *options_.count) return true;
  return options_.idle && Clock::now() - last_message_ >= *options_.idle;
}

bool Session::run() {
  while (!time_to_end()) {
    auto now = Clock::now();
    if (now >= next_spool_read_) {
      deliver_spool();
      next_spool_read_ = Clock::now() + kSpoolInterval;
      if (time_to_end()) break;
      now = Clock::now();
    }

    auto wait = std::min<Clock::duration>(kLongestWait, next_spool_read_ - now);
    if (options_.idle) wait = std::min(wait, last_message_ + *options_.idle - now);
    std::vector<const TcpStream*> streams;
    streams.reserve(connections_.size());
    for (const Incoming& c : connections_) streams.push_back(&c.stream);
    const bool accepting = connections_.size() < kMaxConnections && now >= accept_paused_until_;
    const auto ready =
        wait_readable(accepting ? &listener_ : nullptr, streams,
                      std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(wait)));

    for (std::size_t i = 0; i < connections_.size(); ++i) {
      if (ready.streams[i] && !read_from(connections_[i], kReadsPerTurn)) close(connections_[i]);
    }
    const auto idle_since = Clock::now() - kConnectionIdleLimit;
    std::erase_if(connections_, [idle_since](const Incoming& c) {
      return !c.stream.is_open() || c.last_input < idle_since;
    });
    if (ready.listener) accept_waiting();
  }

  // Stop accepting, but take in every connection already waiting and every byte that
  // senders handed over: their writes have succeeded, so they will not queue the message.
  accept_waiting();
  listener_.close();
  for (Incoming& connection : connections_) {
    read_from(connection, kReadsWhenEnding);
    close(connection);
  }
  connections_.clear();
  return !output_failed_;
}

void Session::deliver_spool() {
  // No spool yet, or one that cannot be read now: tried again later.
  auto spool = open_existing_spool(options_.id, merlery_, /*read_only=*/false);
  if (!spool) return note_spool_failure(spool.error());
  if (!*spool) return;
  Connection& db = **spool;
  for (std::size_t batch = 0; batch < kSpoolBatchesPerTurn; ++batch) {
    const auto pending = read_pending(db, unix_now(), kSpoolBatch);
    if (!pending) return note_spool_failure(pending.error());
    spool_failure_.clear();
    if (pending->empty()) {
      clear_has_messages(options_.id);
      return;
    }
    for (const SpoolMessage& message : *pending) {
      if (time_to_end()) return;
      if (!print(MessageRecord{message.from_id, message.body, message.id, message.created_at})) {
        return;
      }
      // A failure here shows the message again later: at least once, never lost.
      (void)mark_delivered(db, message.id);
    }
  }
}

void Session::accept_waiting() {
  for (std::size_t i = 0; i < kAcceptsPerTurn && connections_.size() < kMaxConnections; ++i) {
    auto accepted = listener_.accept();
    if (!accepted) {
      accept_paused_until_ = Clock::now() + kAcceptPause;
      return;
    }
    if (!*accepted) return;
    // Only processes of this user may hand over messages; anyone else's connection is
    // closed before a byte of it is read.
    const PeerOwner owner = peer_owner(**accepted);
    if (!owner.same_user) {
      (*accepted)->abort();  // a reset: its sender knows the message was not taken
      notes_(fmt::format(kRefused, owner.owner));
      continue;
    }
    connections_.push_back(Incoming{std::move(**accepted), {}, Clock::now()});
  }
}

bool Session::read_from(Incoming& connection, std::size_t reads) {
  std::array<char, kReadChunk> buffer;
  for (std::size_t i = 0; i < reads; ++i) {
    const auto got = connection.stream.read_some(buffer);
    if (!got) return got.error() == std::errc::operation_would_block;
    // The end: a frame that stopped half-way yields nothing; its sender queues it.
    if (*got == 0) return false;
    connection.last_input = Clock::now();
    connection.frames.feed({buffer.data(), *got});
    while (auto text = connection.frames.next()) {
      if (!take_message(*text)) connection.dropped = true;
    }
    // A frame past the limit is not read: reset, so that its sender knows it was not taken.
    if (connection.frames.oversized()) {
      connection.dropped = true;
      return false;
    }
  }
  return true;
}

void Session::close(Incoming& connection) {
  if (connection.dropped) {
    connection.stream.abort();
  } else {
    connection.stream.close();
  }
}

// A message that cannot be printed (standard output failed, or --count was reached) goes
// into the agent's own spool, so that the next listen or inbox shows it.
bool Session::take_message(std::string_view text) {
  const ReceivedMessage message = parse_message_text(text);
  last_message_ = Clock::now();
  const bool room = !options_.count || printed_ < *options_.count;
  if (room && print(MessageRecord{message.from, message.body, std::nullopt, unix_now()})) {
    return true;
  }
  return enqueue_message(options_.id, message.from, message.body, merlery_).has_value();
}

bool Session::print(const MessageRecord& message) {
  if (output_failed_) return false;
  if (!out_(message_line(message, options_.format))) {
    output_failed_ = true;
    return false;
  }
  ++printed_;
  last_message_ = Clock::now();
  return true;
}

// Said once per cause: the listener goes on serving connections and tries the spool again.
void Session::note_spool_failure(const DbError& error) {
  const std::string text = fmt::format(kCannotReadSpool, options_.id, error.text());
  if (text == spool_failure_) return;
  spool_failure_ = text;
  notes_(text);
}

}  // namespace

std::string message_line(const MessageRecord& message, MessageFormat format) {
  if (format == MessageFormat::Text) return text_line(message);
  // The texts are valid UTF-8, so rendering cannot fail.
  return to_json(message).value_or(std::string());
}

std::expected<void, std::string> listen(const ListenOptions& options, const LineWriter& out,
                                        const LineWriter& notes) {
  const std::string& id = options.id;
  if (!is_usable_perch_id(id) || !is_valid_utf8(id)) {
    return std::unexpected(fmt::format(kNotUsableId, lossy_utf8(id)));
  }
  const fs::path merlery = merlery_dir();
  const fs::path perch = merlery / text_path(id);
  // What listen writes stays inside the home: a perch that links elsewhere is refused.
  if (entry_kind(perch) == FileKind::Link) {
    return std::unexpected(fmt::format(kPerchIsALink, path_text(perch)));
  }
  if (const auto other = live_listener(id, merlery, perch)) {
    return std::unexpected(fmt::format(kAlreadyListening, id, *other));
  }
  catch_stop_requests();

  const std::string address_text = format_socket_address(options.address);
  auto listener = TcpListener::bind(options.address);
  if (!listener) {
    return std::unexpected(fmt::format(kCannotBind, address_text, listener.error().message()));
  }
  const std::string bound = format_socket_address(listener->address());
  create_home_layout();

  if (auto made = make_directory(perch); !made) {
    return std::unexpected(fmt::format(kCannotMakePerch, path_text(perch), made.error().message()));
  }
  const std::uint32_t pid = current_pid();
  const std::string started = utc_time_text(unix_now());
  InfoJson record;
  record.merl_id = id;
  record.started = started;
  record.mode = kMode;
  record.pid = pid;
  record.session_id = fresh_session_id();
  record.state = options.state;
  record.parent_pid = parent_pid();
  if (auto written = write_file_atomic(perch / kInfoFile, format_info_json(record)); !written) {
    return std::unexpected(
        fmt::format(kCannotWriteRecord, path_text(perch / kInfoFile), written.error().message()));
  }
  if (auto registered = register_agent(id, bound, pid, started, merlery); !registered) {
    return std::unexpected(fmt::format(kCannotRegister, id, registered.error().text()));
  }
  if (auto ready = write_file(perch / kReadyFile, ""); !ready) {
    (void)unregister_agent(id, pid, merlery);
    return std::unexpected(
        fmt::format(kCannotWriteRecord, path_text(perch / kReadyFile), ready.error().message()));
  }

  Session session(options, merlery, std::move(*listener), out, notes);
  const bool output_ok = session.run();

  (void)remove_file(perch / kReadyFile);
  (void)unregister_agent(id, pid, merlery);
  stop_completed();
  if (!output_ok) return std::unexpected(std::string(kOutputFailed));
  return {};
}

}  // namespace merl
