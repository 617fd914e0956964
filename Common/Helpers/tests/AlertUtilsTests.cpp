// Error alerts: the event text, the error-text order and the failure roads, with a
// test double in place of the event-log alerter.
#include "Common/Helpers/AlertUtils.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Recorded {
    LONG type, category, id;
    std::vector<std::wstring> strings;
};

class FakeAlerter : public IKRXELAlerter {
public:
    // These are static so that tests can set and read them without the instance; they outlive each
    // test and must be reset between tests.
    static inline std::vector<Recorded> calls;
    static inline HRESULT result = S_OK;
    static inline LONG refs = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++refs; }
    // Only counts and never deletes, because the one instance is a global. The count is there for
    // TearDown to check.
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Alert(_elType type, LONG category, LONG id, SAFEARRAY* strings) override {
        Recorded r{type, category, id, {}};
        // These starting bounds describe an empty range, so if reading the bounds fails the loop
        // does not run.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(strings, 1, &lo);
        SafeArrayGetUBound(strings, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
            BSTR s = nullptr;
            // SafeArrayGetElement hands out a copy of the string, which has to be freed here.
            SafeArrayGetElement(strings, &i, &s);
            r.strings.push_back(s ? std::wstring(s, SysStringLen(s)) : L"");
            SysFreeString(s);
        }
        // The call is recorded before result is returned, so an alert that reports failure is
        // still counted; FailuresAreSwallowed depends on that.
        calls.push_back(r);
        return result;
    }
};

FakeAlerter g_alerter;

// Adds a reference on the caller's behalf, which the code under test has to release.
void FakeLookup(const std::wstring& id, IKRXELAlerter** out) {
    EXPECT_EQ(id, L"{E56DD349-9E4F-4974-A735-09174EF67803}");
    g_alerter.AddRef();
    *out = &g_alerter;
}
void FailingLookup(const std::wstring&, IKRXELAlerter**) {
    HRXEx fail(CO_E_SERVER_EXEC_FAILURE);
}

// Returns the exception that constructing HRXEx from a failure code throws, with its own text set
// if one is given. If nothing is thrown, the result is a default HRXEx.
HRXEx Failure(HRESULT hr, const wchar_t* text = nullptr) {
    try {
        HRXEx check(hr);
    } catch (HRXEx& e) {
        if (text)
            e.SetText(text);
        return e;
    }
    return HRXEx();
}

class AlertUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeAlerter::calls.clear();
        FakeAlerter::result = S_OK;
        // Clears this thread's error object; a leftover description would win over the texts these
        // tests expect.
        SetErrorInfo(0, nullptr);
        AlertUtils::SetAlerterLookup(FakeLookup);
    }
    void TearDown() override {
        AlertUtils::SetAlerterLookup(nullptr);
        // Fails the test if the code under test kept or over-released a reference to the alerter.
        EXPECT_EQ(FakeAlerter::refs, 0);
    }
};

TEST_F(AlertUtilsTest, EventCarriesContextOperationCodeAndText) {
    // The first case expects the system text to lose its line feed but keep the carriage return.
    // The last uses a code without a system text, so nothing follows the dash.
    struct Case {
        const char* what;
        HRESULT hr;
        const wchar_t* ownText;
        std::wstring expected;
    } cases[] = {
        {"system text without its line feed", E_ACCESSDENIED, nullptr,
         L"Disk quarantine\r\nStore: 0x80070005 - Access is denied.\r"},
        {"own text first", E_FAIL, L"the disk is full",
         L"Disk quarantine\r\nStore: 0x80004005 - the disk is full"},
        {"no text anywhere", (HRESULT)0x8004F123, nullptr, L"Disk quarantine\r\nStore: 0x8004F123 - "},
    };
    for (const auto& c : cases) {
        // The list is static and shared by all cases, so it is emptied to make the count of 1 hold
        // for each.
        FakeAlerter::calls.clear();
        AlertUtils::AlertError(L"Disk quarantine", L"Store", Failure(c.hr, c.ownText));
        ASSERT_EQ(FakeAlerter::calls.size(), 1u) << c.what;
        const auto& call = FakeAlerter::calls[0];
        EXPECT_EQ(call.type, elError);
        EXPECT_EQ(call.category, 2);
        EXPECT_EQ(call.id, 1002);
        ASSERT_EQ(call.strings.size(), 1u);
        EXPECT_EQ(call.strings[0], c.expected) << c.what;
    }
}

TEST_F(AlertUtilsTest, ErrorObjectDescriptionIsCutAtTheAsterisk) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(L"Quarantine folder missing*internal detail"));
    IErrorInfo* info = nullptr;
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    // SetErrorInfo takes its own reference, so both local ones can be released before the alert is
    // raised.
    SetErrorInfo(0, info);
    info->Release();
    create->Release();
    // The exception carries a text as well, which shows that the error object's description takes
    // precedence over it.
    AlertUtils::AlertError(L"ctx", L"op", Failure(E_FAIL, L"ignored own text"));
    ASSERT_EQ(FakeAlerter::calls.size(), 1u);
    EXPECT_EQ(FakeAlerter::calls[0].strings[0], L"ctx\r\nop: 0x80004005 - Quarantine folder missing");
}

// Covers three ways to fail: the alerter returns an error, the lookup throws, and no lookup is
// set. Only the first reaches the fake, so the count is still 1 at the end.
TEST_F(AlertUtilsTest, FailuresAreSwallowed) {
    FakeAlerter::result = E_UNEXPECTED;
    EXPECT_NO_THROW(AlertUtils::AlertError(L"c", L"o", Failure(E_FAIL)));
    EXPECT_EQ(FakeAlerter::calls.size(), 1u);
    AlertUtils::SetAlerterLookup(FailingLookup);
    EXPECT_NO_THROW(AlertUtils::AlertError(L"c", L"o", Failure(E_FAIL)));
    AlertUtils::SetAlerterLookup(nullptr);
    EXPECT_NO_THROW(AlertUtils::AlertError(L"c", L"o", Failure(E_FAIL)));
    EXPECT_EQ(FakeAlerter::calls.size(), 1u);
}

// Runs without the fixture, so it installs and removes the lookup itself.
TEST(AlertUtilsText, CutKeepsLengthAndLongTextsAreBounded) {
    BSTR text = SysAllocString(L"abc*def");
    AlertUtils::CutAtAsterisk(text);
    // The cut puts a terminator in place of the asterisk without reallocating: the BSTR still
    // reports 7 characters, while reading up to the terminator gives "abc".
    EXPECT_EQ(SysStringLen(text), 7u);
    EXPECT_STREQ(text, L"abc");
    SysFreeString(text);
    // For a code without a text the result has length 0; SysStringLen and SysFreeString both
    // accept a null BSTR as well.
    BSTR none = AlertUtils::FormatErrorMessage(0x8004F123, true, nullptr);
    EXPECT_EQ(SysStringLen(none), 0u);
    SysFreeString(none);

    AlertUtils::SetAlerterLookup(FakeLookup);
    FakeAlerter::calls.clear();
    AlertUtils::AlertError(std::wstring(2000, L'x'), L"op", Failure(E_FAIL, L"t"));
    ASSERT_EQ(FakeAlerter::calls.size(), 1u);
    // The context alone is 2000 characters, so the whole event text is cut to its limit of 1023.
    EXPECT_EQ(FakeAlerter::calls[0].strings[0].size(), 1023u);
    AlertUtils::SetAlerterLookup(nullptr);
}

} // namespace
