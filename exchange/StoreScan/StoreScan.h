// The module's three exports, as the store resolves them by name (Vsapi.h holds the
// store's side of the interface).
#pragma once

#include "exchange/StoreScan/Vsapi.h"

#define STORESCAN_EXPORT __attribute__((visibility("default")))

extern "C" {
STORESCAN_EXPORT VsapiHresult VirusScanInit2(void* reserved1, void* reserved2, VsapiAllocator* allocator,
                                             uint32_t vendorSize, char* vendor, uint32_t* version,
                                             VsapiContext** context);
STORESCAN_EXPORT VsapiHresult VirusScanAndClean2(VsapiContext* context, VsapiItem* item, uint32_t* status,
                                                 uint32_t virusTextSize, char* virusText);
STORESCAN_EXPORT void VirusScanTerm2(VsapiContext* context);
}
