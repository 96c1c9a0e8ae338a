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

}  // namespace

int main(int argc, char** argv) {
  prepare_standard_streams();
  // Asked for on its own, the version needs no parser: answer before building one.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    fmt::print("merl {}\n", MERL_VERSION);
    return kExitOk;
  }
  CLI::App app{"merl: messages between agent sessions on one machine", "merl"};
  app.set_version_flag("--version", std::string("merl ") + MERL_VERSION);
  app.require_subcommand(1);
  std::string format_name = "json";
  add_format_option(app, format_name);  // also accepted before the command

  std::string target, body;
  std::optional<std::string> from;
  CLI::App* send_cmd = app.add_subcommand("send", "Send a message to an agent's perch");
  send_cmd->add_option("TARGET", target, "Perch id of the recipient")->required();
  send_cmd->add_option("BODY", body, "Message text, or - to read it from standard input")
      ->required();
  send_cmd->add_option("--from", from, "Sender id (default: $MERL, else none)");
  add_format_option(*send_cmd, format_name);
  add_example(*send_cmd, "echo 'the build is green' | merl send bob - --from alice");

  std::optional<std::string> stop_id;
  bool stop_all = false;
  CLI::App* stop_cmd = app.add_subcommand("stop", "Stop one agent, or every agent with --all");
  stop_cmd->add_option("ID", stop_id, "Perch id of the agent to stop");
  stop_cmd->add_flag("--all", stop_all, "Stop every agent");
  add_format_option(*stop_cmd, format_name);
  add_example(*stop_cmd, "merl stop bob");

  bool online_only = false, glim_only = false, include_veyras = false;
  CLI::App* list_cmd = app.add_subcommand("list", "List perches with their pending messages");
  list_cmd->add_flag("--online-only", online_only, "Leave out offline perches");
  list_cmd->add_flag("--glim-only", glim_only, "Only perches in the glim state");
  list_cmd->add_flag("--include-veyras", include_veyras, "Also list perches in the veyra state");
  add_format_option(*list_cmd, format_name);
  add_example(*list_cmd, "merl list --online-only --format text");

  bool fix = false;
  CLI::App* doctor_cmd = app.add_subcommand("doctor", "Check the installation's health");
  doctor_cmd->add_flag("--fix", fix, "Repair what the checks find");
  add_format_option(*doctor_cmd, format_name);
  add_example(*doctor_cmd, "merl doctor --fix --format text");

  CLI::App* init_cmd =
      app.add_subcommand("init", "Create the home's directories; warn if others can use it");
  add_format_option(*init_cmd, format_name);
  add_example(*init_cmd, "merl init --format text");

  ListenOptions listen_options;
  std::string listen_address = "127.0.0.1:0";
  std::string listen_state = "listener";
  std::optional<std::uint64_t> listen_idle;
  CLI::App* listen_cmd = app.add_subcommand(
      "listen",
      fmt::format("Receive messages as agent ID and print them, one line each, until ended. {}",
                  kAtLeastOnce));
  listen_cmd->add_option("ID", listen_options.id, "Perch id to listen as")->required();
  listen_cmd->add_option("--address", listen_address,
                         "HOST:PORT to listen on, numeric (default 127.0.0.1:0, any free port)");
  listen_cmd
      ->add_option("--state", listen_state,
                   "State recorded in info.json: listener (default), corvel or glim")
      ->check(CLI::IsMember({"listener", "corvel", "glim"}))
      ->option_text("STATE");
  listen_cmd->add_option("--count", listen_options.count, "End after N messages")
      ->check(CLI::PositiveNumber);
  listen_cmd->add_option("--idle", listen_idle, "End after SECONDS without a message")
      ->check(CLI::PositiveNumber);
  add_format_option(*listen_cmd, format_name);
  add_example(*listen_cmd, "merl listen alice --format text");

  std::string inbox_id;
  bool peek = false;
  CLI::App* inbox_cmd = app.add_subcommand(
      "inbox",
      fmt::format("Print the pending messages of agent ID and take them out. {}", kAtLeastOnce));
  inbox_cmd->add_option("ID", inbox_id, "Perch id whose spool to read")->required();
  inbox_cmd->add_flag("--peek", peek, "Only show them; change nothing");
  add_format_option(*inbox_cmd, format_name);
  add_example(*inbox_cmd, "merl inbox alice --peek");

  CLI::App* whoami_cmd =
      app.add_subcommand("whoami", "Print this agent's id ($MERL) and glim flag");
  add_format_option(*whoami_cmd, format_name);
  add_example(*whoami_cmd, "MERL=alice merl whoami");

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

  std::vector<std::string> args = program_arguments(argc, argv);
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
  const bool send_id_bad = send_cmd->parsed() && !is_valid_utf8(target);
  const bool stop_id_bad = stop_cmd->parsed() && !stop_all && stop_id && !is_valid_utf8(*stop_id);
  if (send_id_bad || stop_id_bad) {
    return emit(stderr,
                fmt::format("{} is not valid UTF-8\nRun with --help for usage.",
                            send_id_bad ? "TARGET" : "ID"),
                kExitUsage);
  }

  if (listen_cmd->parsed()) {
    const auto address = parse_socket_address(listen_address);
    if (!address) {
      fmt::print(stderr, "--address: not a numeric HOST:PORT: {}\nRun with --help for usage.\n",
                 lossy_utf8(listen_address));
      return kExitUsage;
    }
    listen_options.address = *address;
    listen_options.state = state_from_name(listen_state).value_or(PerchState::Listener);
    if (listen_idle) listen_options.idle = std::chrono::seconds(*listen_idle);
  }

  const Format format = format_name == "text" ? Format::Text : Format::Json;
  const MessageFormat message_format =
      format == Format::Text ? MessageFormat::Text : MessageFormat::Json;
  const LineWriter to_stdout = [](std::string_view line) { return write_line(stdout, line); };
  const LineWriter to_stderr = [](std::string_view line) { return write_line(stderr, line); };
  try {
    if (listen_cmd->parsed()) {
      listen_options.format = message_format;
      return print_done(listen(listen_options, to_stdout, to_stderr));
    }
    if (inbox_cmd->parsed()) return print_done(inbox(inbox_id, peek, message_format, to_stdout));
    if (whoami_cmd->parsed()) return print_result(whoami(), format);
    if (send_cmd->parsed()) {
      if (body == "-") {
        auto input = read_standard_input();
        if (!input) return emit(stderr, kStdinUnreadable, kExitFailure);
        body = std::move(*input);
      }
      return print_result(send(target, from ? *from : default_sender(), body), format);
    }
    if (stop_cmd->parsed()) return print_result(stop(stop_id, stop_all), format);
    if (list_cmd->parsed()) {
      return print_outcome(list(online_only, glim_only, include_veyras), format);
    }
    if (init_cmd->parsed()) return print_outcome(init(), format);
    return print_outcome(doctor(fix), format);
  } catch (const FatalError& e) {
    return emit(stderr, one_line(e.what()), kExitFailure);
  }
}
