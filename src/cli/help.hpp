// Help texts of the merl front end beyond what CLI11 prints by itself: the full reference
// that --help-all prints, laid out so that help2man makes the manual page from it, and the
// usage error for a mistyped command. Built from the parser's own commands and options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace merl {

// Sets a command's footer to one example of its use, which --help and full_help show.
void add_example(CLI::App& command, std::string_view example);

// The program's description, usage and options, then every command with its usage,
// description, arguments, options and example, under a "*Commands*" heading.
std::string full_help(const CLI::App& app);

// The word where the command should stand when it names none of `app`'s commands; options
// before the command, and the value of --format, are passed over. `args` starts with the
// program's name.
std::optional<std::string> unknown_command(const CLI::App& app,
                                           const std::vector<std::string>& args);

// The usage error for an unknown command, naming the closest command when one is near:
// at most two edits away, or beginning with the word typed.
std::string unknown_command_text(const CLI::App& app, const std::string& word);

}  // namespace merl
