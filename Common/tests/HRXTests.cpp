/*
 * Checks how an HRXEx object turns results, Win32 booleans, status codes and handles into either a
 * stored value or a thrown copy of itself. RunCheck runs one assignment or construction and
 * reports whether it threw and with which value, which lets one table cover the conversion rules.
 * The later tests look at what travels with a failure: the thread's error object, a text and a
 * trail, and how copies own or share them. The last error and the error object are per-thread
 * state, so a test sets them right before the step that reads them.
 */
#include "Common/HRX.h"

#include "platform/automation/OAIdl.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/LastError.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// Runs a check and reports whether it threw and with which value.
struct Outcome {
    bool threw;
    HRESULT value;
};
// On a throw the value comes from the exception, otherwise from hr. holderChecks is false for the
// constructor cases, because there the failure arises in a local object and hr stays as it was.
Outcome RunCheck(const std::function<void(HRXEx&)>& check, bool holderChecks) {
    HRXEx hr;
    try {
        check(hr);
    } catch (const HRXEx& e) {
        if (holderChecks) {
            EXPECT_EQ(hr.GetHr(), e.GetHr()); // the checking object keeps the failure too
        }
        return {true, e.GetHr()};
    }
    return {false, hr.GetHr()};
}

// Leaves an error object with the description on the thread.
void SetThreadError(const wchar_t* description) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // The thread takes its own reference to the object, so both references held here are released
    // afterwards.
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
}

std::wstring Description(IErrorInfo* info) {
    BSTR text = nullptr;
    if (!info || info->GetDescription(&text) != S_OK)
        return L"<none>";
    std::wstring out(text ? text : L"");
    SysFreeString(text);
    return out;
}

} // namespace

TEST(HRX, EachSourceFollowsItsRule) {
    // Any value that is neither null nor INVALID_HANDLE_VALUE will do, as the handle is only
    // compared and not used.
    HANDLE valid = reinterpret_cast<HANDLE>(0x1234);
    struct Case {
        const char* name;
        std::function<void(HRXEx&)> check;
        bool threw;
        HRESULT value;
    } cases[] = {
        {"S_OK", [](HRXEx& h) { h = S_OK; }, false, S_OK},
        {"S_FALSE", [](HRXEx& h) { h = S_FALSE; }, false, S_FALSE},
        {"E_FAIL", [](HRXEx& h) { h = E_FAIL; }, true, E_FAIL},
        {"literal failure", [](HRXEx& h) { h = 0x80004005; }, true, E_FAIL},
        {"FALSE with last error 2",
         [](HRXEx& h) {
             // Set directly before the assignment, since FALSE takes its code from the last error:
             // 2 becomes 0x80070002. With last error 0, as in the next case, FALSE does not count
             // as a failure.
             SetLastError(2);
             h = WinBool{FALSE};
         },
         true, (HRESULT)0x80070002},
        {"FALSE with last error 0",
         [](HRXEx& h) {
             SetLastError(0);
             h = WinBool{FALSE};
         },
         false, S_OK},
        {"TRUE", [](HRXEx& h) { h = WinBool{TRUE}; }, false, S_OK},
        {"status 5", [](HRXEx& h) { h = WinStatus{5}; }, true, E_ACCESSDENIED},
        {"status 0", [](HRXEx& h) { h = WinStatus{0}; }, false, S_OK},
        {"status 0x1234 keeps 16 bits", [](HRXEx& h) { h = WinStatus{0x51234}; }, true, (HRESULT)0x80071234},
        {"DWORD status 2", [](HRXEx& h) { h = static_cast<DWORD>(ERROR_FILE_NOT_FOUND); }, true,
         (HRESULT)0x80070002},
        {"negative status stays", [](HRXEx& h) { h = WinStatus{(LONG)0x80040154}; }, true,
         REGDB_E_CLASSNOTREG},
        {"null handle", [](HRXEx& h) { h = static_cast<HANDLE>(nullptr); }, true, E_HANDLE},
        {"invalid handle", [](HRXEx& h) { h = INVALID_HANDLE_VALUE; }, true, E_HANDLE},
        {"valid handle", [valid](HRXEx& h) { h = valid; }, false, S_OK},
        {"constructor from a failure", [](HRXEx&) { HRXEx local(E_POINTER); }, true, E_POINTER},
        {"constructor from FALSE",
         [](HRXEx&) {
             // ERROR_SHARING_VIOLATION is 32, or 0x20, hence the expected 0x80070020.
             SetLastError(ERROR_SHARING_VIOLATION);
             HRXEx local(WinBool{FALSE});
         },
         true, (HRESULT)0x80070020},
    };
    for (const Case& c : cases) {
        // The name of the case decides: when it starts with "constructor", the check on hr is
        // switched off.
        Outcome o = RunCheck(c.check, std::string(c.name).rfind("constructor", 0) != 0);
        EXPECT_EQ(o.threw, c.threw) << c.name;
        EXPECT_EQ(o.value, c.value) << c.name;
    }
}

