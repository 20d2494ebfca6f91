// The main function of the test programs that run as an ordinary user.

#include <gtest/gtest.h>

#include "tests/support/ordinary_user.h"

int main(int argc, char** argv) {
  return pelvar::test::RunAsOrdinaryUser([&] {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  });
}
