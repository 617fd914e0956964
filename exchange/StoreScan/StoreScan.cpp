// StoreScan's entry points: the store initialises the module once, hands it every item
// it wants scanned (on several threads at once, with one context) and ends it before
// unloading. Each item waits at the watchdog's restart gate, holds the module's marker
// while it runs, and is tried a second time after an HRXEx.
#include "exchange/StoreScan/StoreScan.h"

#include "exchange/StoreScan/FileFilter.h"
#include "exchange/StoreScan/SettingsCache.h"
#include "exchange/StoreScan/StoreScanLog.h"
#include "exchange/StoreScan/VSHelper.h"
#include "exchange/StoreScan/VsapiHelpers.h"

#include "Common/GetDefaultLogFileName.h"
#include "Common/HRX.h"
#include "Common/Helpers/NamedObjects.h"
#include "Common/NamedSync.h"
#include "Common/Settings/SettingsHelpers.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/kernel/Thread.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace {

// Lies below VSHelper::kAppRoot; VirusScanInit2 reads from it the version and the vendor text it
// hands back to the store.
const wchar_t kVsapiKey[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\VSAPI";

// The restart gate, waited on without a limit when the watchdog made it. Opening asks
// for no more than waiting needs, so that an account the gate admits only to wait is
// held back too. A gate that exists but cannot be opened fails the item.
class RestartGate {
public:
    // The wait happens in the constructor, so declaring a RestartGate is what holds the item back.
    // The handle stays open until the object leaves its scope.
    RestartGate() : m_event(OpenEventW(SYNCHRONIZE, TRUE, KRXNamedObjects::kRestartGate)) {
        if (m_event) {
            WaitForSingleObject(m_event, INFINITE);
            return;
        }
        // The error must be read before any other call can overwrite it. ERROR_FILE_NOT_FOUND
        // means there is no gate and the item goes on at once.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            // Assigning a failing HRESULT to an HRXEx is what throws. The code is built as a Win32
            // HRESULT: access denied, error 5, becomes 0x80070005. The destructor does not run
            // after a throw here, but m_event is null then, so no handle is left open.
            HRXEx check;
            check = HRESULT(0x80070000u | (error & 0xFFFFu));
        }
    }
    ~RestartGate() {
        if (m_event)
            CloseHandle(m_event);
    }
    RestartGate(const RestartGate&) = delete;
    RestartGate& operator=(const RestartGate&) = delete;

private:
    HANDLE m_event;
};

namespace init {

// A once_flag cannot be asked whether it has fired, so the separate atomic exists for the log line
// in CheckLoadStatus.
std::once_flag g_started;
std::atomic<bool> g_startedFlag{false};

// The first item to get here opens the log while items on other threads wait in call_once. An
// HRXEx from opening the log is swallowed, so a missing log does not fail the item and opening is
// not tried again. Another kind of exception would leave the flag unset, and the next item would
// try once more.
void CheckLoadStatus() {
    STORESCAN_LOG(3, "Inited:" << (g_startedFlag ? "true" : "false"));
    std::call_once(g_started, [] {
        try {
            stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
        } catch (const HRXEx&) {
        }
        STORESCAN_LOG(1, "*************************** Log started ***************************");
        g_startedFlag = true;
    });
}

} // namespace init

