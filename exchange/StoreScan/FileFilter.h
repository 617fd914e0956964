// The two checks the store module makes before it scans an item, in its own process
// and on the item's properties: whether the item is a suspicious mass mailing, and
// whether its attachment falls under one of the profile's attachment rules (the
// attachment filter's loader and matcher, compiled in). Settings are read under the
// profile key given, through the process's settings component; a setting that cannot
// be read is thrown as HRXEx.
#pragma once

#include "Common/Helpers/ServiceUtils.h"

#include <string>

class CFileFilter {
public:
    virtual ~CFileFilter() = default;
    // True when a rule matched; the matched rules' descriptions are appended to
    // description, joined by "; ".
    bool IsFilter(const std::wstring& profileKey, const PropertyMap& props, std::wstring& description);
};

class CAntiDistributionCheck {
public:
    bool IsSuspiciousMessage(const std::wstring& profileKey, const PropertyMap& props);
};
