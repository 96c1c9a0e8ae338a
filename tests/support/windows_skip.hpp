// Skips the running test in the Windows build, saying why. For cases that need what the
// Windows tests under Wine do not have: git itself, and /bin/sh scripts standing in for it.
// Elsewhere it does nothing.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define MERL_SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define MERL_SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

// The reasons, spelled once.
#define MERL_NEEDS_SH "POSIX only: a /bin/sh script stands in for git"
#define MERL_NEEDS_GIT "needs git, which the Windows tests under Wine do not have"