// Makes one attempt at an item: gate, marker, properties, profiles, then exactly one scenario.
// Only an HRXEx leaves by exception, which is the caller's signal to try again; other failures
// become E_FAIL here. The gate, marker and property map are locals of the try block, so they are
// released before a handler runs, and a second attempt acquires and reads them anew. Only the
// caller's attempt object carries over.
HRESULT VirusScanAndCleanImpl(VsapiContext* context, VsapiItem* item, uint32_t* status,
                              uint32_t virusTextSize, char* virusText, ItemAttempt& attempt) {
    STORESCAN_TRACE("VirusScanAndCleanImpl");
    try {
        // The gate comes before the marker, so an item held back by a restart does not count as
        // running while it waits.
        RestartGate gate;
        STORESCAN_LOG(3, "WatchDog wait event passed");
        CNamedSemaphoreLock marker(KRXNamedObjects::kStoreItemMarker);
        STORESCAN_LOG(3, "Itself lock passed");
        STORESCAN_LOG(3, "In Thread ID:" << unsigned(GetCurrentThreadId()));
        init::CheckLoadStatus();

        PropertyMap props;
        vsapihelpers::LoadProps(item, context->allocator, props);
        std::wstring recipientsProfile, senderProfile;
        VSHelper::ResolveProfiles(context, props, recipientsProfile, senderProfile);
        STORESCAN_LOG(3, "Message properties: " << PropertyMapToString(props));

        CComPtr<IConfStore> settings = context->components->cachedSettings;
        CFileFilter filter;
        CAntiDistributionCheck distribution;
        std::wstring details;
        // The order decides which scenario wins: a suspicious mailing is never checked against the
        // filter. Mass mailing is judged by the sender's profile, filtering by the recipients'.
        // Each setting is tested before its check, so a disabled feature costs only the setting
        // read. IsFilter also fills details, which the filtered scenario reports.
        if (SettingsHelpers::GetDWORDSetting(senderProfile, L"AntiDistribution\\Enabled", settings) != 0 &&
            distribution.IsSuspiciousMessage(senderProfile, props)) {
            VSHelper::ScenarioSuspiciousDistribution(context, props, senderProfile, status, virusTextSize,
                                                     virusText, attempt);
        } else if (SettingsHelpers::GetDWORDSetting(recipientsProfile, L"Filtering\\Enabled", settings) !=
                       0 &&
                   filter.IsFilter(recipientsProfile, props, details)) {
            VSHelper::ScenarioFiltered(context, props, recipientsProfile, details, item, status,
                                       virusTextSize, virusText, attempt);
        } else {
            VSHelper::ScenarioVirusesScanning(context, props, recipientsProfile, item, status, virusTextSize,
                                              virusText, attempt);
        }
        STORESCAN_LOG(3, "Out Thread ID:" << unsigned(GetCurrentThreadId()));
        return S_OK;
    } catch (const HRXEx& e) {
        STORESCAN_LOG(3, "Error in "
                             << "VirusScanAndCleanImpl"
                             << ": "
                             << "Runtime error! hrx = " << int(e.GetHr()));
        // Rethrown rather than turned into E_FAIL, because VirusScanAndClean2 retries only on an
        // HRXEx.
        throw;
    } catch (const helpers::CEngineException&) {
        STORESCAN_LOG(3, "Engine error! Message put to retry.");
        return E_FAIL;
    } catch (...) {
        STORESCAN_LOG(3, "Fatal error in VirusScanAndCleanImpl!");
        return E_FAIL;
    }
}

} // namespace

