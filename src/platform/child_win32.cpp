#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child.hpp"
#include "platform/handle_win32.hpp"
#include "platform/wide_win32.hpp"

namespace merl {
namespace {

std::error_code win32_error(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}
std::error_code last_error() {
  return win32_error(::GetLastError());
}

using win32::Handle;

struct Pipe {
  Handle read;
  Handle write;
};

// Both ends are created not inheritable; the end that the child gets is made inheritable
// only while the child is created.
std::expected<Pipe, std::error_code> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(last_error());
  return Pipe{Handle(read), Handle(write)};
}

std::expected<Handle, std::error_code> open_null_device() {
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  if (!nul.is_open()) return std::unexpected(last_error());
  return nul;
}

// Appends one argument so that the C runtime's parser (and CommandLineToArgvW) gives it
// back unchanged: quoted when empty or holding blanks or quotes; backslashes doubled only
// where they come before a quote.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The whole command line. The program name is always quoted: it ends at the next quote,
// with no escapes, so a name holding a quote cannot be passed at all.
std::expected<std::wstring, std::error_code> command_line(std::string_view program,
                                                          const std::vector<std::string>& args) {
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  const std::wstring name = win32::widen(program);
  if (name.empty() || name.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
    return std::unexpected(invalid);
  }
  std::wstring line = L"\"" + name + L"\"";
  for (const std::string& arg : args) {
    // An argument cannot carry a NUL through the command line; refuse it rather than cut it.
    if (arg.find('\0') != std::string::npos) return std::unexpected(invalid);
    line += L' ';
    append_argument(line, win32::widen(arg));
  }
  return line;
}

// Child ends are inheritable only inside this lock, so that a child started by another
// thread at the same moment never inherits them (and keeps a pipe open).
std::mutex inheritance_mutex;

// The attribute that limits what the child inherits to exactly its three standard handles.
class ThreadAttributes {
 public:
  explicit ThreadAttributes(std::array<HANDLE, 3>& inherited) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = last_error();
      return;
    }
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
      error_ = last_error();
    }
  }
  ~ThreadAttributes() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  std::error_code error() const { return error_; }

 private:
  std::vector<std::byte> storage_;  // from the heap, so aligned for any type
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  std::error_code error_;
};

// Reads `pipe` to its end (the write end closed everywhere) into `sink`.
std::error_code read_to_end(HANDLE pipe, std::string& sink) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return {};
      return win32_error(error);
    }
    if (got == 0) return {};
    sink.append(buffer.data(), got);
  }
}

// Writes all of `bytes`, stopping quietly at the first failure (the child stopped reading).
void write_all(HANDLE pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD put = 0;
    if (!::WriteFile(pipe, bytes.data(), chunk, &put, nullptr) || put == 0) return;
    bytes.remove_prefix(put);
  }
}

}  // namespace

