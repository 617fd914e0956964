// The anti-spam client against an anti-spam engine served in this process: the path a
// file check sends, and the code-page conversions of the narrow checks.
#include "scanbridge/engineclient/code_page.h"
#include "scanbridge/engineclient/platform_version.h"
#include "scanbridge/engineclient/sp_client.h"

#include "EngineSpamRpc.h"

#include "platform/base/StringApi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Exercises the spam client through real RPC calls to a server registered in the test process. The
// manager routines store the path they receive in these globals and return fixed answers, which
// the tests compare with what the client reports. The fixture starts the server before a test and
// stops it afterwards. The code-page tests need no server and check the conversions directly,
// including who owns the result.
std::wstring g_widePath;
std::string g_narrowPath;
int g_calls = 0;

LONG FileW(handle_t, LONG, WCHAR*, WCHAR*, LONG, LONG, LONG, WCHAR* path, WCHAR*, LONG* score, LONG, WCHAR*,
           LONG*, LONG, WCHAR*, LONGLONG*) {
    ++g_calls;
    // Copies the text, since the argument belongs to the RPC call and must not be kept after the
    // routine returns.
    g_widePath = path;
    if (score)
        *score = 42;
    // The return value reaches the client's caller as the verdict. 3 and 42 differ from the zeros
    // the tests start with, so a result that was never filled in is noticed.
    return 3;
}
LONG FileA(handle_t, LONG, CHAR*, CHAR*, LONG, LONG, LONG, CHAR* path, CHAR*, LONG* score, LONG, CHAR*, LONG*,
           LONG, CHAR*, LONGLONG*) {
    ++g_calls;
    g_narrowPath = path;
    if (score)
        *score = 42;
    return 3;
}
LONG TextW(handle_t, LONG, WCHAR*, WCHAR*, LONG, LONG, LONG, LONG, WCHAR*, WCHAR*, LONG*, LONG, WCHAR*, LONG*,
           LONG, WCHAR*, LONGLONG*) {
    return 0;
}
LONG TextA(handle_t, LONG, CHAR*, CHAR*, LONG, LONG, LONG, LONG, CHAR*, CHAR*, LONG*, LONG, CHAR*, LONG*,
           LONG, CHAR*, LONGLONG*) {
    return 0;
}

// The byte count is a sufficient first size, because UTF-8 never uses fewer bytes than UTF-16 uses
// units. The string is then cut to the count actually written: the two bytes C3 BC become one
// unit.
std::wstring Wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()))));
    return w;
}

// RPC dispatches by position in this table, so the entries must keep the order of the procedures
// in the interface.
const EngineSpamRpc_v1_2_epv_t kEpv = {FileW, TextW, TextA, FileA};

class SpamClient : public ::testing::Test {
protected:
    void SetUp() override {
        kyrix::set_platform_version(0);
        g_calls = 0;
        // The order matters: the endpoint and the interface are in place before listening starts,
        // so a client call finds both.
        ASSERT_EQ(RpcServerUseProtseqEpW(const_cast<RPC_WSTR>(L"ncacn_np"), 20,
                                         const_cast<RPC_WSTR>(L"\\pipe\\Kyrix"), nullptr),
                  RPC_S_OK);
        ASSERT_EQ(RpcServerRegisterIfEx(
                      EngineSpamRpc_v1_2_s_ifspec, nullptr,
                      reinterpret_cast<RPC_MGR_EPV*>(const_cast<EngineSpamRpc_v1_2_epv_t*>(&kEpv)), 0,
                      RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr),
                  RPC_S_OK);
        // TRUE makes the call return at once instead of blocking, which leaves this thread free to
        // act as the client.
        ASSERT_EQ(RpcServerListen(1, RPC_C_LISTEN_MAX_CALLS_DEFAULT, TRUE), RPC_S_OK);
    }
    void TearDown() override {
        RpcMgmtStopServerListening(nullptr);
        RpcServerUnregisterIf(EngineSpamRpc_v1_2_s_ifspec, nullptr, FALSE);
    }
};

