// merl_test_sleep: the Windows tests' stand-in for /bin/sleep and /bin/true. Waits for the
// number of seconds given as its one argument (none: 0) and exits with 0.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (seconds > 0) ::Sleep(static_cast<DWORD>(seconds) * 1000);
  return 0;
}