struct Child::State {
  Handle job;  // holds the child and what it starts, to be ended together
  Handle process;
  DWORD pid = 0;
  bool exited = false;
  Handle input;  // write end of the child's standard input, when piped
  Handle output;
  Handle error;
  std::string input_bytes;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

namespace {

// Ends the child and, through its job (when it has one), everything it started.
void end_tree(const Handle& job, const Handle& process) {
  if (job.is_open()) ::TerminateJobObject(job.get(), 1);
  ::TerminateProcess(process.get(), 1);
}

}  // namespace

Child::~Child() {
  if (!state_ || !state_->process.is_open()) return;
  if (!state_->exited) {
    end_tree(state_->job, state_->process);
    ::WaitForSingleObject(state_->process.get(), INFINITE);
  }
}

std::uint32_t Child::pid() const {
  return state_->pid;
}

std::expected<Child, std::error_code> Child::start(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   std::optional<std::string> input) {
  auto line = command_line(program, args);
  if (!line) return std::unexpected(line.error());

  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto error = make_pipe();
  if (!error) return std::unexpected(error.error());
  std::optional<Pipe> stdin_pipe;
  Handle null_input;
  if (input) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    stdin_pipe = std::move(*made);
  } else {
    auto nul = open_null_device();
    if (!nul) return std::unexpected(nul.error());
    null_input = std::move(*nul);
  }
  const HANDLE child_input = stdin_pipe ? stdin_pipe->read.get() : null_input.get();
  std::array<HANDLE, 3> inherited = {child_input, output->write.get(), error->write.get()};

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  ThreadAttributes attributes(inherited);
  if (const auto failed = attributes.error()) return std::unexpected(failed);
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(inheritance_mutex);
    for (HANDLE handle : inherited) {
      if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return std::unexpected(last_error());
      }
    }
    // No application name: the program is looked up on the search path as Windows does
    // for the first word of a command line.
    const BOOL created = ::CreateProcessW(nullptr, line->data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                              EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                          nullptr, nullptr, &startup.StartupInfo, &info);
    const DWORD create_error = ::GetLastError();
    // The child ends are closed right after (they belong to the child now), and never
    // inherited by anyone else meanwhile.
    output->write.reset();
    error->write.reset();
    if (stdin_pipe) stdin_pipe->read.reset();
    null_input.reset();
    if (!created) return std::unexpected(win32_error(create_error));
  }
  // Placed in its job before its first instruction runs, so that whatever it starts is in
  // the job too.
  auto state = std::make_unique<State>();
  state->process = Handle(info.hProcess);
  // Without a job (the system refuses one) only the child itself can be ended.
  state->job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (state->job.is_open() && !::AssignProcessToJobObject(state->job.get(), info.hProcess)) {
    state->job.reset();
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);

  state->pid = info.dwProcessId;
  state->output = std::move(output->read);
  state->error = std::move(error->read);
  if (stdin_pipe) {
    state->input = std::move(stdin_pipe->write);
    state->input_bytes = std::move(*input);
  }
  return Child(std::move(state));
}

std::expected<ChildExit, std::error_code> Child::wait(
    std::optional<std::chrono::milliseconds> limit) {
  State& s = *state_;
  ChildExit result;

  // Input is written and standard error read on threads of their own while this thread
  // reads standard output, so that no pipe can fill up and stall the child. With a limit, a
  // watchdog thread ends the child's job when it passes, which closes the pipes.
  std::thread writer;
  std::thread error_reader;
  std::thread watchdog;
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::atomic<bool> timed_out{false};
  const auto stop_watchdog = [&] {
    if (!watchdog.joinable()) return;
    {
      std::lock_guard lock(done_mutex);
      done = true;
    }
    done_signal.notify_one();
    watchdog.join();
  };
  std::error_code error_status;
  try {
    if (limit) {
      watchdog = std::thread([&, limit] {
        std::unique_lock lock(done_mutex);
        if (done_signal.wait_for(lock, *limit, [&] { return done; })) return;
        timed_out = true;
        end_tree(s.job, s.process);
      });
    }
    if (s.input.is_open()) {
      writer = std::thread([&s] {
        write_all(s.input.get(), s.input_bytes);
        s.input.reset();
      });
    }
    error_reader = std::thread([&] { error_status = read_to_end(s.error.get(), result.err); });
  } catch (const std::system_error& e) {
    end_tree(s.job, s.process);
    if (writer.joinable()) writer.join();
    stop_watchdog();
    return std::unexpected(e.code());
  }
  const std::error_code output_status = read_to_end(s.output.get(), result.out);
  if (output_status) {
    // Nothing would end the other threads' reads and writes but the child's end.
    end_tree(s.job, s.process);
  }
  if (writer.joinable()) writer.join();
  error_reader.join();
  s.output.reset();
  s.error.reset();
  if (output_status || error_status) stop_watchdog();
  if (output_status) return std::unexpected(output_status);
  if (error_status) return std::unexpected(error_status);

  // The process handle stays open until the Child goes, which keeps the id reserved. A
  // child that closed its pipes but goes on running meets the watchdog.
  const DWORD waited = ::WaitForSingleObject(s.process.get(), INFINITE);
  stop_watchdog();
  result.timed_out = timed_out;
  if (waited != WAIT_OBJECT_0) return std::unexpected(last_error());
  s.exited = true;
  DWORD code = 0;
  if (!::GetExitCodeProcess(s.process.get(), &code)) return std::unexpected(last_error());
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace merl
