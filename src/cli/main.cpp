// merl: the command-line front end. It parses arguments, calls one command and prints its
// outcome: the JSON text and a line feed on standard output (exit 0), a failure text on
// standard error (exit 1), a fatal error's message on standard error (exit 1), or a usage
// error (exit 2). `--format text` prints the same outcome for a person instead.
#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help.hpp"
#include "common/fatal.hpp"
#include "common/outcomes.hpp"
#include "common/text.hpp"
#include "merl/doctor.hpp"
#include "merl/inbox.hpp"
#include "merl/init.hpp"
#include "merl/list.hpp"
#include "merl/listen.hpp"
#include "merl/send.hpp"
#include "merl/stop.hpp"
#include "merl/whoami.hpp"
#include "platform/env.hpp"
#include "platform/terminal.hpp"

namespace {

using namespace merl;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kStdinUnreadable = "cannot read the message from standard input";

enum class Format { Json, Text };

// ---- Text form, for a person at a terminal -------------------------------------------

// Colour for the text form: SGR sequences when `on`, else the text unchanged.
struct Paint {
  static constexpr const char* kGreen = "32";
  static constexpr const char* kYellow = "33";
  static constexpr const char* kRed = "1;31";

  bool on = false;
  std::string operator()(std::string_view text, const char* sgr) const {
    return on ? fmt::format("\x1b[{}m{}\x1b[0m", sgr, text) : std::string(text);
  }
};

// Colour only on a terminal, and not when NO_COLOR holds a value.
Paint text_paint() {
  const EnvVar no_color = read_env("NO_COLOR");
  const bool no_color_set = no_color.kind == EnvVar::Kind::NotUnicode || no_color.usable();
  return Paint{!no_color_set && stdout_shows_colour()};
}

std::string text_form(const SendOutcome& o) {
  switch (o.status) {
    case SendStatus::Sent:
      return fmt::format("sent to {}", o.target);
    case SendStatus::Queued:
      return fmt::format("queued for {} (not online)", o.target);
    case SendStatus::NoPerch:
      return fmt::format("no perch named {}; nothing sent", o.target);
    case SendStatus::EmptyMessage:
      return "empty message; nothing sent";
  }
  return {};
}

std::string text_form(const StopOutcome& o) {
  const char* mode = o.mode == StopMode::All ? "all" : "single";
  if (o.stopped.empty()) return fmt::format("nothing to stop ({})", mode);
  std::string names;
  for (const auto& id : o.stopped) names += (names.empty() ? "" : ", ") + id;
  return fmt::format("stopped {} ({})", names, mode);
}

std::string text_form(const ListOutcome& o, const Paint& paint) {
  std::vector<const PerchInfo*> rows;
  for (const auto& p : o.online) rows.push_back(&p);
  for (const auto& p : o.offline) rows.push_back(&p);
  if (rows.empty()) return "no perches";
  std::size_t id_width = 2, state_width = 5;
  for (const PerchInfo* p : rows) {
    id_width = std::max(id_width, p->id.size());
    state_width = std::max(state_width, p->state.size());
  }
  std::string out = fmt::format("{:<{}}  {:<{}}  {:<6}  {}", "ID", id_width, "STATE", state_width,
                                "ONLINE", "PENDING");
  for (const PerchInfo* p : rows) {
    // Padded apart from the word, so that colour sequences do not count as width.
    const std::string online =
        p->online ? paint("yes", Paint::kGreen) + "   " : paint("no", Paint::kYellow) + "    ";
    out += fmt::format("\n{:<{}}  {:<{}}  {}  {}", p->id, id_width, p->state, state_width, online,
                       p->pending);
  }
  return out;
}

std::string text_form(const DoctorOutcome& o, const Paint& paint) {
  std::string out;
  for (const auto& c : o.checks) {
    const std::string mark = c.status == "pass"   ? paint("[ ok ]", Paint::kGreen)
                             : c.status == "warn" ? paint("[warn]", Paint::kYellow)
                                                  : paint("[FAIL]", Paint::kRed);
    out += fmt::format("{} {}: {}\n", mark, c.name, c.detail);
  }
  out += fmt::format("{} pass, {} warn, {} fail", o.pass_count, o.warn_count, o.fail_count);
  return out;
}

std::string text_form(const InitOutcome& o) {
  std::string out = fmt::format("home: {}", o.home);
  if (o.created.empty()) out += "\nnothing to create: the layout is complete";
  for (const auto& dir : o.created) out += fmt::format("\ncreated {}", dir);
  for (const auto& e : o.exposed) {
    out += fmt::format("\nwarning: other accounts can {} {}; to keep them out: {}", e.access,
                       e.path, e.fix);
  }
  return out;
}

std::string text_form(const WhoamiOutcome& o) {
  return o.is_glim ? fmt::format("{} (glim)", o.merl_id) : o.merl_id;
}

// ---- Printing -------------------------------------------------------------------------

// Writes `text` and a line feed to `stream` and flushes it. A stream that cannot take them
// (a full disk, a closed pipe) turns any answer into a failure: exit 1, nothing more said.
int emit(std::FILE* stream, std::string_view text, int exit_code) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
                       std::fputc('\n', stream) != EOF && std::fflush(stream) == 0;
  return written && std::ferror(stream) == 0 ? exit_code : kExitFailure;
}

