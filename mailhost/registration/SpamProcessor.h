// The spam processor: the spam action from the score and the profile's categories,
// the prefixed subject, the localized state text in the message properties, the
// macros and the "Spam" notification job.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"

#include "Common/Helpers/ServiceUtils.h"

class CSpamProcessor {
public:
    virtual ~CSpamProcessor() = default;
    // Throws HRXEx. messageProperties gains SpamAction (text) unless it has one.
    void Process(const VirusMap& viruses, const PropertyMap& infected, PropertyMap& messageProperties,
                 VARIANT* result);
    void FillMacroses(const VirusMap& viruses, const PropertyMap& messageProperties, MacrosMap& macros);
    // The text key of the state text for the action bits; null gives " ".
    static const wchar_t* StateTextKey(LONG action);
};
