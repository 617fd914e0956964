// In-process stand-ins for what the store module meets: the main service's four
// components (settings over a table, a scripted engine proxy, a recording
// registrator, a directory over a table), handed out by a component host of this
// process, and the store's item and allocator objects.
#pragma once

#include "exchange/StoreScan/Vsapi.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ServiceUtils.h"
#include "Common/Settings/SettingsHelpers.h"
#include "directorylink/DirectoryLink.h"
#include "mailhost/KRXExchService.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "settings/ConfStore/ConfStore.h"

#include "platform/com/Atl.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace storetest {

// A component whose liveness probe can be made to fail, as a proxy into a process that
// went away does.
template <class Base> class Probed : public Base {
public:
    // Only a query for IID_NULL, the liveness probe, fails on a dead component; other queries and
    // plain method calls still work. That lets a test show a holder rebinding while an older
    // reference stays usable.
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {
        if (IsEqualIID(iid, IID_NULL) && this->dead)
            return RPC_E_DISCONNECTED;
        return Base::_InternalQueryInterface(iid, ppv);
    }
};

// The array of a map, handed over to the caller.
inline SAFEARRAY* Take(const PropertyMap& map) {
    // Detach moves the array out of the wrapper, whose destructor would otherwise destroy it on
    // return. The caller gets ownership, and null when the map produced no array.
    CVariantArray array;
    ServiceUtils::Map2SafeArray(map, array);
    if (!array.GetArray())
        return nullptr;
    VARIANT taken;
    VariantInit(&taken);
    array.Detach(&taken);
    return taken.parray;
}
inline SAFEARRAY* Take(const VirusMap& map) {
    CVariantArray array;
    ServiceUtils::MultiMap2SafeArray(map, array);
    if (!array.GetArray())
        return nullptr;
    VARIANT taken;
    VariantInit(&taken);
    array.Detach(&taken);
    return taken.parray;
}

class Component : public CComObjectRootEx<CComMultiThreadModel> {
public:
    std::atomic<bool> dead{false};
};

// ---- settings: "profile key|Sub\Value" -> value

class SettingsDouble : public Component, public IDispatchImpl<IConfStore> {
public:
    BEGIN_COM_MAP(SettingsDouble)
    COM_INTERFACE_ENTRY(IConfStore)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::map<std::wstring, CComVariant> values;
    // address -> (profile, priority)
    std::map<std::wstring, std::pair<std::wstring, ULONG>> profiles;
    // Counts calls to GetSetting, LoadSettings and ResolveEmailToProfile, failed lookups included,
    // so a test can tell whether an answer came from a cache or from here.
    std::atomic<long> reads{0};

    // Takes the lock because the module may be reading from other threads. Changing the table
    // sends no notification; a test that wants a cache to notice has to touch the registry as
    // well.
    void Set(const std::wstring& profile, const std::wstring& name, const CComVariant& value) {
        std::lock_guard<std::mutex> g(lock);
        values[profile + L"|" + name] = value;
    }
    void Unset(const std::wstring& profile, const std::wstring& name) {
        std::lock_guard<std::mutex> g(lock);
        values.erase(profile + L"|" + name);
    }

