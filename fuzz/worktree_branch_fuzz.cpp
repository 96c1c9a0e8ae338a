// parse_worktree_branch on arbitrary bytes: a branch is an agent's or a project's exactly
// when it is "refs/heads/a-" or "refs/heads/p-" followed by a non-empty name, and the
// reading gives back that name, so that prefix and name rebuild the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/tracked.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view branch(reinterpret_cast<const char*>(data), size);
  const auto parsed = merl::parse_worktree_branch(branch);

  constexpr std::string_view kAgent = "refs/heads/a-";
  constexpr std::string_view kProject = "refs/heads/p-";
  const bool agent = branch.starts_with(kAgent) && branch.size() > kAgent.size();
  const bool project = branch.starts_with(kProject) && branch.size() > kProject.size();
  FUZZ_CHECK(parsed.has_value() == (agent || project));
  if (!parsed) return 0;

  const auto [kind, name] = *parsed;
  FUZZ_CHECK(kind == (agent ? merl::WorktreeKind::Agent : merl::WorktreeKind::Project));
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(std::string(agent ? kAgent : kProject) + name == branch);
  return 0;
}
