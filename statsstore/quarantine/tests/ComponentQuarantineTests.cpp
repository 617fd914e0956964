// The quarantine through the statistics store component in an installed machine:
// the module registered by the installation, its database laid out from the
// schema, the database path read through the real settings component.
#include "statsstore/StatsStore.h"

#include "mailhost/registration/QuarantineWorker.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

const wchar_t kDefault[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";

// The host path of the folder that the installed machine sees on drive C, so that the tests can
// look at the files without going through the store.
std::string DatabaseFolder() {
    return platform::MachineRoot() + "/drive_c/Kyrix/Database";
}

// Counts every entry of BadObjects, whatever its name, so a leftover file of another kind would
// show too. The folder may not exist before the first store, and directory_iterator would throw on
// it, hence the check.
size_t BodyFileCount() {
    std::string folder = DatabaseFolder() + "/BadObjects";
    if (!std::filesystem::exists(folder))
        return 0;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}

// Destroys an array, with the nested arrays and strings in its variants, when the scope ends. The
// deleter is a function pointer and has to be passed at construction.
typedef std::unique_ptr<SAFEARRAY, decltype(&SafeArrayDestroy)> ArrayOwner;

// SafeArrayGetElement copies the element, nested arrays included, so the result is owned by the
// caller and stays valid after the array is destroyed.
CComVariant At(SAFEARRAY* array, LONG i) {
    CComVariant v;
    EXPECT_EQ(S_OK, SafeArrayGetElement(array, &i, &v));
    return v;
}

// The starting bounds 0 and -1 give a count of 0 when the bounds cannot be read, and an empty
// array also reports an upper bound one below the lower, so loops over either do nothing.
LONG Count(SAFEARRAY* array) {
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    return upper - lower + 1;
}

// A wrong type is recorded as a failure but yields an empty text, so the walk through the page
// goes on.
std::wstring Text(const VARIANT& v) {
    EXPECT_EQ(VT_BSTR, v.vt);
    return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
}

// id -> "section|name|value" lines of a page.
std::map<std::wstring, std::vector<std::wstring>> Page(IStatsStore* store, LONG position, LONG count,
                                                       LONG* next) {
    SAFEARRAY* rows = nullptr;
    EXPECT_EQ(S_OK, store->GetQuarantineItems(CComBSTR(kDefault), position, count, &rows, next));
    std::map<std::wstring, std::vector<std::wstring>> page;
    if (!rows)
        return page;
    ArrayOwner owner(rows, &SafeArrayDestroy);
    for (LONG i = 0; i < Count(rows); ++i) {
        CComVariant item = At(rows, i);
        // A row is the pair (id, sections), a section the pair (name, entries), an entry the pair
        // (name, value). Indexing by id creates the page entry even when a description is empty,
        // so page.size() counts the items.
        std::vector<std::wstring>& lines = page[Text(At(item.parray, 0))];
        CComVariant sections = At(item.parray, 1);
        for (LONG s = 0; s < Count(sections.parray); ++s) {
            CComVariant section = At(sections.parray, s);
            std::wstring name = Text(At(section.parray, 0));
            CComVariant entries = At(section.parray, 1);
            for (LONG e = 0; e < Count(entries.parray); ++e) {
                CComVariant entry = At(entries.parray, e);
                lines.push_back(name + L"|" + Text(At(entry.parray, 0)) + L"|" + Text(At(entry.parray, 1)));
            }
        }
    }
    return page;
}

// SafeArrayPutElement stores a copy, so each id variant can be released at the end of its turn.
// The caller owns the array; an empty list gives a valid array with no elements.
SAFEARRAY* Ids(const std::vector<std::wstring>& ids) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(ids.size()));
    for (LONG i = 0; i < LONG(ids.size()); ++i) {
        CComVariant id(ids[i].c_str());
        SafeArrayPutElement(array, &i, &id);
    }
    return array;
}

