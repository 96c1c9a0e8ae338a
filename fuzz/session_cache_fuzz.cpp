// drop_session_cache_entries on a real .session-cache file in a temporary home. The first
// input byte gives the length of the id (its high bit: no cache file at all), then come the
// id and the file's content. A file that is not valid UTF-8 stays as it was; otherwise it
// holds exactly the lines that do not end with a tab and the id, in order, each ended by a
// line feed, without the carriage return that ended a line; and a missing file stays
// missing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/merlery.hpp"
#include "common/text.hpp"

namespace {

namespace fs = std::filesystem;

fs::path g_home;

void remove_home() {
  std::error_code ec;
  fs::remove_all(g_home, ec);
}

std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  FUZZ_CHECK(out.good());
}

// The cache after dropping `id`, from the rules for the file: lines split at line feeds (a
// final one starts no empty line), a carriage return ending a line dropped.
std::string expected_after_drop(std::string_view content, std::string_view id) {
  const std::string needle = "\t" + std::string(id);
  std::string kept;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.ends_with(needle)) kept += std::string(line) + "\n";
    start = end + 1;
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "merl-fuzz-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  g_home = pattern;
  setenv("ZUND_HOME", pattern.c_str(), 1);
  std::atexit(remove_home);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool no_file = (data[0] & 0x80) != 0;
  const std::size_t id_length = std::min<std::size_t>(data[0] & 0x7F, size - 1);
  const std::string_view id(reinterpret_cast<const char*>(data) + 1, id_length);
  const std::string_view content(reinterpret_cast<const char*>(data) + 1 + id_length,
                                 size - 1 - id_length);

  const fs::path cache = merl::session_cache_path();
  std::error_code ec;
  fs::remove(cache, ec);
  if (no_file) {
    merl::drop_session_cache_entries(id);
    FUZZ_CHECK(!fs::exists(cache));
    return 0;
  }

  write_all(cache, content);
  merl::drop_session_cache_entries(id);
  const auto after = read_all(cache);
  FUZZ_CHECK(after.has_value());
  if (!merl::is_valid_utf8(content)) {
    FUZZ_CHECK(*after == content);
    return 0;
  }
  FUZZ_CHECK(*after == expected_after_drop(content, id));

  // Dropping again follows the same rules (it is not idempotent: each rewrite takes one
  // more carriage return off a line that ends with several).
  merl::drop_session_cache_entries(id);
  FUZZ_CHECK(read_all(cache) == expected_after_drop(*after, id));
  return 0;
}
