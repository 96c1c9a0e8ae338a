// Small file-system operations with the failure rules the commands need: nothing here
// throws, every failure is a value. Other processes change these files at any moment, so
// each answer is a snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merl {

namespace fs = std::filesystem;

// True when the attributes of `path` can be read, following links.
bool path_exists(const fs::path& path);
// True when `path` is a directory, following links; false on any error.
bool path_is_directory(const fs::path& path);

// The whole file as bytes; none when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path);
// The whole file when it is valid UTF-8; none otherwise.
std::optional<std::string> read_text_file(const fs::path& path);
// Replaces the file's content with `content`, creating it; false on any failure.
bool write_file(const fs::path& path, std::string_view content);

// The entries of a directory in listing order, leaving out entries that cannot be read;
// none when the listing cannot be started.
std::optional<std::vector<fs::path>> list_directory(const fs::path& dir);
// The entries of `dir` that are directories (links followed), in listing order.
std::optional<std::vector<fs::path>> list_subdirectories(const fs::path& dir);

// Removes `path` and everything below it; a link is removed, never what it points to.
void remove_tree(const fs::path& path);
// Removes one file; failures ignored.
void remove_file(const fs::path& path);

}  // namespace merl
