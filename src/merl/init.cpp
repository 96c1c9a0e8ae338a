#include "merl/init.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/merlery.hpp"
#include "platform/env.hpp"
#include "platform/permissions.hpp"

namespace merl {
namespace {

// `text` as one word for a POSIX shell: unchanged when it holds only characters that no
// shell treats specially, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view text) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(text);
  }
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::optional<ExposedDirectory> exposure(const fs::path& dir) {
  const auto access = others_access(dir);
  if (!access || !(access->read || access->write)) return std::nullopt;
  const char* what = access->read && access->write ? "read and write"
                     : access->read                ? "read"
                                                   : "write";
  const std::string path = path_text(dir);
  // A relative path that starts with '-' would read as an option.
  const std::string operand = path.starts_with('-') ? "./" + path : path;
  return ExposedDirectory{path, what, "chmod 700 " + shell_word(operand)};
}

}  // namespace

InitOutcome init() {
  InitOutcome outcome;
  for (const fs::path& dir : create_home_layout()) outcome.created.push_back(path_text(dir));
  const fs::path home = zund_home();
  outcome.home = path_text(home);
  for (const fs::path& dir : {home, home_layout_path(home, "merlery")}) {
    if (auto exposed = exposure(dir)) outcome.exposed.push_back(std::move(*exposed));
  }
  return outcome;
}

}  // namespace merl