TEST(HRX, SuccessWithoutAValueKeepsTheOldOne) {
    // Starts from S_FALSE because it is a success that differs from S_OK, so an overwritten value
    // would be noticed. TRUE and a valid handle bring no value of their own, while S_OK does and
    // replaces it.
    HRXEx hr(S_FALSE);
    hr = WinBool{TRUE};
    EXPECT_EQ(hr.GetHr(), S_FALSE);
    hr = reinterpret_cast<HANDLE>(0x10);
    EXPECT_EQ(hr.GetHr(), S_FALSE);
    hr = S_OK;
    EXPECT_EQ(hr.GetHr(), S_OK);
    HRXEx fromTrue(WinBool{TRUE});
    EXPECT_EQ(fromTrue.GetHr(), S_OK);
}

TEST(HRX, FailuresCarryTheThreadErrorObjectOnlyForResultsAndHandles) {
    SetThreadError(L"from the call");
    try {
        HRXEx hr;
        hr = DISP_E_TYPEMISMATCH;
        FAIL() << "no throw";
    } catch (const HRXEx& e) {
        EXPECT_EQ(Description(e.GetErrorInfo()), L"from the call");
        EXPECT_NE(e.GetTrail(), nullptr);
    }
    IErrorInfo* left = nullptr;
    // GetErrorInfo hands the object over and removes it from the thread, so S_FALSE here means the
    // exception already took it.
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE); // taken from the thread

    SetThreadError(L"stays");
    try {
        SetLastError(5);
        HRXEx hr(WinBool{FALSE});
        FAIL() << "no throw";
    } catch (const HRXEx& e) {
        EXPECT_EQ(e.GetErrorInfo(), nullptr);
    }
    // A failed boolean leaves the thread's object in place, so it can still be fetched here.
    // Fetching it also empties the slot for the handle case that follows.
    ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
    EXPECT_EQ(Description(left), L"stays");
    left->Release();

    SetThreadError(L"handle");
    try {
        HRXEx hr(INVALID_HANDLE_VALUE);
        FAIL() << "no throw";
    } catch (const HRXEx& e) {
        EXPECT_EQ(Description(e.GetErrorInfo()), L"handle");
    }
}

TEST(HRX, CopiesOwnSeparateTextsAndShareTheErrorObject) {
    SetThreadError(L"shared");
    try {
        HRXEx hr;
        try {
            hr = E_ACCESSDENIED;
        } catch (HRXEx& first) {
            // Caught by non-const reference and passed on with a bare throw, so the outer handler
            // receives the same object with the text added.
            first.SetText(L"context");
            throw;
        }
    } catch (const HRXEx& caught) {
        ASSERT_NE(caught.GetText(), nullptr);
        EXPECT_STREQ(caught.GetText(), L"context");
        HRXEx copy(caught);
        EXPECT_STREQ(copy.GetText(), L"context");
        // The pointers have to differ: each object owns its text, so changing or clearing the copy
        // cannot touch the original.
        EXPECT_NE(copy.GetText(), caught.GetText());
        copy.SetText(L"other");
        EXPECT_STREQ(caught.GetText(), L"context");
        EXPECT_EQ(copy.GetErrorInfo(), caught.GetErrorInfo());
        // Gives up the copy's text and its reference to the shared error object, which must stay
        // usable through the original.
        copy.Clear();
        EXPECT_EQ(copy.GetText(), nullptr);
        EXPECT_EQ(copy.GetErrorInfo(), nullptr);
        EXPECT_EQ(Description(caught.GetErrorInfo()), L"shared"); // the copy's release left it alive
        HRXEx assigned;
        assigned = caught;
        EXPECT_STREQ(assigned.GetText(), L"context");
        assigned.SetText(nullptr);
        EXPECT_EQ(assigned.GetText(), nullptr);
    }
}

TEST(HRX, HandlersMayCatchTheBases) {
    bool caughtBase = false, caughtHrx = false;
    try {
        HRXEx hr(E_OUTOFMEMORY);
    } catch (const HRXBase<long, 1>& e) {
        // A handler for a base matches only the exact base type, so the template arguments here
        // have to agree with those HRXEx derives from.
        caughtBase = e.GetHr() == E_OUTOFMEMORY;
    }
    try {
        HRXEx hr;
        hr = E_UNEXPECTED;
    } catch (const HRX& e) {
        caughtHrx = e.GetHr() == E_UNEXPECTED;
    }
    EXPECT_TRUE(caughtBase);
    EXPECT_TRUE(caughtHrx);
}

TEST(HRX, ASuccessAfterAFailureClearsTrailAndText) {
    HRXEx hr;
    try {
        hr = E_FAIL;
    } catch (const HRXEx&) {
    }
    // The trail comes from the failure itself, the text is added by hand; the success that follows
    // has to clear both.
    hr.SetText(L"x");
    EXPECT_NE(hr.GetTrail(), nullptr);
    hr = S_OK;
    EXPECT_EQ(hr.GetTrail(), nullptr);
    EXPECT_EQ(hr.GetText(), nullptr);
}
