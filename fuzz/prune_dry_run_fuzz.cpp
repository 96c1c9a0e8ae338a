// parse_prune_dry_run on arbitrary bytes, as `git worktree prune --dry-run --verbose` might
// print them. Each name is non-empty, holds neither ':' nor white space, stands after
// "worktrees/" in the input, comes from its own line; and the names written out again as
// "Removing worktrees/<name>: <reason>" lines (indented, with "\r\n") read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/text.hpp"
#include "common/tracked.hpp"

namespace {

bool has_white_space(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::string_view rest = name.substr(i);
    if (merl::trim_unicode_start(rest).size() != rest.size()) return true;
  }
  return false;
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names = merl::parse_prune_dry_run(text);

  FUZZ_CHECK(names.size() <= line_count(text));
  std::string again;
  for (const std::string& name : names) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find(':') == std::string::npos);
    FUZZ_CHECK(!has_white_space(name));
    FUZZ_CHECK(text.find("worktrees/" + name) != std::string_view::npos);
    again += " Removing worktrees/" + name + ": gitdir file points to non-existent location\r\n";
  }
  FUZZ_CHECK(merl::parse_prune_dry_run(again) == names);
  return 0;
}