    // A null profile or name is looked up as empty text. An unknown key fails with E_INVALIDARG
    // and leaves out alone; a known one is copied with VariantCopy, which clears the destination
    // first, so the caller has to pass an initialised VARIANT.
    HRESULT STDMETHODCALLTYPE GetSetting(BSTR profile, BSTR name, VARIANT* out) override {
        ++reads;
        std::lock_guard<std::mutex> g(lock);
        auto it = values.find(std::wstring(profile ? profile : L"") + L"|" + (name ? name : L""));
        if (it == values.end())
            return E_INVALIDARG;
        return VariantCopy(out, &it->second);
    }
    HRESULT STDMETHODCALLTYPE SetSetting(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumValues(BSTR, BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    // Returns one level of subkeys as an array of pairs, each holding a subkey name and the array
    // form of its values. With base "Filtering\Rules", the entry "Filtering\Rules\1\Type" leaves
    // "1\Type" and becomes value "Type" of subkey "1".
    HRESULT STDMETHODCALLTYPE LoadSettings(BSTR profile, BSTR base, SAFEARRAY** out) override {
        ++reads;
        std::lock_guard<std::mutex> g(lock);
        const std::wstring prefix =
            std::wstring(profile ? profile : L"") + L"|" + (base ? base : L"") + L"\\";
        std::map<std::wstring, PropertyMap> subkeys;
        for (const auto& e : values) {
            if (e.first.compare(0, prefix.size(), prefix) != 0)
                continue;
            std::wstring rest = e.first.substr(prefix.size());
            size_t at = rest.find(L'\\');
            // An entry with no further backslash is a value of base itself and belongs to no
            // subkey.
            if (at == std::wstring::npos)
                continue;
            subkeys[rest.substr(0, at)].emplace(rest.substr(at + 1), e.second);
        }
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(subkeys.size()));
        LONG i = 0;
        for (const auto& s : subkeys) {
            SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
            CComVariant name(s.first.c_str());
            LONG k = 0;
            SafeArrayPutElement(pair, &k, &name);
            CVariantArray inner;
            ServiceUtils::Map2SafeArray(s.second, inner);
            k = 1;
            SafeArrayPutElement(pair, &k, &inner);
            VARIANT element;
            element.vt = VT_ARRAY | VT_VARIANT;
            element.parray = pair;
            SafeArrayPutElement(array, &i, &element);
            // The outer array holds a copy made by SafeArrayPutElement, so the local pair has to
            // be freed here.
            SafeArrayDestroy(pair);
            ++i;
        }
        *out = array;
        return S_OK;
    }
    // An address without an entry resolves to "Default" with priority 0 and still returns S_OK, so
    // a test only lists the addresses that have another profile.
    HRESULT STDMETHODCALLTYPE ResolveEmailToProfile(BSTR, BSTR email, BSTR* profile,
                                                    ULONG* priority) override {
        ++reads;
        std::lock_guard<std::mutex> g(lock);
        auto it = profiles.find(email ? email : L"");
        *profile = SysAllocString(it == profiles.end() ? L"Default" : it->second.first.c_str());
        *priority = it == profiles.end() ? 0 : it->second.second;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DeleteSettings(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProtectedText(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProtectedText(BSTR, BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadInternalCache() override { return S_OK; }
};

// ---- engine

struct EngineAnswer {
    // The defaults describe a clean answer. A failing hr makes the scan return that code, and the
    // remaining fields are not used.
    HRESULT hr = S_OK;
    LONG type = 4; // rtClean
    bool cured = false;
    std::string curedBytes;
    // entry name -> InfectionName
    std::vector<std::pair<std::wstring, std::wstring>> viruses;
};

class EngineDouble : public Component, public IDispatchImpl<IKRXScanEngineProxy> {
public:
    BEGIN_COM_MAP(EngineDouble)
    COM_INTERFACE_ENTRY(IKRXScanEngineProxy)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    // Runs while lock is held, so scans are answered one at a time, and the callback must not take
    // lock itself since std::mutex is not recursive. Left empty, the default EngineAnswer is used
    // and the item counts as clean.
    std::function<EngineAnswer(const std::string& data, const std::wstring& name)> answer;
    std::vector<std::pair<std::string, std::wstring>> scans;

    HRESULT STDMETHODCALLTYPE ScanBufferForViruses(BSTR data, BSTR name, SAFEARRAY*, BSTR* cured,
                                                   RegistrationType* type, SAFEARRAY** viruses,
                                                   BSTR* text) override {
        // Taken by byte length and not as text, so content with zero bytes or an odd length
        // arrives whole.
        std::string bytes(reinterpret_cast<const char*>(data), data ? SysStringByteLen(data) : 0);
        std::wstring file = name ? name : L"";
        EngineAnswer a;
        {
            std::lock_guard<std::mutex> g(lock);
            // Recorded before the answer is known, so scans that fail are counted too; the engine
            // failure test depends on that.
            scans.emplace_back(bytes, file);
            if (answer)
                a = answer(bytes, file);
        }
        if (FAILED(a.hr))
            return a.hr;
        *type = RegistrationType(a.type);
        // cured stays as the caller set it when nothing was cured, so the caller has to start it
        // at null. An empty curedBytes with the flag set gives an empty string instead.
        if (a.cured)
            *cured = SysAllocStringByteLen(a.curedBytes.data(), UINT(a.curedBytes.size()));
        VirusMap list;
        for (const auto& v : a.viruses) {
            PropertyMap entry;
            entry.emplace(L"InfectionName", CComVariant(v.second.c_str()));
            entry.emplace(L"InfectionType", CComVariant(LONG(2)));
            list.emplace(v.first, entry);
        }
        *viruses = Take(list);
        *text = SysAllocString(L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ScanStreamForViruses(IStream*, BSTR, BSTR, RegistrationType*, SAFEARRAY**,
                                                   BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanBufferForSpam(BSTR, SAFEARRAY*, RegistrationType*, LONG*, BSTR*,
                                                LONG) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ScanStreamForSpam(IStream*, BSTR, BSTR, LONG, RegistrationType*, LONG*,
                                                BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVersionString(BSTR*, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReloadBases(BSTR) override { return E_NOTIMPL; }
};

// ---- registrator

struct Registration {
    LONG type = 0;
    VirusMap viruses;
    // Keeps a null infected array apart from one that is merely empty, which the map below cannot
    // show.
    bool haveInfected = false;
    PropertyMap infected;
    PropertyMap props;
};

class RegistratorDouble : public Component, public IDispatchImpl<IInfectionRegistrator> {
public:
    BEGIN_COM_MAP(RegistratorDouble)
    COM_INTERFACE_ENTRY(IInfectionRegistrator)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::vector<Registration> calls;
    // Handed back by each successful call until a test changes it.
    PropertyMap updated;
    // Calls answered with failure before the registrator works again.
    int failures = 0;
    HRESULT failure = E_FAIL;

    HRESULT STDMETHODCALLTYPE RegisterInfection(RegistrationType type, SAFEARRAY* viruses,
                                                SAFEARRAY* infected, SAFEARRAY* props,
                                                SAFEARRAY** out) override {
        std::lock_guard<std::mutex> g(lock);
        // A failed call is not added to calls, so calls.size() counts successful registrations
        // only.
        if (failures > 0) {
            --failures;
            return failure;
        }
        Registration r;
        r.type = type;
        ServiceUtils::SafeArray2MultiMap(viruses, r.viruses);
        r.haveInfected = infected != nullptr;
        ServiceUtils::SafeArrayPtr2Map(infected, r.infected);
        ServiceUtils::SafeArrayPtr2Map(props, r.props);
        calls.push_back(r);
        *out = Take(updated);
        return S_OK;
    }
};

// ---- directory: legacy DN -> mail, display name -> mail

class DirectoryDouble : public Component, public IDispatchImpl<IDirectoryLink> {
public:
    BEGIN_COM_MAP(DirectoryDouble)
    COM_INTERFACE_ENTRY(IDirectoryLink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    std::mutex lock;
    std::map<std::wstring, std::wstring> byLedn, byName;
    // Names in the order asked and exactly as received, spaces included, so tests can check both
    // the number of lookups and their order.
    std::vector<std::wstring> lednCalls, nameCalls;

    // An unknown DN gives S_FALSE with a null mail, while SimpleResolveObject below answers an
    // unknown name with S_OK and null, so a success code alone does not mean that an address came
    // back.
    HRESULT STDMETHODCALLTYPE GetEmailByLEDN(BSTR ledn, BSTR* mail) override {
        std::lock_guard<std::mutex> g(lock);
        lednCalls.push_back(ledn ? ledn : L"");
        auto it = byLedn.find(ledn ? ledn : L"");
        *mail = it == byLedn.end() ? nullptr : SysAllocString(it->second.c_str());
        return it == byLedn.end() ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE SimpleResolveObject(BSTR name, BSTR, BSTR* out) override {
        std::lock_guard<std::mutex> g(lock);
        nameCalls.push_back(name ? name : L"");
        auto it = byName.find(name ? name : L"");
        *out = it == byName.end() ? nullptr : SysAllocString(it->second.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTokenGroupsByEmail(BSTR, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSIDByGUID(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectGUID(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAttrByGUID(BSTR, BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupMembers(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsObjectInGroup(BSTR, BSTR, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetExchangeStoreNames(SAFEARRAY*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetHomeServer(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupList(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGCServerName(BSTR*) override { return E_NOTIMPL; }
};

// ---- the store's objects

struct TestAllocator : VsapiAllocator {
    // Blocks and property arrays handed out and not yet returned. The fixture expects both to be 0
    // after VirusScanTerm2.
    std::atomic<long> blocks{0}, props{0};
    TestAllocator() {
        // Lambdas without captures convert to plain function pointers, so one static table serves
        // all allocators and the counting entries find their counters through self.
        static const VsapiAllocatorVtbl table = {
            [](VsapiAllocator* self, uint32_t size) -> void* {
                ++static_cast<TestAllocator*>(self)->blocks;
                return std::malloc(size);
            },
            [](VsapiAllocator*, void*, uint32_t) -> void* { return nullptr; },
            [](VsapiAllocator* self, void* block) {
                --static_cast<TestAllocator*>(self)->blocks;
                std::free(block);
            },
            [](VsapiAllocator* self, uint32_t, VsapiPropValue* values) {
                // The matching increment is in TestItem's GetProps entry, which creates the array
                // with new[].
                --static_cast<TestAllocator*>(self)->props;
                delete[] values;
            }};
        vtbl = &table;
    }
};

// One store item: properties by tag (absent tags answer as not found), its content,
// failing codes per entry, and what the module wrote.
struct TestItem : VsapiItem {
    // type is the low half of the tag that is returned, which need not match the type asked for;
    // it also selects which of the three values is used.
    struct Prop {
        uint32_t type;
        std::wstring wide;
        std::string narrow;
        int32_t number = 0;
    };
    std::map<uint32_t, Prop> props;
    std::string content;
    std::map<std::string, std::vector<int32_t>> failures; // entry -> codes of its next calls
    // GetProps counts its array here, so this has to be set before the item is scanned.
    TestAllocator* allocator = nullptr;

    std::vector<uint32_t> readSizes;
    // Tells content that was emptied from content that was never touched, since written is empty
    // in both cases.
    bool reset = false;
    std::string written;
    int writes = 0;
    bool nameSet = false;
    std::wstring name;

    void Text(uint32_t tag, const std::wstring& text) { props[tag] = Prop{0x001F, text, {}, 0}; }
    void Number(uint32_t tag, int32_t n) { props[tag] = Prop{0x0003, {}, {}, n}; }
    void Error(uint32_t tag, int32_t code) { props[tag] = Prop{0x000A, {}, {}, code}; }

    // Takes one code off the front of the entry's list per call; 0 means the entry goes on as
    // normal. {5, 5} therefore fails two calls and lets the third succeed.
    int32_t Next(const char* entry) {
        auto it = failures.find(entry);
        if (it == failures.end() || it->second.empty())
            return 0;
        int32_t code = it->second.front();
        it->second.erase(it->second.begin());
        return code;
    }
    // Valid because the table with these entries is installed only by TestItem's constructor, so p
    // points at a TestItem.
    static TestItem* Self(VsapiItem* p) { return static_cast<TestItem*>(p); }

    TestItem() {
        // Static, so the pointer in vtbl stays good when an item is copied or returned by value.
        // The entries take the item from p and hold no pointer to it themselves.
        static const VsapiItemVtbl table = {
            [](VsapiItem* p, uint64_t offset, void* buffer, uint32_t size, uint32_t* read) -> int32_t {
                TestItem* t = Self(p);
                t->readSizes.push_back(size);
                if (int32_t c = t->Next("ReadContent"))
                    return c;
                // An offset at or past the end gives 0 bytes, which ends the reader's loop: 5
                // bytes of content are served as 5, then 0.
                uint64_t n =
                    offset >= t->content.size() ? 0 : std::min<uint64_t>(size, t->content.size() - offset);
                std::memcpy(buffer, t->content.data() + offset, size_t(n));
                *read = uint32_t(n);
                return 0;
            },
            [](VsapiItem* p, uint64_t offset, const void* buffer, uint32_t size,
               uint32_t* written) -> int32_t {
                TestItem* t = Self(p);
                if (int32_t c = t->Next("WriteContent"))
                    return c;
                ++t->writes;
                if (t->written.size() < offset + size)
                    t->written.resize(size_t(offset + size));
                std::memcpy(&t->written[size_t(offset)], buffer, size);
                *written = size;
                return 0;
            },
            [](VsapiItem* p) -> int32_t {
                TestItem* t = Self(p);
                if (int32_t c = t->Next("ResetContent"))
                    return c;
                t->reset = true;
                t->written.clear();
                return 0;
            },
            [](VsapiItem* p, uint32_t count, const uint32_t* tags, VsapiPropValue** values) -> int32_t {
                TestItem* t = Self(p);
                if (int32_t c = t->Next("GetProps"))
                    return c;
                auto* out = new VsapiPropValue[count];
                for (uint32_t i = 0; i < count; ++i) {
                    out[i] = VsapiPropValue{};
                    auto it = t->props.find(tags[i]);
                    if (it == t->props.end()) {
                        // Keeps the property half of the tag and swaps the type for 0x000A, so
                        // 0x0037001F becomes 0x0037000A.
                        out[i].ulPropTag = (tags[i] & 0xFFFF0000u) | 0x000A;
                        out[i].Value.err = VsapiErrNotFound;
                        continue;
                    }
                    Prop& prop = it->second;
                    // The stored type wins over the requested one, so Text on an integer tag such
                    // as 0x00090003 comes back as 0x0009001F.
                    out[i].ulPropTag = (tags[i] & 0xFFFF0000u) | prop.type;
                    // The text pointers lead into the item's own strings, so freeing the array
                    // frees no text, and props must not change while the module reads.
                    if (prop.type == 0x001F)
                        out[i].Value.lpszW = prop.wide.data();
                    else if (prop.type == 0x001E)
                        out[i].Value.lpszA = prop.narrow.data();
                    else
                        out[i].Value.l = prop.number;
                }
                ++t->allocator->props;
                *values = out;
                return 0;
            },
            [](VsapiItem* p, const VsapiPropValue* value) -> int32_t {
                TestItem* t = Self(p);
                if (int32_t c = t->Next("SetProp"))
                    return c;
                t->nameSet = value->ulPropTag == 0x3707001F;
                t->name = value->Value.lpszW ? value->Value.lpszW : L"";
                return 0;
            }};
        vtbl = &table;
    }
};

} // namespace storetest
