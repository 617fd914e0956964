// The module's context for one VirusScanInit2: the holders of the main service's
// components, the store's allocator, and the store address -> SMTP address cache with
// the lock that guards it (held for the cache only, never over a directory call). Its memory comes from
// the store's allocator and goes back to it in VirusScanTerm2.
#pragma once

#include "exchange/StoreScan/Vsapi.h"

#include "Common/Helpers/ComponentIds.h"
#include "Common/Settings/CComponentHolder.h"
#include "directorylink/DirectoryLink.h"
#include "mailhost/KRXExchService.h"
#include "scanbridge/ScanBridge/ScanBridge.h"
#include "settings/ConfStore/ConfStore.h"

#include "platform/kernel/Sync.h"

#include <map>
#include <string>

// In construction order; released in the reverse order.
struct VsapiComponents {
    CComponentHolder<IKRXScanEngineProxy> engine{CID_SCAN_ENGINE_PROXY};
    CComponentHolder<IInfectionRegistrator> registrator{CID_INFECTION_REGISTRATOR};
    CComponentHolder<IConfStore> settings{CID_SETTINGS};
    // Kept like the others, so that a profile resolution costs no activation.
    CComponentHolder<IDirectoryLink> directory{CID_DIRECTORY_LINK};
    // The setting reads of the road, kept between items (SettingsCache.h); over
    // settings, released first.
    CComPtr<IConfStore> cachedSettings;
};

typedef std::map<std::wstring, std::wstring> AddressCache;

struct VsapiContext {
    VsapiComponents* components;
    VsapiAllocator* allocator;
    AddressCache* addressCache;
    CRITICAL_SECTION* lock;
};
