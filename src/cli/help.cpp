/*
 * Builds help and usage-error texts from a CLI11 parser. full_help walks the program's options and
 * commands, passing each command to command_help, which lists its arguments and options through
 * option_lines. add_example and command_help must agree on kExampleHeading: the first writes it
 * into a command's footer, and the second finds it there and turns the rest into a "$ " line.
 * unknown_command finds the first bare word that names no command, and unknown_command_text
 * suggests the nearest command for it by edit distance or prefix.
 */
#include "cli/help.hpp"

#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <string_view>

#include "common/text.hpp"

namespace merl {
namespace {

// Replaces CLI11's "SUBCOMMAND" label in usage lines, the same way main relabels the parser's own
// formatter.
constexpr const char* kCommandLabel = "COMMAND";
constexpr std::string_view kExampleHeading = "Example:\n";
// Words within this many edits of a command name count as near. Prefixes are also accepted
// separately in unknown_command_text.
constexpr std::size_t kNearEdits = 2;

// Each argument and option of `command` on its line, leaving out the help flags.
std::string option_lines(const CLI::App& command) {
  const CLI::Formatter formatter;
  std::string out;
  // Positional arguments come first, so each command lists its arguments before its options.
  for (const bool positional : {true, false}) {
    for (const CLI::Option* option : command.get_options()) {
      if (option->get_positional() != positional) continue;
      // The help flags appear on every command, so they are left out of each command's section.
      if (option == command.get_help_ptr() || option == command.get_help_all_ptr()) continue;
      out += formatter.make_option(option, positional);
    }
  }
  return out;
}

// One command under its usage line, which ends in ':' so that help2man makes it a
// subsection; the example becomes a "$ " line, which help2man keeps verbatim.
std::string command_help(const CLI::App& command, const std::string& program) {
  CLI::Formatter formatter;
  formatter.label("SUBCOMMAND", kCommandLabel);
  std::string usage = formatter.make_usage(&command, program + " " + command.get_name());
  // For example, a usage that begins "Usage: merl send" keeps "merl send …". If the text had no
  // space, find gives npos, and npos + 1 wraps to 0, so the whole text would be kept.
  usage = usage.substr(usage.find(' ') + 1);  // drop "Usage: "
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  std::string out =
      fmt::format("{}:\n  {}\n\n{}", usage, command.get_description(), option_lines(command));
  const std::string footer = command.get_footer();
  // A footer that does not start with the heading is left out. add_example always writes the
  // heading, then two spaces of indent, which trim_unicode removes.
  if (footer.starts_with(kExampleHeading)) {
    const std::string_view example = std::string_view(footer).substr(kExampleHeading.size());
    out += fmt::format("\n  $ {}\n", trim_unicode(example));
  }
  return out;
}

}  // namespace

void add_example(CLI::App& command, std::string_view example) {
  command.footer(fmt::format("{}  {}", kExampleHeading, example));
}

std::string full_help(const CLI::App& app) {
  CLI::Formatter formatter;
  formatter.label("SUBCOMMAND", kCommandLabel);
  std::string out = formatter.make_description(&app);
  out += formatter.make_usage(&app, app.get_name());
  out += "\nOptions:\n";
  // Unlike option_lines, this lists every top-level option with no filter, so the help flags are
  // included here.
  for (const CLI::Option* option : app.get_options()) out += formatter.make_option(option, false);
  out += "\n*Commands*\n";
  // An empty filter returns all commands, in the order they were added to the parser.
  for (const CLI::App* command : app.get_subcommands({})) {
    out += command_help(*command, app.get_name()) + "\n";
  }
  return out;
}

std::optional<std::string> unknown_command(const CLI::App& app,
                                           const std::vector<std::string>& args) {
  // Starts at 1 to skip the program's name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    // --format takes the next argument as its value, so a value such as "text" is not mistaken for
    // a command. The form "--format=text" starts with '-' and is skipped by the next check.
    if (args[i] == "--format") {
      ++i;
      continue;
    }
    if (args[i].starts_with('-')) continue;
    for (const CLI::App* command : app.get_subcommands({})) {
      // The first bare word names a command, so the parse error came from something other than an
      // unknown command.
      if (command->get_name() == args[i]) return std::nullopt;
    }
    // Only the first bare word is considered; anything after it is never examined.
    return args[i];
  }
  return std::nullopt;
}

std::string unknown_command_text(const CLI::App& app, const std::string& word) {
  const CLI::App* closest = nullptr;
  std::size_t closest_distance = 0;
  for (const CLI::App* command : app.get_subcommands({})) {
    const std::string& name = command->get_name();
    const std::size_t distance = edit_distance(word, name);
    // A prefix of two or more characters counts as near whatever its distance, but candidates are
    // still ranked by distance.
    const bool near = distance <= kNearEdits || (word.size() >= 2 && name.starts_with(word));
    // The strict '<' means that on a tie, the command added earliest is kept.
    if (near && (closest == nullptr || distance < closest_distance)) {
      closest = command;
      closest_distance = distance;
    }
  }
  // Lets a word that is not valid UTF-8 still appear in the message.
  const std::string shown = lossy_utf8(word);
  if (closest == nullptr) return fmt::format("'{}' is not a merl command", shown);
  return fmt::format("'{}' is not a merl command; did you mean '{}'?", shown, closest->get_name());
}

}  // namespace merl
