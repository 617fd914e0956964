// The processors of a filtered attachment (a replacement attachment) and of a
// stopped mass mailing (the action to take and the reason), each with a "Filtered"
// notification job. The registrator counts them.
#pragma once

#include "mailhost/registration/MacrosesHolder.h"

#include "Common/Helpers/ServiceUtils.h"

class CFilteredProcessor {
public:
    // Throws HRXEx; the infected-object properties are not read.
    void Process(const VirusMap& viruses, const PropertyMap& infected, const PropertyMap& messageProperties,
                 VARIANT* result);
    void FillMacroses(const VirusMap& viruses, const PropertyMap& messageProperties, MacrosMap& macros);
};

class CAntiDistributionProcessor {
public:
    // Throws HRXEx. messageProperties gains MapiAction (text) unless it has one.
    void Process(const VirusMap& viruses, PropertyMap& messageProperties, VARIANT* result);
    void FillMacroses(const VirusMap& viruses, const PropertyMap& messageProperties, MacrosMap& macros);
};
