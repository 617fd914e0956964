// Quarantine of one removed object: the queued job and its two stores.
//
// The job owns copies of everything it stores. Quarantine\Type says where the
// object goes: 1 the disk folder Quarantine\Disk\Path (a data file with the raw
// bytes and a UTF-16LE ".info" description beside it), 2 the statistics store's
// quarantine database, anything else nowhere.
//
// A removed object must not be lost silently: a job the pool deletes unrun (the
// service stops) stores its object from its destructor while the process-wide
// drain budget lasts; past it, and whenever a store fails, the loss is logged and
// alerted.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"

#include "Common/Helpers/ServiceUtils.h"
#include "Common/HRX.h"
#include "Common/IRequest.h"
#include "platform/base/WinTypes.h"

#include <string>

class CQuarantineWorker : public IRequest {
public:
    CQuarantineWorker(const std::wstring& profileName, const std::wstring& objectName, BSTR content,
                      const PropertyMap& infected, const PropertyMap& messageProperties,
                      const VirusMap& viruses);
    ~CQuarantineWorker() override;
    CQuarantineWorker(const CQuarantineWorker&) = delete;
    CQuarantineWorker& operator=(const CQuarantineWorker&) = delete;

    void Execute() override;

    // Total time that jobs deleted unrun may spend storing their objects, counted
    // from the first such job of the process (milliseconds).
    static void SetDrainBudget(DWORD milliseconds);

private:
    // Stores as the profile says; true when the object is kept (or the profile
    // keeps nothing), false when it was lost (already logged and alerted).
    bool Store();

    std::wstring m_objectName;
    BSTR m_content = nullptr;
    std::wstring m_profileName;
    PropertyMap m_infected;
    PropertyMap m_messageProperties;
    PropertyMap m_virusNames;
    bool m_executed = false;
};

class CDiskQuarantine {
public:
    virtual ~CDiskQuarantine() = default;
    // Reports its failures itself (alert and log line); true when both files were written.
    bool Store(const std::wstring& profileName, const std::wstring& objectName, BSTR content,
               const PropertyMap& infected, const PropertyMap& messageProperties,
               const PropertyMap& virusNames);
    void WriteInfo(const std::wstring& dataFileName, const PropertyMap& infected,
                   const PropertyMap& messageProperties, const PropertyMap& virusNames);
    void WriteSection(HANDLE file, const std::wstring& sectionName, const PropertyMap& map);

    // The object name as it stands in a file name: the characters no file name can
    // hold become "_", and the name is cut (at a character) so that it, "-", the
    // GUID text and ".info" fit into one file-name component.
    static std::wstring FileNamePart(const std::wstring& objectName);
};

class CDBQuarantine {
public:
    // Throws HRXEx.
    void Store(const std::wstring& profileName, const std::wstring& objectName, BSTR content,
               const PropertyMap& infected, const PropertyMap& messageProperties,
               const PropertyMap& virusNames);
    void AppendSection(const std::wstring& sectionName, const PropertyMap& map, std::wstring& text);
};

// The "[Macroses]" section of the message macros.
std::wstring MakeMacrosSection(const PropertyMap& messageProperties);

// The description text without its byte-order mark (the database form).
std::wstring MakeQuarantineDescription(const PropertyMap& infected, const PropertyMap& messageProperties,
                                       const PropertyMap& virusNames, const PropertyMap& dateTime);

// Object name -> first detection's InfectionName, as the quarantine lists them.
PropertyMap QuarantineVirusNames(const VirusMap& viruses);

// Reports a lost or unstored object: the localized "QuarantineError"/"Error" alert
// and an "Error in <where>: <hr>" line. Never throws.
void ReportQuarantineFailure(const char* file, int line, const char* where, const std::wstring& profile,
                             const HRXEx& error);
