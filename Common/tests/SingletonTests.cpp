#include "Common/ScopeGuard.h"
#include "Common/Singleton.h"

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

struct Counter {
    int value = 0;
};

struct First {
    ~First() { ::write(2, "~First;", 7); }
};
struct Second {
    Second() { stdex::singleton<First>::Instance(); } // built first, so destroyed last
    ~Second() { ::write(2, "~Second;", 8); }
};

TEST(Singleton, OneObjectPerClass) {
    Counter& a = stdex::singleton<Counter>::Instance();
    a.value = 41;
    Counter& b = stdex::singleton<Counter>::Instance();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(++b.value, 42);
    // Polymorphic through the added virtual destructor.
    EXPECT_TRUE(std::has_virtual_destructor_v<stdex::singleton<Counter>>);
}

TEST(Singleton, DestroyedOnceAtExitInReverseOrder) {
    EXPECT_EXIT(
        {
            stdex::singleton<Second>::Instance();
            stdex::singleton<Second>::Instance();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^~Second;~First;$");
}

int g_calls = 0;
std::string g_last;
void Record(const char* what) {
    ++g_calls;
    g_last = what;
}

TEST(ScopeGuard, CallsOnEveryWayOut) {
    g_calls = 0;
    {
        stdex::scope_guard g = stdex::make_guard(boost::bind(&Record, "normal"));
        EXPECT_EQ(g_calls, 0);
    }
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_last, "normal");
    try {
        auto g = stdex::make_guard(boost::bind(&Record, "exception"));
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(g_last, "exception");
    // Moving the owner moves the call: it runs once, when the last owner goes.
    {
        stdex::scope_guard outer = stdex::make_guard(boost::bind(&Record, "moved"));
        { stdex::scope_guard inner = std::move(outer); }
        EXPECT_EQ(g_calls, 3);
    }
    EXPECT_EQ(g_calls, 3);
}

TEST(ScopeGuard, FreesMemory) {
    // The guard frees what it was given (the sanitizer sees a leak otherwise).
    void* p = std::malloc(64);
    auto g = stdex::make_guard(boost::bind(&std::free, p));
}

} // namespace