template <typename Outcome>
int print_outcome(const Outcome& outcome, Format format) {
  if (format == Format::Text) {
    if constexpr (requires { text_form(outcome, Paint{}); }) {
      return emit(stdout, text_form(outcome, text_paint()), kExitOk);
    } else {
      return emit(stdout, text_form(outcome), kExitOk);
    }
  }
  const auto json = to_json(outcome);
  if (!json) {
    return emit(
        stderr,
        one_line(fmt::format("cannot render the outcome as JSON: {}", json.error().message)),
        kExitFailure);
  }
  return emit(stdout, *json, kExitOk);
}

template <typename Outcome>
int print_result(const std::expected<Outcome, std::string>& result, Format format) {
  if (!result) return emit(stderr, one_line(result.error()), kExitFailure);
  return print_outcome(*result, format);
}

// All of standard input; none when reading it fails (a directory, an I/O error).
std::optional<std::string> read_standard_input() {
  std::string bytes;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), stdin);
    bytes.append(buffer.data(), got);
    if (got < buffer.size()) break;
  }
  if (std::ferror(stdin) != 0) return std::nullopt;
  return bytes;
}

// The sender when --from is not given: $MERL when it is set and valid UTF-8.
std::string default_sender() {
  const EnvVar merl = read_env("MERL");
  return merl.kind == EnvVar::Kind::Present ? merl.value : std::string();
}

// One line and a line feed on `stream`, flushed at once; false when that failed.
bool write_line(std::FILE* stream, std::string_view line) {
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
                       std::fputc('\n', stream) != EOF;
  return std::fflush(stream) == 0 && written;
}

int print_done(const std::expected<void, std::string>& result) {
  if (result) return kExitOk;
  fmt::print(stderr, "{}\n", result.error());
  return kExitFailure;
}

constexpr const char* kAtLeastOnce =
    "Delivery is at least once: a queued message is marked delivered only after its line "
    "was written, so a crash in between shows it again at the next start; it is never lost.";

void add_format_option(CLI::App& command, std::string& format) {
  command.add_option("--format", format, "json (default; the outcome's exact text) or text")
      ->check(CLI::IsMember({"json", "text"}));
}

// Where the parser puts what it read: one member per argument and option, and each
// command once it is part of the parser.
struct Arguments {
  std::string format_name = "json";

  CLI::App* send_cmd = nullptr;
  std::string target, body;
  std::optional<std::string> from;

  CLI::App* stop_cmd = nullptr;
  std::optional<std::string> stop_id;
  bool stop_all = false;

  CLI::App* list_cmd = nullptr;
  bool online_only = false, glim_only = false, include_veyras = false;

  CLI::App* doctor_cmd = nullptr;
  bool fix = false;

  CLI::App* init_cmd = nullptr;

  CLI::App* listen_cmd = nullptr;
  ListenOptions listen_options;
  std::string listen_address = "127.0.0.1:0";
  std::string listen_state = "listener";
  std::optional<std::uint64_t> listen_idle;

  CLI::App* inbox_cmd = nullptr;
  std::string inbox_id;
  bool peek = false;

  CLI::App* whoami_cmd = nullptr;
};

bool ran(const CLI::App* command) {
  return command != nullptr && command->parsed();
}

// A command with its description and one example of its use.
CLI::App* add_command(CLI::App& app, std::string name, std::string description,
                      std::string_view example) {
  CLI::App* command = app.add_subcommand(std::move(name), std::move(description));
  add_example(*command, example);
  return command;
}

CLI::App* add_send(CLI::App& app, Arguments& a) {
  a.send_cmd = add_command(app, "send", "Send a message to an agent's perch",
                           "echo 'the build is green' | merl send bob - --from alice");
  a.send_cmd->add_option("TARGET", a.target, "Perch id of the recipient")->required();
  a.send_cmd->add_option("BODY", a.body, "Message text, or - to read it from standard input")
      ->required();
  a.send_cmd->add_option("--from", a.from, "Sender id (default: $MERL, else none)");
  return a.send_cmd;
}

