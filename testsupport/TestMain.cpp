// Test programs run inside a machine of their own, so nothing a test touches reaches
// the real machine root even when the test makes no TestMachine itself. The build's
// folders are compiled in, so a test finds the programs and its fixtures however it
// is started.
#include "testsupport/TestMachine.h"

#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::setenv("STRATA_BIN_DIR", STRATA_TEST_BIN_DIR, 0);
    ::setenv("STRATA_SOURCE_DIR", STRATA_TEST_SOURCE_DIR, 0);
    ::setenv("STRATA_TEST", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    testsupport::TestMachine machine;
    return RUN_ALL_TESTS();
}
