// The processor of cured, infected, suspicious and bad objects: counts the result
// and the action the profile chooses, queues the quarantine and notification jobs,
// reports the event to the agent connector and, for the removing actions, returns
// the replacement attachment.
//
// An action 0 (quarantine) in a profile whose Quarantine\Type stores nowhere is
// counted and reported as a deletion: nothing would be kept.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"
#include "mailhost/registration/StatCounters.h"

#include "Common/Helpers/ServiceUtils.h"

class CInfectedProcessor {
public:
    virtual ~CInfectedProcessor() = default;
    // Throws HRXEx (E_UNEXPECTED for a result none of the bits 1, 2, 128, 256 names).
    void Process(LONG rt, const PropertyMap& infected, const PropertyMap& messageProperties,
                 VirusMap& viruses, VARIANT* result, StatCounters& counters);

    // Process in two halves: Decide counts the object, takes the action's steps (jobs,
    // agent event) and keeps what the replacement needs; Replace then builds the
    // replacement attachment, if the action removes the object. Both throw HRXEx.
    struct Decision {
        std::wstring profile;
        MacrosMap macros;
        bool replace = false;
        bool addByteOrderMark = true;
    };
    void Decide(LONG rt, const PropertyMap& infected, const PropertyMap& messageProperties, VirusMap& viruses,
                StatCounters& counters, Decision& decision);
    void Replace(const PropertyMap& infected, const Decision& decision, VARIANT* result);
    void FillMacroses(LONG rt, bool messageMacrosWanted, const VirusMap& viruses, const PropertyMap& infected,
                      const PropertyMap& messageProperties, const std::wstring& state, MacrosMap& macros);
    void CreateNewAttach(const std::wstring& profileName, const PropertyMap& infected,
                         const MacrosMap& macros, PropertyMap& updated, bool addByteOrderMark);
};

// Moves the array held by a CVariantArray into the result VARIANT (left empty when
// the map was empty).
void MapToResult(const PropertyMap& map, VARIANT* result);