CLI::App* add_stop(CLI::App& app, Arguments& a) {
  a.stop_cmd =
      add_command(app, "stop", "Stop one agent, or every agent with --all", "merl stop bob");
  a.stop_cmd->add_option("ID", a.stop_id, "Perch id of the agent to stop");
  a.stop_cmd->add_flag("--all", a.stop_all, "Stop every agent");
  return a.stop_cmd;
}

CLI::App* add_list(CLI::App& app, Arguments& a) {
  a.list_cmd = add_command(app, "list", "List perches with their pending messages",
                           "merl list --online-only --format text");
  a.list_cmd->add_flag("--online-only", a.online_only, "Leave out offline perches");
  a.list_cmd->add_flag("--glim-only", a.glim_only, "Only perches in the glim state");
  a.list_cmd->add_flag("--include-veyras", a.include_veyras,
                       "Also list perches in the veyra state");
  return a.list_cmd;
}

CLI::App* add_doctor(CLI::App& app, Arguments& a) {
  a.doctor_cmd = add_command(app, "doctor", "Check the installation's health",
                             "merl doctor --fix --format text");
  a.doctor_cmd->add_flag("--fix", a.fix, "Repair what the checks find");
  return a.doctor_cmd;
}

CLI::App* add_init(CLI::App& app, Arguments& a) {
  a.init_cmd = add_command(app, "init", "Create the home's directories; warn if others can use it",
                           "merl init --format text");
  return a.init_cmd;
}

CLI::App* add_listen(CLI::App& app, Arguments& a) {
  a.listen_cmd = add_command(
      app, "listen",
      fmt::format("Receive messages as agent ID and print them, one line each, until ended. {}",
                  kAtLeastOnce),
      "merl listen alice --format text");
  a.listen_cmd->add_option("ID", a.listen_options.id, "Perch id to listen as")->required();
  a.listen_cmd->add_option("--address", a.listen_address,
                           "HOST:PORT to listen on, numeric (default 127.0.0.1:0, any free port)");
  a.listen_cmd
      ->add_option("--state", a.listen_state,
                   "State recorded in info.json: listener (default), corvel or glim")
      ->check(CLI::IsMember({"listener", "corvel", "glim"}))
      ->option_text("STATE");
  a.listen_cmd->add_option("--count", a.listen_options.count, "End after N messages")
      ->check(CLI::PositiveNumber);
  a.listen_cmd->add_option("--idle", a.listen_idle, "End after SECONDS without a message")
      ->check(CLI::PositiveNumber);
  return a.listen_cmd;
}

CLI::App* add_inbox(CLI::App& app, Arguments& a) {
  a.inbox_cmd = add_command(
      app, "inbox",
      fmt::format("Print the pending messages of agent ID and take them out. {}", kAtLeastOnce),
      "merl inbox alice --peek");
  a.inbox_cmd->add_option("ID", a.inbox_id, "Perch id whose spool to read")->required();
  a.inbox_cmd->add_flag("--peek", a.peek, "Only show them; change nothing");
  return a.inbox_cmd;
}

CLI::App* add_whoami(CLI::App& app, Arguments& a) {
  a.whoami_cmd = add_command(app, "whoami", "Print this agent's id ($MERL) and glim flag",
                             "MERL=alice merl whoami");
  return a.whoami_cmd;
}

struct CommandEntry {
  std::string_view name;
  CLI::App* (*add)(CLI::App&, Arguments&);
};

// In the order that help lists them.
constexpr std::array<CommandEntry, 8> kCommands = {{
    {"send", add_send},
    {"stop", add_stop},
    {"list", add_list},
    {"doctor", add_doctor},
    {"init", add_init},
    {"listen", add_listen},
    {"inbox", add_inbox},
    {"whoami", add_whoami},
}};

