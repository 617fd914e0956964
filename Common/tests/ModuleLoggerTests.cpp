#include "Common/CFileLogger.h"
#include "Common/GetDefaultLogFileName.h"

#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// A library that links the logging has a logger of its own, named after its own file.
TEST(ModuleLogger, ALoadedModuleHasItsOwnLoggerAndLogName) {
    void* module = dlopen(testsupport::BinPath("LogTestModule.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto logger = reinterpret_cast<void* (*)()>(dlsym(module, "LogTestModuleLogger"));
    auto name = reinterpret_cast<const wchar_t* (*)()>(dlsym(module, "LogTestModuleLogName"));
    ASSERT_TRUE(logger && name);
    EXPECT_NE(logger(), static_cast<void*>(&stdex::singleton<CFileLogger>::Instance()));
    EXPECT_STREQ(name(), L"LogTestModule.log");
    EXPECT_EQ(GetDefaultLogFileName(), L"Common_Logging_tests.log");
    dlclose(module);
}

} // namespace
