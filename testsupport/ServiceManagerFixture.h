// A test fixture that starts this machine's service manager (strata-scm) before each
// test and stops it afterwards, whatever the test did. The test program's machine
// root is fresh for each test process, so every test gets a manager of its own.
// Link platform_service.
#pragma once

#include "platform/service/Service.h"

#include <gtest/gtest.h>

namespace testsupport {

class ServiceManagerFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(platform::service::EnsureServiceManager(), 0u); }
    void TearDown() override { EXPECT_EQ(platform::service::StopServiceManager(), 0u); }
};

} // namespace testsupport
