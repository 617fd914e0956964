// Test programs run inside a machine of their own, so nothing a test touches reaches
// the real machine root even when the test makes no TestMachine itself.
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TestMachine machine;
    return RUN_ALL_TESTS();
}
