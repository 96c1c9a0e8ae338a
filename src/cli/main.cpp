// merl: the command-line front end. It parses arguments, calls one command and prints its
// outcome: the JSON text and a line feed on standard output (exit 0), a failure text on
// standard error (exit 1), a fatal error's message on standard error (exit 1), or a usage
// error (exit 2).
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <string>

#include "common/fatal.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"merl: messages between agent sessions on one machine", "merl"};
  app.set_version_flag("--version", std::string("merl ") + MERL_VERSION);
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::fputs((std::string("merl ") + MERL_VERSION + "\n").c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "{}\n", e.what());
    return kExitUsage;
  }

  try {
    if (app.get_subcommands().empty()) {
      std::fputs(app.help().c_str(), stdout);
      return 0;
    }
  } catch (const merl::FatalError& e) {
    fmt::print(stderr, "{}\n", e.what());
    return kExitFailure;
  }
  return 0;
}
