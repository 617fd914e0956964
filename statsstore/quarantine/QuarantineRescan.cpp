// Rescanning quarantine items: an item the engine now names differently, cures or
// finds clean is replaced by an item whose description says so, and an incident
// records the change.
#include "statsstore/quarantine/QuarantineSupport.h"

#include "statsstore/IncidentsSupport.h"
#include "statsstore/quarantine/QuarantineDetail.h"

#include "scanbridge/ScanBridge/ScanBridge.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Helpers/ComponentLookup.h"
#include "Common/Settings/SettingsHelpers.h"
#include "platform/file/File.h"

#include <mutex>

using namespace QuarantineDetail;

namespace {

const wchar_t kDefaultProfileKey[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default";
constexpr HRESULT kEngineScanError = static_cast<HRESULT>(0x80000000u);
constexpr HRESULT kEngineFatalError = static_cast<HRESULT>(0xFFFFFFFFu);

// The localized state texts, kept for the process once known.
std::wstring StateText(const wchar_t* key) {
    // Guards the map. It stays locked during the lookup as well, so threads that ask for a text at
    // the same time wait for one another.
    static std::mutex lock;
    static std::map<std::wstring, std::wstring> texts;
    std::lock_guard<std::mutex> guard(lock);
    std::wstring& text = texts[key];
    // An empty text counts as not yet known: a lookup that threw or found nothing is tried again
    // at the next call.
    if (text.empty()) {
        std::wstring profile = kDefaultProfileKey;
        // Only the part before the dollar sign goes to the lookup, while ReplaceItem hands the
        // whole constant to InsertItem.
        text = SettingsHelpers::GetLocalizedString(profile.substr(0, profile.find(L'$')), key);
    }
    return text;
}

// Frees the array the engine fills in, on the early returns and exceptions of the rescan as well.
struct SafeArrayOwner {
    SAFEARRAY* array = nullptr;
    ~SafeArrayOwner() {
        if (array)
            SafeArrayDestroy(array);
    }
};

enum class Outcome { None, Renamed, Cured, Clean };

// The order decides when several flags are set: a result that is both infected and cured counts as
// renamed, and one both cured and clean counts as cured.
Outcome Classify(LONG flags) {
    if (flags & (rtInfected | rtSuspiciousObject | rtBadObject))
        return Outcome::Renamed;
    if (flags & rtCured)
        return Outcome::Cured;
    if (flags & rtClean)
        return Outcome::Clean;
    return Outcome::None;
}

} // namespace

void CQuarantineSupport::ScaningQuarantineItems(const DBConnectionPtr& connection, SAFEARRAY* itemIds,
                                                CIncidentsSupport& incidents) {
    ForEachItemId(itemIds, [&](const std::wstring& itemId) {
        ULONG id = 0;
        CComVariant addInfo;
        // An id that names no row has nothing to rescan.
        if (!ParseItemId(itemId, id) || !SelectItem(connection, id, L"AddInfo", addInfo))
            return;
        CComBSTR body;
        // The body stays null when the item has none. A body file that is gone throws, which ends
        // the whole run; items replaced before it stay replaced.
        GetQuarantineItem(connection, itemId, &body.m_str);
        AddInfoMap description;
        ParseAddInfo(TextOf(addInfo), description);
        std::wstring fileName;
        auto infected = description.find(L"Infected");
        if (infected != description.end()) {
            auto entry = infected->second.find(L"FileName");
            if (entry != infected->second.end())
                fileName = TextOf(entry->second);
        }

        CComPtr<IKRXScanEngineProxy> engine;
        ServiceUtils::GetInterface(CID_SCAN_ENGINE_PROXY, engine);
        Info(__FILE__, __LINE__, L"Rescanning...");
        CComBSTR name(static_cast<int>(fileName.size()), fileName.data());
        CComBSTR cured, resultText;
        RegistrationType flags = RegistrationType(0);
        SafeArrayOwner viruses;
        HRESULT hr = engine->ScanBufferForViruses(body, name, nullptr, &cured.m_str, &flags, &viruses.array,
                                                  &resultText.m_str);
        LONG result = LONG(flags);
        // Tested before FAILED, which would be true for this code as well. A scan error does not
        // end the run: the item goes on as a bad object.
        if (hr == kEngineScanError) {
            result = rtBadObject;
            Info(__FILE__, __LINE__, L"Recanning result: " + RegistrationTypeToString(result));
        } else if (hr == kEngineFatalError) {
            Info(__FILE__, __LINE__, L"Error while rescanning message with engine!");
            throw HRXEx(hr);
        } else if (FAILED(hr)) {
            throw HRXEx(hr);
        } else {
            Info(__FILE__, __LINE__, L"Rescanning result: " + RegistrationTypeToString(result));
        }

        Outcome outcome = Classify(result);
        if (outcome == Outcome::None)
            return;

        // Adds an empty section when the description has none, so the new entry has a place to go.
        PropertyMap& virusEntries = description[L"Viruses"];
        std::wstring newName;
        // Taking the key of the first entry makes the new name overwrite the old one instead of
        // standing beside it.
        std::wstring entryName = virusEntries.empty() ? fileName : virusEntries.begin()->first;
        if (outcome == Outcome::Renamed) {
            VirusMap found;
            ServiceUtils::SafeArray2MultiMap(viruses.array, found);
            // Without a name from the engine (its scan error) there is nothing to
            // rename the item to: it stays as it is.
            if (found.empty())
                return;
            // Only the first virus the engine reports gives the new name.
            auto infection = found.begin()->second.find(L"InfectionName");
            if (infection == found.begin()->second.end())
                return;
            newName = TextOf(infection->second);
            // An item without an earlier entry takes the engine's own key. With one, an unchanged
            // name ends the rescan here: no replacement and no incident.
            if (virusEntries.empty())
                entryName = found.begin()->first;
            else if (TextOf(virusEntries.begin()->second) == newName)
                return;
        }

        const wchar_t* stateKey = outcome == Outcome::Renamed ? L"ChangeName"
                                  : outcome == Outcome::Cured ? L"Cured"
                                                              : L"Clean";
        std::wstring state = StateText(stateKey);
        // A cured or clean item shows the localized state text where the virus name stood.
        if (outcome != Outcome::Renamed)
            newName = state;
        virusEntries[entryName] = TextVariant(newName);

        std::string bytes;
        // Only a cured item gets new content; the others keep the bytes they had. The length is
        // taken in bytes, because the BSTR carries raw data that may be odd in length or hold
        // zeros.
        BSTR newBody = outcome == Outcome::Cured ? cured.m_str : body.m_str;
        if (newBody)
            bytes.assign(reinterpret_cast<const char*>(newBody), SysStringByteLen(newBody));
        ReplaceItem(connection, id, fileName, bytes, FormatAddInfo(description));

        PropertyMap incident;
        // Recorded after the replacement is committed: a failed replacement leaves no incident,
        // and a failure here does not undo the replacement.
        MakeIncident(incident, description, state);
        incidents.Add(connection, incident);
    });
}

void CQuarantineSupport::ReplaceItem(const DBConnectionPtr& connection, ULONG id,
                                     const std::wstring& fileName, const std::string& body,
                                     const std::wstring& description) {
    CComVariant oldPath;
    std::wstring newPath;
    Transaction transaction(connection);
    try {
        // The old path is known only from the old row, so it is read before that row goes. As the
        // row still exists during the insert, the replacement gets an ID of its own and does not
        // take over the old one.
        SelectItem(connection, id, L"FileBody", oldPath);
        // The replacement first: the object is never out of the quarantine.
        InsertItem(connection, fileName, body, description, kDefaultProfileKey, newPath);
        CDBTableReader reader(QuarantineRow());
        std::wstring query = L"SELECT ID FROM Quarantine WHERE ID = " + std::to_wstring(id);
        reader.Open(connection, L"Quarantine", query.c_str());
        reader.DeleteWhere("ID = " + std::to_string(id));
        reader.Close();
        transaction.Commit();
    } catch (...) {
        // The row goes before its file, so no row is left naming a deleted file.
        transaction.Rollback();
        if (!newPath.empty())
            DeleteFileW(newPath.c_str());
        throw;
    }
    // Done only after the commit: until then a rollback can bring back the old row, which still
    // needs its file.
    RemoveBodyFile(connection, TextOf(oldPath));
}