// Builds the context in memory from the store's allocator, while the objects it points to come
// from plain new; VirusScanTerm2 must take both apart the same way. The allocator pointer is kept
// in the context, so it has to stay valid until then. Version and vendor text are optional extras:
// a missing registry key does not fail the initialisation.
extern "C" STORESCAN_EXPORT VsapiHresult VirusScanInit2(void*, void*, VsapiAllocator* allocator,
                                                        uint32_t vendorSize, char* vendor, uint32_t* version,
                                                        VsapiContext** context) {
    STORESCAN_TRACE("VirusScanInit2");
    try {
        if (!allocator || !context)
            return E_POINTER;
        void* memory = allocator->vtbl->Alloc(allocator, sizeof(VsapiContext));
        if (!memory)
            return E_OUTOFMEMORY;
        // The members start as null so that the handler below can delete all of them, whichever
        // step failed; deleting a null pointer does nothing.
        VsapiContext* made = new (memory) VsapiContext{nullptr, allocator, nullptr, nullptr};
        try {
            made->addressCache = new AddressCache;
            made->components = new VsapiComponents;
            made->lock = new CRITICAL_SECTION;
            InitializeCriticalSection(made->lock);
            CComObject<CSettingsCache>* cache = nullptr;
            HRXEx hr = CComObject<CSettingsCache>::CreateInstance(&cache);
            // The cache gets the address of the holder inside components, not a copy, so
            // components must stay in place for as long as the cache is used.
            cache->Attach(&made->components->settings, VSHelper::kAppRoot);
            made->components->cachedSettings = cache;
        } catch (...) {
            delete made->components;
            delete made->addressCache;
            delete made->lock;
            allocator->vtbl->Free(allocator, memory);
            throw;
        }
        *context = made;

        HKEY key = nullptr;
        // The 32-bit registry view is asked for explicitly, so a 64-bit process reads the same key
        // as a 32-bit one.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVsapiKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) ==
            ERROR_SUCCESS) {
            if (version) {
                // When the value is missing, the caller's version keeps what it held before.
                DWORD size = sizeof(uint32_t);
                RegQueryValueExW(key, L"Version", nullptr, nullptr, reinterpret_cast<BYTE*>(version), &size);
            }
            std::wstring text;
            // One element more than the query may fill, so the last one stays zero.
            wchar_t buffer[1025] = {};
            DWORD type = 0, size = 1024 * sizeof(wchar_t);
            // Registry strings need not be terminated, so the length is bounded by the bytes
            // returned as well as by the first zero. Five characters with their terminator give a
            // bound of 6, and wcsnlen stops at 5. Other value types leave the text empty.
            if (RegQueryValueExW(key, L"Vendor", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                    ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ))
                text.assign(buffer, wcsnlen(buffer, std::min<size_t>(1024, size / sizeof(wchar_t))));
            RegCloseKey(key);
            helpers::WriteText(text, vendorSize, vendor);
        } else {
            helpers::WriteText(std::wstring(), vendorSize, vendor);
        }
        return S_OK;
    } catch (const HRXEx& e) {
        STORESCAN_LOG(3, "Error in "
                             << "VirusScanInit2"
                             << ": " << int(e.GetHr()));
        return E_FAIL;
    } catch (...) {
        STORESCAN_LOG(3, "Fatal error");
        return E_FAIL;
    }
}

// Allows an item two attempts at most. The second starts from the beginning, and an HRXEx from it
// ends in the general handler as E_FAIL.
extern "C" STORESCAN_EXPORT VsapiHresult VirusScanAndClean2(VsapiContext* context, VsapiItem* item,
                                                            uint32_t* status, uint32_t virusTextSize,
                                                            char* virusText) {
    STORESCAN_TRACE("VirusScanAndClean2");
    if (!context || !item || !status)
        return E_POINTER;
    // Declared outside the try block so that it outlives the first attempt; the second then finds
    // what was already registered.
    ItemAttempt attempt;
    try {
        return VirusScanAndCleanImpl(context, item, status, virusTextSize, virusText, attempt);
    } catch (const HRXEx& e) {
        STORESCAN_LOG(3, "Error: " << int(e.GetHr()) << " Trying one more time");
        try {
            return VirusScanAndCleanImpl(context, item, status, virusTextSize, virusText, attempt);
        } catch (const helpers::CEngineException&) {
            STORESCAN_LOG(3, "Engine error! Message put to retry.");
            return E_FAIL;
        } catch (...) {
            STORESCAN_LOG(3, "Fatal error in VirusScanAndClean2!");
            return E_FAIL;
        }
    } catch (const helpers::CEngineException&) {
        STORESCAN_LOG(3, "Engine error! Message put to retry.");
        return E_FAIL;
    } catch (...) {
        STORESCAN_LOG(3, "Fatal error in VirusScanAndClean2!");
        return E_FAIL;
    }
}

// Undoes VirusScanInit2. No scan may still be using the context, since its components, address
// cache and lock are freed here without waiting for anyone.
extern "C" STORESCAN_EXPORT void VirusScanTerm2(VsapiContext* context) {
    STORESCAN_TRACE("VirusScanTerm2");
    try {
        if (!context)
            return;
        delete context->components;
        delete context->addressCache;
        if (context->lock) {
            DeleteCriticalSection(context->lock);
            delete context->lock;
        }
        // Copied out first, because the destructor ends the life of the object that holds the
        // pointer. The context was made by placement new, so it is destroyed by hand and its
        // memory goes back to the allocator that supplied it.
        VsapiAllocator* allocator = context->allocator;
        context->~VsapiContext();
        allocator->vtbl->Free(allocator, context);
    } catch (...) {
        STORESCAN_LOG(3, "Fatal error");
    }
}
