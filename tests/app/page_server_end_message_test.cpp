// The sentence that tells the presenter how the page server ended, on both
// systems: exit codes, Windows' status codes, and Linux's signals.

#include <gtest/gtest.h>

#include "app/page_server_checks.h"

namespace pelvar::app {
namespace {

// A Windows exit code kept as the int of its 32 bits.
constexpr int Status(std::uint32_t code) { return static_cast<int>(code); }

TEST(PageServerEndMessageTest, Table) {
  struct Case {
    ProcessEnd end;
    const char* output;
    const char* message;
  };
  const Case cases[] = {
      {{false, 0}, "Binding of socket failed: 8080\n", "The page server has ended: Binding of socket failed: 8080"},
      {{false, 217},
       "  Unable to open file \"/a/mirvo.ini\": Permission denied\r\n",
       "The page server has ended: Unable to open file \"/a/mirvo.ini\": Permission denied"},
      {{false, 0}, "first line\nsecond line\n", "The page server has ended: first line second line"},
      {{false, 3}, "", "The page server has ended with exit code 3."},
      {{false, 0},
       " \n",
       "The page server has ended without a message (exit code 0). It does so when another copy of it runs under "
       "this sign-in, or when a file of its web folder is missing."},
      // Windows' status codes of a crash or a forced end, in hex with their meaning.
      {{false, Status(0xC0000005)}, "", "The page server has ended with exit code 0xC0000005 (access violation)."},
      {{false, Status(0xC00000FD)}, "", "The page server has ended with exit code 0xC00000FD (stack overflow)."},
      {{false, Status(0xC000013A)}, "", "The page server has ended with exit code 0xC000013A (ended by Ctrl+C)."},
      {{false, Status(0xC0000409)},
       "assertion failed\r\n",
       "The page server has ended with exit code 0xC0000409 (stack buffer overrun or abort): assertion failed"},
      {{false, Status(0xC0001234)}, "", "The page server has ended with exit code 0xC0001234."},
      // A large code of another kind is an ordinary exit code.
      {{false, 70000}, "", "The page server has ended with exit code 70000."},
#ifndef _WIN32
      {{true, 9}, "", "The page server was ended by signal 9 (Killed)."},
      {{true, 11}, "", "The page server was ended by signal 11 (Segmentation fault)."},
      {{true, 6}, "assertion failed\n", "The page server was ended by signal 6 (Aborted): assertion failed"},
#else
      // No signals on Windows: a number alone, should one ever be given.
      {{true, 9}, "", "The page server was ended by signal 9."},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageServerEndMessage(c.end, c.output, PageServerStage::kStarting), c.message) << c.output;
  }
}

// Once the server has served, a silent end with 0 is none of its own (under
// wine a process ended from outside reports 0; on Linux SIGTERM ends it with
// 0): the sentence names no start-up reason. Every other end reads the same
// in both stages.
TEST(PageServerEndMessageTest, AfterServing) {
  struct Case {
    ProcessEnd end;
    const char* output;
    const char* starting;
    const char* serving;
  };
  const Case cases[] = {
      {{false, 0},
       "",
       "The page server has ended without a message (exit code 0). It does so when another copy of it runs under "
       "this sign-in, or when a file of its web folder is missing.",
       "The page server has ended unexpectedly while sharing, without a message (exit code 0)."},
      {{false, 0},
       "\r\n",
       "The page server has ended without a message (exit code 0). It does so when another copy of it runs under "
       "this sign-in, or when a file of its web folder is missing.",
       "The page server has ended unexpectedly while sharing, without a message (exit code 0)."},
      {{false, 0}, "Accepting a connection failed\n", "The page server has ended: Accepting a connection failed",
       "The page server has ended: Accepting a connection failed"},
      {{false, 1}, "", "The page server has ended with exit code 1.", "The page server has ended with exit code 1."},
      {{false, Status(0xC0000005)}, "", "The page server has ended with exit code 0xC0000005 (access violation).",
       "The page server has ended with exit code 0xC0000005 (access violation)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageServerEndMessage(c.end, c.output, PageServerStage::kStarting), c.starting) << c.output;
    EXPECT_EQ(PageServerEndMessage(c.end, c.output, PageServerStage::kServing), c.serving) << c.output;
  }
}

}  // namespace
}  // namespace pelvar::app
