// merl_test_child: a Windows program for the child-process and git runner tests, in the
// place of the POSIX tools and /bin/sh scripts that those tests use elsewhere. What it does
// is chosen by the environment variable MERL_TEST_CHILD:
//   echo (or unset)  each argument and "|" on standard output, then standard input copied
//   flood            1000000 'e' on standard error, then 1000000 'o' on standard output; exit 3
//   fail             "ignored" on standard output, "fatal: bad \xff\n" on standard error; exit 128
//   blanks           "\n value \r\n\n" on standard output
//   stdin            the kind of standard input: "char" (a device such as NUL), "pipe", "disk"
//   sleep            "partial" on standard output, its pid into the file MERL_TEST_CHILD_PID
//                    names (when set), then 30 seconds of sleep
//   tree             starts a copy of itself in mode sleep that inherits its standard output
//                    and error (holding the pipes open), writes that copy's pid on standard
//                    output, then sleeps 30 seconds itself
#include <windows.h>
// After windows.h, which it needs:
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

void put(DWORD stream, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(stream);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::string variable(const char* name) {
  char value[1024];
  const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

int echo() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; i < count; ++i) put(STD_OUTPUT_HANDLE, utf8(args[i]) + "|");
  ::LocalFree(args);
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
    put(STD_OUTPUT_HANDLE, std::string_view(buffer, got));
  }
  return 0;
}

}  // namespace

int main() {
  const std::string mode = variable("MERL_TEST_CHILD");
  if (mode == "flood") {
    put(STD_ERROR_HANDLE, std::string(1000000, 'e'));
    put(STD_OUTPUT_HANDLE, std::string(1000000, 'o'));
    return 3;
  }
  if (mode == "fail") {
    put(STD_OUTPUT_HANDLE, "ignored");
    put(STD_ERROR_HANDLE, "fatal: bad \xff\n");
    return 128;
  }
  if (mode == "blanks") {
    put(STD_OUTPUT_HANDLE, "\n value \r\n\n");
    return 0;
  }
  if (mode == "stdin") {
    const DWORD type = ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE));
    put(STD_OUTPUT_HANDLE, type == FILE_TYPE_CHAR   ? "char"
                           : type == FILE_TYPE_PIPE ? "pipe"
                           : type == FILE_TYPE_DISK ? "disk"
                                                    : "other");
    return 0;
  }
  if (mode == "tree") {
    ::SetEnvironmentVariableW(L"MERL_TEST_CHILD", L"sleep");
    ::SetEnvironmentVariableW(L"MERL_TEST_CHILD_PID", nullptr);
    wchar_t self[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 2;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdOutput, startup.hStdError}) {
      ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &info)) {
      return 2;
    }
    put(STD_OUTPUT_HANDLE, std::to_string(info.dwProcessId));
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    ::Sleep(30000);
    return 0;
  }
  if (mode == "sleep") {
    put(STD_OUTPUT_HANDLE, "partial");
    const std::string pid_file = variable("MERL_TEST_CHILD_PID");
    if (!pid_file.empty()) {
      if (std::FILE* file = std::fopen(pid_file.c_str(), "w")) {
        std::fprintf(file, "%lu", ::GetCurrentProcessId());
        std::fclose(file);
      }
    }
    ::Sleep(30000);
    return 0;
  }
  return echo();
}
