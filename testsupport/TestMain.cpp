// Test programs run inside a machine of their own, so nothing a test touches reaches
// the real machine root even when the test makes no TestMachine itself. The machine is
// entered before the program's static objects are built, because some of them (a
// module's logger) create kernel objects, which belong to the machine current then.
// The build's folders are compiled in, so a test finds the programs and its fixtures
// however it is started.
#include "testsupport/TestMachine.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

testsupport::TestMachine* g_machine = nullptr;

__attribute__((constructor(101))) void EnterTestMachine() {
    ::setenv("STRATA_BIN_DIR", STRATA_TEST_BIN_DIR, 0);
    ::setenv("STRATA_SOURCE_DIR", STRATA_TEST_SOURCE_DIR, 0);
    ::setenv("STRATA_TEST", "1", 1);
    g_machine = new testsupport::TestMachine;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    delete g_machine;
    g_machine = nullptr;
    return rc;
}