TEST_F(SpamClient, FileChecksSendTheNormalisedPath) {
    // Both the wide and the narrow check must send the same path. The literals are split before
    // "e.eml" because e is a hex digit and would otherwise be read as part of the \x9F escape.
    struct Case {
        const char* in;
        const char* sent;
    } cases[] = {
        {"C:/mail/../tmp/m.eml", "C:\\tmp\\m.eml"},
        {"C:\\mail\\.\\\\x\\", "C:\\mail\\x"},
        {"\\\\srv\\share\\a\\..\\m.eml", "\\\\srv\\share\\m.eml"},
        {"C:\\Post\\M\xC3\xBCll\\..\\Gr\xC3\xBC\xC3\x9F"
         "e.eml",
         "C:\\Post\\Gr\xC3\xBC\xC3\x9F"
         "e.eml"},
        // What the engine here opens: POSIX paths go as they are.
        {"/var/tmp/../krx1.tmp", "/var/tmp/../krx1.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::wstring wide = Wide(c.in);
        kyrix::sp_client_t wideClient;
        LONG verdict = 0, score = 0;
        ASSERT_TRUE(wideClient.check_file(0, nullptr, nullptr, 0, 0, 0, wide.c_str(), nullptr, &verdict,
                                          &score, 0, nullptr, nullptr, 0, nullptr, nullptr))
            << wideClient.status;
        EXPECT_EQ(verdict, 3);
        EXPECT_EQ(score, 42);
        EXPECT_EQ(g_widePath, Wide(c.sent));

        kyrix::sp_client_t narrowClient;
        // Cleared so that the 3 expected below has to come from the narrow call and not from the
        // wide one before it.
        verdict = 0;
        ASSERT_TRUE(narrowClient.check_file_ansi(0, nullptr, nullptr, 0, 0, 0, c.in, nullptr, &verdict,
                                                 nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr))
            << narrowClient.status;
        EXPECT_EQ(verdict, 3);
        // The expected bytes are UTF-8, so this comparison relies on the narrow check's code page
        // being UTF-8 here.
        EXPECT_EQ(g_narrowPath, c.sent);
    }
}

TEST_F(SpamClient, NarrowFileCheckWithoutAPathFailsWithoutCallingTheEngine) {
    kyrix::sp_client_t client;
    // An unlikely start value shows that a failed check leaves the caller's verdict untouched. The
    // failure is reported through the return value and status, and the call counter proves that no
    // request reached the server.
    LONG verdict = -7;
    EXPECT_FALSE(client.check_file_ansi(0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, &verdict, nullptr, 0,
                                        nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(client.status, RPC_STATUS(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(verdict, -7);
    EXPECT_EQ(g_calls, 0);
}

TEST(CodePage, ConversionsGiveNewTerminatedStrings) {
    struct Case {
        const char* narrow;
        const wchar_t* wide;
    } cases[] = {{"", L""},
                 {"plain", L"plain"},
                 {"Gr\xC3\xBC\xC3\x9F"
                  "e \xE2\x82\xAC",
                  L"Gr\u00FC\u00DFe \u20AC"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        // The out pointer starts as an invalid non-null address. The conversion must overwrite it
        // without reading or freeing what it held, so callers may pass an uninitialised variable.
        wchar_t* w = reinterpret_cast<wchar_t*>(1);
        kyrix::to_wide(CP_ACP, &w, c.narrow);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(std::wstring(w), c.wide);
        char* n = reinterpret_cast<char*>(1);
        // Converts the wide result back, so the pair must round-trip; w therefore has to stay
        // allocated until this call is done.
        kyrix::to_narrow(CP_ACP, &n, w);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(std::string(n), c.narrow);
        std::free(w);
        std::free(n);
    }
    wchar_t* w = reinterpret_cast<wchar_t*>(1);
    kyrix::to_wide(CP_ACP, &w, nullptr);
    // A null input gives a null result, unlike an empty input, which gives an allocated empty
    // string.
    EXPECT_EQ(w, nullptr);
    char* n = reinterpret_cast<char*>(1);
    kyrix::to_narrow(CP_ACP, &n, nullptr);
    EXPECT_EQ(n, nullptr);
    // KOI8-R through the platform's code pages.
    kyrix::to_wide(20866, &w, "\xF0\xD2\xC9");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w), L"\u041F\u0440\u0438");
    kyrix::to_narrow(20866, &n, w);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n), "\xF0\xD2\xC9");
    // Freed before the variables are reused, because the next conversions overwrite the pointers
    // without releasing them.
    std::free(w);
    std::free(n);
    // A code page the platform does not know: the conversion fails, the result is empty.
    kyrix::to_wide(12345, &w, "abc");
    // Even a failed conversion returns an allocated string, so the caller still has to free it.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w), L"");
    kyrix::to_narrow(12345, &n, L"abc");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n), "");
    std::free(w);
    std::free(n);
}

} // namespace