class StatsStoreQuarantineComponent : public ::testing::Test {
protected:
    void SetUp() override {
        std::string output;
        // Installing comes first because it registers the class that CoCreateInstance looks up. A
        // failed assertion here makes gtest skip the test body, while TearDown still runs.
        ASSERT_TRUE(testsupport::InstallMachine(&output)) << output;
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StatsStoreObj, nullptr, CLSCTX_INPROC_SERVER, IID_IStatsStore,
                                         reinterpret_cast<void**>(&store.p)));
    }
    void TearDown() override {
        // The store has to go before CoUninitialize; left to the member's destructor, it would be
        // released after COM has been shut down.
        store.Release();
        CoUninitialize();
    }

    // StoreToQuarantine by name through the dispatch part, as the registration calls it.
    HRESULT StoreByName(const std::wstring& fileName, const std::string& body,
                        const std::wstring& description) {
        CComPtr<IDispatch> dispatch;
        HRESULT hr = store->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p));
        if (FAILED(hr))
            return hr;
        wchar_t method[] = L"StoreToQuarantine";
        LPOLESTR names[] = {method};
        DISPID id = 0;
        hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (FAILED(hr))
            return hr;
        // DISPPARAMS lists arguments last to first: the profile is args[3], the file name args[2],
        // the body args[1] and the description args[0].
        CComVariant args[4]; // reverse order
        args[3] = kDefault;
        args[2] = fileName.c_str();
        // The body travels as raw bytes in a BSTR with a byte length. Assigning a character
        // pointer would stop at the first null, which one of the bodies contains. Setting vt hands
        // the string to the variant, whose destructor frees it.
        args[1].vt = VT_BSTR;
        args[1].bstrVal = SysAllocStringByteLen(body.data(), UINT(body.size()));
        args[0] = description.c_str();
        DISPPARAMS params = {args, nullptr, 4, 0};
        CComVariant result;
        return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    }

    // Reads the length in bytes, so nulls and odd sizes survive. A null body and an empty one both
    // return an empty string.
    std::string Item(const wchar_t* id, HRESULT expected = S_OK) {
        BSTR body = nullptr;
        EXPECT_EQ(expected, store->GetQuarantineItem(CComBSTR(kDefault), CComBSTR(id), &body));
        std::string bytes =
            body ? std::string(reinterpret_cast<const char*>(body), SysStringByteLen(body)) : "";
        SysFreeString(body);
        return bytes;
    }

    CComPtr<IStatsStore> store;
};

} // namespace

// Takes three items through their whole life on a fresh database: stored by name, paged, read
// back, deleted one by one and purged. Each step relies on the ids 1 to 3 and on the number of
// files the step before left.
TEST_F(StatsStoreQuarantineComponent, ItemsStoredByTheRegistrationListReadDeleteAndPurge) {
    PropertyMap infected, message, viruses, when;
    infected[L"FileName"] = L"invoice.pdf.exe";
    message[L"PR_SUBJECT"] = L"Your invoice";
    viruses[L"invoice.pdf.exe"] = L"EICAR-Test-File";
    when[L"DateTime"] = CComVariant(41312.5);
    std::wstring description = MakeQuarantineDescription(infected, message, viruses, when);
    // The length 14 covers the literal's 13 characters and its closing null, so the first body has
    // a null both inside and at its end. The last body is empty, and still gets a file of its own.
    const std::string bodies[] = {std::string("X5O!P%@AP\0\xFF\r\n", 14), std::string(5000, '\x7F'), ""};
    for (const std::string& body : bodies)
        ASSERT_EQ(S_OK, StoreByName(L"invoice.pdf.exe", body, description));
    EXPECT_EQ(3u, BodyFileCount());

    LONG next = 0;
    // Paging goes on from the returned position: 0 gives two items and 2, then 2 gives the last
    // item and 3, and asking at 3 gives an empty page and -1 for the end.
    auto page = Page(store, 0, 2, &next);
    EXPECT_EQ(2, next);
    ASSERT_EQ(2u, page.size());
    const std::vector<std::wstring>& lines = page[L"1"];
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), L"Infected|FileName|invoice.pdf.exe"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), L"Viruses|invoice.pdf.exe|EICAR-Test-File"));
    // None of the four maps passed in has a MessageSubject; its value is the message's PR_SUBJECT.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), L"Macroses|MessageSubject|Your invoice"));
    EXPECT_EQ(1u, Page(store, 2, 2, &next).size());
    EXPECT_EQ(3, next);
    EXPECT_TRUE(Page(store, 3, 2, &next).empty());
    EXPECT_EQ(-1, next);

    EXPECT_EQ(bodies[0], Item(L"1"));
    EXPECT_EQ(bodies[1], Item(L"2"));
    EXPECT_EQ(bodies[2], Item(L"3"));

    // No row has the id 42. The call succeeds all the same and removes just item 1 with its file.
    ArrayOwner ids(Ids({L"1", L"42"}), &SafeArrayDestroy);
    EXPECT_EQ(S_OK, store->DeleteQuarantineItems(CComBSTR(kDefault), ids.get()));
    EXPECT_EQ(2u, BodyFileCount());
    EXPECT_EQ(2u, Page(store, 0, 10, &next).size());

    // Nothing to rescan: no engine is asked.
    ArrayOwner none(Ids({}), &SafeArrayDestroy);
    EXPECT_EQ(S_OK, store->ScaningQuarantineItems(CComBSTR(kDefault), none.get()));

    // Items stored moments ago are within 30 days and stay; an age of 0 takes even these, together
    // with their body files.
    EXPECT_EQ(S_OK, store->PurgeQuarantineItems(CComBSTR(kDefault), 30));
    EXPECT_EQ(2u, Page(store, 0, 10, &next).size());
    EXPECT_EQ(S_OK, store->PurgeQuarantineItems(CComBSTR(kDefault), 0));
    EXPECT_TRUE(Page(store, 0, 10, &next).empty());
    EXPECT_EQ(0u, BodyFileCount());
}