// The command to build alone, when the parser that holds only it reads `args` exactly as
// the whole parser does: the first argument names the command, no later one names a command
// (which the whole parser could take for one), and no help is asked for (help lists every
// command). Building one command instead of eight is most of the parser's cost, and agents
// run merl once per message.
const CommandEntry* sole_command(const std::vector<std::string>& args) {
  if (args.size() < 2) return nullptr;
  const CommandEntry* sole = nullptr;
  for (const CommandEntry& command : kCommands) {
    if (args[1] == command.name) sole = &command;
  }
  if (sole == nullptr) return nullptr;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg.starts_with("--help")) return nullptr;
    for (const CommandEntry& command : kCommands) {
      if (arg == command.name) return nullptr;
    }
  }
  return sole;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_standard_streams();
  // Asked for on its own, the version needs no parser: answer before building one.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    fmt::print("merl {}\n", MERL_VERSION);
    return kExitOk;
  }
  const std::vector<std::string> args = program_arguments(argc, argv);

  Arguments a;
  CLI::App app{"merl: messages between agent sessions on one machine", "merl"};
  app.set_version_flag("--version", std::string("merl ") + MERL_VERSION);
  app.require_subcommand(1);
  add_format_option(app, a.format_name);  // also accepted before the command
  // Each command's own options, then --format.
  const auto add = [&](const CommandEntry& command) {
    add_format_option(*command.add(app, a), a.format_name);
  };
  if (const CommandEntry* sole = sole_command(args)) {
    add(*sole);
  } else {
    for (const CommandEntry& command : kCommands) add(command);
  }

  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  for (CLI::App* command : app.get_subcommands({})) command->group("Commands");
  // After the commands, which would otherwise inherit both.
  app.set_help_all_flag("--help-all", "Print the help of every command and exit");
  app.footer(
      "Examples:\n"
      "  merl init\n"
      "  merl listen alice\n"
      "  merl send alice 'the build is green' --from bob\n"
      "  merl list --format text\n"
      "  merl doctor --fix --format text\n"
      "\n"
      "Run 'merl COMMAND --help' for the options of one command.");

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    return emit(stdout, trim_unicode_end(app.help()), kExitOk);
  } catch (const CLI::CallForAllHelp&) {
    return emit(stdout, trim_unicode_end(full_help(app)), kExitOk);
  } catch (const CLI::CallForVersion&) {
    return emit(stdout, fmt::format("merl {}", MERL_VERSION), kExitOk);
  } catch (const CLI::ParseError& e) {
    const auto word = unknown_command(app, args);
    return emit(stderr,
                fmt::format("{}\nRun with --help for usage.",
                            word ? unknown_command_text(app, *word) : std::string(e.what())),
                kExitUsage);
  }

  // An id that is not UTF-8 cannot appear in the outcome's JSON: refuse it before the command
  // acts, rather than act on it and then report a failure.
  const bool send_id_bad = ran(a.send_cmd) && !is_valid_utf8(a.target);
  const bool stop_id_bad =
      ran(a.stop_cmd) && !a.stop_all && a.stop_id && !is_valid_utf8(*a.stop_id);
  if (send_id_bad || stop_id_bad) {
    return emit(stderr,
                fmt::format("{} is not valid UTF-8\nRun with --help for usage.",
                            send_id_bad ? "TARGET" : "ID"),
                kExitUsage);
  }

  if (ran(a.listen_cmd)) {
    const auto address = parse_socket_address(a.listen_address);
    if (!address) {
      fmt::print(stderr, "--address: not a numeric HOST:PORT: {}\nRun with --help for usage.\n",
                 lossy_utf8(a.listen_address));
      return kExitUsage;
    }
    a.listen_options.address = *address;
    a.listen_options.state = state_from_name(a.listen_state).value_or(PerchState::Listener);
    if (a.listen_idle) a.listen_options.idle = std::chrono::seconds(*a.listen_idle);
  }

  const Format format = a.format_name == "text" ? Format::Text : Format::Json;
  const MessageFormat message_format =
      format == Format::Text ? MessageFormat::Text : MessageFormat::Json;
  const LineWriter to_stdout = [](std::string_view line) { return write_line(stdout, line); };
  const LineWriter to_stderr = [](std::string_view line) { return write_line(stderr, line); };
  try {
    if (ran(a.listen_cmd)) {
      a.listen_options.format = message_format;
      return print_done(listen(a.listen_options, to_stdout, to_stderr));
    }
    if (ran(a.inbox_cmd)) return print_done(inbox(a.inbox_id, a.peek, message_format, to_stdout));
    if (ran(a.whoami_cmd)) return print_result(whoami(), format);
    if (ran(a.send_cmd)) {
      if (a.body == "-") {
        auto input = read_standard_input();
        if (!input) return emit(stderr, kStdinUnreadable, kExitFailure);
        a.body = std::move(*input);
      }
      return print_result(send(a.target, a.from ? *a.from : default_sender(), a.body), format);
    }
    if (ran(a.stop_cmd)) return print_result(stop(a.stop_id, a.stop_all), format);
    if (ran(a.list_cmd)) {
      return print_outcome(list(a.online_only, a.glim_only, a.include_veyras), format);
    }
    if (ran(a.init_cmd)) return print_outcome(init(), format);
    return print_outcome(doctor(a.fix), format);
  } catch (const FatalError& e) {
    return emit(stderr, one_line(e.what()), kExitFailure);
  }
}
