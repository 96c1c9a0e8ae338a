// The zund home and its on-disk layout: where the home is, the directories it holds (made
// on demand), and the small files of a perch directory and of merlery itself. Nothing is
// cached: every call reads the environment and the file system afresh. A directory that
// cannot be created throws FatalError; the perch-file operations swallow their failures.
// Files go through the platform's file layer: no write or removal follows a link below a
// perch directory, and whatever is created is private to the user.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace merl {

namespace fs = std::filesystem;

// Fatal messages of the home layer, each followed by ": " and the cause.
inline constexpr std::string_view kZundHomeCreateFailed = "Failed to create ZUND_HOME directory";
inline constexpr std::string_view kDefaultHomeCreateFailed = "Failed to create zund home directory";
inline constexpr std::string_view kNoDefaultHome =
    "LOCALAPPDATA or USERPROFILE must be set on Windows";
inline constexpr std::string_view kMerleryCreateFailed = "Failed to create merlery directory";
inline constexpr std::string_view kVeyraCreateFailed = "Failed to create veyra directory";
inline constexpr std::string_view kStatusCreateFailed = "Failed to create status directory";
inline constexpr std::string_view kPulsesCreateFailed = "Failed to create pulses directory";
inline constexpr std::string_view kLogsLatestCreateFailed =
    "Failed to create logs_latest directory";

// The subdirectories of a complete home, in the order the layout check reports them;
// "veyras/tracked" is a nested path (directory tracked inside directory veyras).
inline constexpr std::array<std::string_view, 5> kHomeLayout = {"merlery", "veyras/tracked",
                                                                "pulses", "status", "logs_latest"};

// $ZUND_HOME when set and not empty, taken as the path it names even when it is not valid
// Unicode; else default_zund_home(). Created with its parents when missing.
fs::path zund_home();
// $LOCALAPPDATA/zund, else $USERPROFILE/AppData/Local/zund, else the platform's fallback.
fs::path default_zund_home();
fs::path merlery_dir();
// home joined with one kHomeLayout entry, its '/' turned into the platform's separator.
fs::path home_layout_path(const fs::path& home, std::string_view relative);
// Creates the home and every kHomeLayout directory that does not exist yet, and nothing
// else; something of another kind standing at one of those paths is left alone. Returns
// the directories it created, parents before children. Throws FatalError like zund_home
// and merlery_dir when a directory cannot be created.
std::vector<fs::path> create_home_layout();
fs::path veyra_tracked_dir();
// veyra_tracked_dir()/seed; never creates seed itself.
fs::path seed_dir();
fs::path status_dir();
// merlery_dir()/id. Expects an id that is_usable_perch_id accepts; creates nothing else.
fs::path perch_dir(std::string_view id);

// Whether a caller's perch id is a single directory name: not empty, not "." or "..", no
// '/', '\\' or NUL, no drive prefix. Ids read back from merlery are always usable.
bool is_usable_perch_id(std::string_view id);

// Perch files.
fs::path ready_path(std::string_view id);
// Writes an empty .has-messages into an existing perch directory; never creates it.
void mark_has_messages(std::string_view id);
// Removes the perch's .has-messages marker; failures ignored.
void clear_has_messages(std::string_view id);
// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg files.
void clear_perch_markers(const fs::path& perch);
fs::path session_cache_path();
// Drops the .session-cache lines that end with a tab and `id`.
void drop_session_cache_entries(std::string_view id);
void remove_session_cache();

}  // namespace merl
