#include "common/merlery.hpp"

#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"

namespace merl {
namespace {

constexpr std::string_view kEnvNotFound = "environment variable not found";
constexpr std::string_view kEnvNotUnicode = "environment variable was not valid unicode";

// Creates `dir` with its parents unless something already stands there; true when this
// call created it. A directory that another process creates meanwhile counts as success.
bool ensure_directory(const fs::path& dir, std::string_view fatal_message) {
  if (path_exists(dir)) return false;
  const auto made = make_directories(dir);
  if (!made) {
    if (path_is_directory(dir)) return false;
    throw FatalError(fatal_message, made.error().message());
  }
  return *made;
}

// The home as the environment names it, and the fatal message for failing to create it.
// The path exactly as named, even when it is not valid Unicode: another home must never
// stand in for the one the user named.
std::pair<fs::path, std::string_view> home_location() {
  if (auto named = read_env_path("ZUND_HOME")) return {std::move(*named), kZundHomeCreateFailed};
  return {default_zund_home(), kDefaultHomeCreateFailed};
}

std::string_view layout_create_failed(std::string_view relative) {
  if (relative == "merlery") return kMerleryCreateFailed;
  if (relative.starts_with("veyras")) return kVeyraCreateFailed;
  if (relative == "status") return kStatusCreateFailed;
  if (relative == "pulses") return kPulsesCreateFailed;
  return kLogsLatestCreateFailed;
}

fs::path home_subdirectory(const fs::path& relative, std::string_view fatal_message) {
  fs::path dir = zund_home() / relative;
  ensure_directory(dir, fatal_message);
  return dir;
}

}  // namespace

fs::path zund_home() {
  auto [home, fatal_message] = home_location();
  ensure_directory(home, fatal_message);
  return home;
}

fs::path default_zund_home() {
  const EnvVar local = read_env("LOCALAPPDATA");
  if (local.usable()) return text_path(local.value) / "zund";
  const EnvVar profile = read_env("USERPROFILE");
  if (profile.kind == EnvVar::Kind::Present) {
    return text_path(profile.value) / "AppData" / "Local" / "zund";
  }
  if (auto data = user_data_directory()) return *data / "zund";
  throw FatalError(kNoDefaultHome,
                   profile.kind == EnvVar::Kind::Absent ? kEnvNotFound : kEnvNotUnicode);
}

fs::path merlery_dir() {
  return home_subdirectory("merlery", kMerleryCreateFailed);
}

fs::path home_layout_path(const fs::path& home, std::string_view relative) {
  fs::path path = home;
  for (std::string_view rest = relative; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    path /= text_path(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return path;
}

std::vector<fs::path> create_home_layout() {
  std::vector<fs::path> created;
  const auto [home, home_fatal_message] = home_location();
  if (ensure_directory(home, home_fatal_message)) created.push_back(home);
  for (const std::string_view relative : kHomeLayout) {
    // One component at a time, so that each directory made on the way is reported.
    for (std::size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
      const std::string_view prefix = relative.substr(0, end);
      const fs::path dir = home_layout_path(home, prefix);
      if (ensure_directory(dir, layout_create_failed(relative))) created.push_back(dir);
      if (end == std::string_view::npos) break;
    }
  }
  return created;
}

fs::path veyra_tracked_dir() {
  return home_subdirectory(fs::path("veyras") / "tracked", kVeyraCreateFailed);
}

fs::path seed_dir() {
  return veyra_tracked_dir() / "seed";
}

fs::path status_dir() {
  return home_subdirectory("status", kStatusCreateFailed);
}

fs::path perch_dir(std::string_view id) {
  return merlery_dir() / text_path(id);
}

bool is_usable_perch_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const auto first = static_cast<unsigned char>(id[0]);
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  return !(id.size() >= 2 && letter && id[1] == ':');
}

fs::path ready_path(std::string_view id) {
  return perch_dir(id) / "ready";
}

void mark_has_messages(std::string_view id) {
  (void)write_file(perch_dir(id) / ".has-messages", "");
}

void clear_has_messages(std::string_view id) {
  (void)remove_file(perch_dir(id) / ".has-messages");
}

void clear_perch_markers(const fs::path& perch) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    (void)remove_file(perch / marker);
  }
  // An inbox that is a link is left alone, and so is what it points to.
  remove_entries(perch / "inbox", [](const fs::path& name) {
    // extension() of ".msg" is empty: a leading dot does not start an extension.
    return name.extension() == ".msg";
  });
}

fs::path session_cache_path() {
  return merlery_dir() / ".session-cache";
}

void drop_session_cache_entries(std::string_view id) {
  const fs::path cache = session_cache_path();
  const auto text = read_text_file(cache);
  if (!text) return;
  const std::string needle = "\t" + std::string(id);
  std::string kept;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(needle)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  (void)write_file_atomic(cache, kept);
}

void remove_session_cache() {
  (void)remove_file(session_cache_path());
}

}  // namespace merl
