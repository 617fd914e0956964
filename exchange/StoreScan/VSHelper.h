// The per-item work of the store module after its properties are read: the profiles of
// the recipients and of the sender, and the three scenarios (mass mailing, filtered
// attachment, virus scan), each of which registers its result with the main service's
// registrator and then sets the item's status and virus text.
//
// ItemAttempt carries what one VirusScanAndClean2 call registered across its retry:
// a retry of the same scenario with the same result takes the first registration's
// updated properties instead of registering the item a second time.
#pragma once

#include "exchange/StoreScan/VsapiContext.h"

#include "Common/Helpers/ServiceUtils.h"

#include <string>

enum class ItemScenario { None, SuspiciousDistribution, Filtered, VirusesScanning };

struct ItemAttempt {
    ItemScenario registeredScenario = ItemScenario::None;
    LONG registeredType = 0;
    // A copy of the registrator's answer (null when it returned no array).
    SAFEARRAY* updated = nullptr;
    ItemAttempt() = default;
    ItemAttempt(const ItemAttempt&) = delete;
    ItemAttempt& operator=(const ItemAttempt&) = delete;
    ~ItemAttempt();
};

namespace VSHelper {

inline constexpr wchar_t kAppRoot[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange";

void ResolveProfiles(VsapiContext* context, PropertyMap& props, std::wstring& recipientsProfile,
                     std::wstring& senderProfile);

void ScenarioSuspiciousDistribution(VsapiContext* context, PropertyMap& props,
                                    const std::wstring& senderProfile, uint32_t* status,
                                    uint32_t virusTextSize, char* virusText, ItemAttempt& attempt);
void ScenarioFiltered(VsapiContext* context, PropertyMap& props, const std::wstring& recipientsProfile,
                      const std::wstring& details, VsapiItem* item, uint32_t* status, uint32_t virusTextSize,
                      char* virusText, ItemAttempt& attempt);
void ScenarioVirusesScanning(VsapiContext* context, PropertyMap& props, const std::wstring& recipientsProfile,
                             VsapiItem* item, uint32_t* status, uint32_t virusTextSize, char* virusText,
                             ItemAttempt& attempt);

} // namespace VSHelper
