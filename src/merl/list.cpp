#include "merl/list.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/merlery.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace merl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownState = "unknown";

// One perch directory as listed: its path, the id shown for it, and the name that reaches
// it again. The shown id of a name that is not valid UTF-8 holds U+FFFD, and a spool opened
// under it would be a new, empty perch; so the spool is keyed, and the list sorted, by the
// name's own bytes.
struct PerchEntry {
  fs::path path;
  std::string id;
  std::string key;
};

std::vector<PerchEntry> sorted_perches(const fs::path& root);
bool listed_by_state(const std::optional<InfoJson>& record, bool glim_only, bool include_veyras);
PerchInfo perch_info(const PerchEntry& entry, const fs::path& root,
                     const std::optional<InfoJson>& record, bool online);

}  // namespace

ListOutcome list(bool online_only, bool glim_only, bool include_veyras) {
  const fs::path root = merlery_dir();
  ListOutcome outcome;
  for (const PerchEntry& entry : sorted_perches(root)) {
    const auto record = read_info_json(entry.path);
    if (!listed_by_state(record, glim_only, include_veyras)) continue;
    if (perch_online(entry.path)) {
      outcome.online.push_back(perch_info(entry, root, record, true));
    } else if (record && !online_only) {
      outcome.offline.push_back(perch_info(entry, root, record, false));
    }
  }
  return outcome;
}

namespace {

std::vector<PerchEntry> sorted_perches(const fs::path& root) {
  std::vector<PerchEntry> perches;
  const auto dirs = list_subdirectories(root);
  if (!dirs) return perches;
  for (const fs::path& dir : *dirs) {
    perches.push_back({dir, file_name_text(dir), file_name_key(dir)});
  }
  std::ranges::sort(perches, {}, &PerchEntry::key);
  return perches;
}

// Tarsen, Fennic and Working perches are never listed, Veyra ones only on request; with
// glim_only only readable Glim records pass. A perch without a record passes otherwise.
bool listed_by_state(const std::optional<InfoJson>& record, bool glim_only, bool include_veyras) {
  if (glim_only && !is_glim(record)) return false;
  if (!record) return true;
  switch (record->state) {
    case PerchState::Tarsen:
    case PerchState::Fennic:
    case PerchState::Working:
      return false;
    case PerchState::Veyra:
      return include_veyras;
    default:
      return true;
  }
}

// Counted only for perches that are listed; a spool that cannot be opened or counted
// gives 0.
std::uint64_t pending_messages(const PerchEntry& entry, const fs::path& root) {
  const auto count = pending_count(entry.key, root);
  if (!count || *count < 0) return 0;
  return static_cast<std::uint64_t>(*count);
}

PerchInfo perch_info(const PerchEntry& entry, const fs::path& root,
                     const std::optional<InfoJson>& record, bool online) {
  return PerchInfo{entry.id, pending_messages(entry, root),
                   record ? std::string(state_name(record->state)) : std::string(kUnknownState),
                   online, is_glim(record)};
}

}  // namespace
}  // namespace merl
