#include "server/memory_return.h"

#include <gtest/gtest.h>

namespace pelvar::server {
namespace {

TEST(IdleMemoryReturnTest, OnceAtTheEndOfEachBurst) {
  IdleMemoryReturn memory(3);
  // Two at once, one after another: light traffic never pays.
  memory.ConnectionStarts();
  memory.ConnectionStarts();
  memory.ConnectionEnds();
  memory.ConnectionEnds();
  memory.ConnectionStarts();
  memory.ConnectionEnds();
  EXPECT_EQ(memory.returns(), 0);

  // Three at once: handed back when the last of them ends, not before.
  for (int i = 0; i < 3; ++i) memory.ConnectionStarts();
  memory.ConnectionEnds();
  memory.ConnectionStarts();  // one more joins while the burst ends
  memory.ConnectionEnds();
  memory.ConnectionEnds();
  EXPECT_EQ(memory.returns(), 0);
  memory.ConnectionEnds();
  EXPECT_EQ(memory.returns(), 1);

  // The burst is counted from the last idle moment on.
  memory.ConnectionStarts();
  memory.ConnectionEnds();
  EXPECT_EQ(memory.returns(), 1);
  for (int i = 0; i < 4; ++i) memory.ConnectionStarts();
  for (int i = 0; i < 4; ++i) memory.ConnectionEnds();
  EXPECT_EQ(memory.returns(), 2);
}

}  // namespace
}  // namespace pelvar::server
