// parse_worktree_list on arbitrary bytes, as `git worktree list --porcelain` might print
// them. Every entry has a path; paths and branches are single lines without trailing white
// space; the entries written out again in porcelain form read back the same; and lines ended
// by "\r\n" read like lines ended by "\n".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/text.hpp"
#include "common/tracked.hpp"

namespace {

bool one_clean_line(std::string_view text) {
  return !text.empty() && text.find('\n') == std::string_view::npos &&
         merl::trim_unicode_end(text).size() == text.size();
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

std::string porcelain(const std::vector<merl::WorktreeEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += "worktree " + entry.path + "\n";
    if (entry.branch) out += "branch " + *entry.branch + "\n";
    if (entry.bare) out += "bare\n";
    if (entry.prunable) out += "prunable gitdir file points to non-existent location\n";
    out += "\n";
  }
  return out;
}

std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = merl::parse_worktree_list(text);

  FUZZ_CHECK(entries.size() <= occurrences(text, "worktree "));
  for (const auto& entry : entries) {
    FUZZ_CHECK(one_clean_line(entry.path));
    FUZZ_CHECK(!entry.branch || one_clean_line(*entry.branch));
  }
  FUZZ_CHECK(merl::parse_worktree_list(porcelain(entries)) == entries);
  if (text.find('\r') == std::string_view::npos) {
    FUZZ_CHECK(merl::parse_worktree_list(with_crlf(text)) == entries);
  }
  return 0;
}
