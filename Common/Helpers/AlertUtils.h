// AlertUtils: reports a failed operation to the event log through the event-log
// alerter component, as an error event (category 2, id 1002) whose one string is
// "<context>\r\n<operation>: 0x<HRESULT> - <error text>", and turns an HRXEx into a
// readable text (error object, own text, then the message tables).
//
// The alerter is obtained through the alerter lookup: the host sets it to the
// component lookup of CID_EVENT_LOG_ALERTER (ServiceUtils::GetInterface); until a
// lookup is set, AlertError fails its lookup with REGDB_E_CLASSNOTREG, logs the
// "Error in" line and reports nothing, as when the component host is missing.
#pragma once

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "alerts/SysDiary/SysDiary.h"
#include "platform/automation/OAIdl.h"
#include "platform/automation/OleAuto.h"

#include <string>

namespace AlertUtils {

// Obtains an interface for a component id (the component lookup); throws HRXEx.
typedef void (*AlerterLookup)(const std::wstring& componentId, IKRXELAlerter** alerter);
void SetAlerterLookup(AlerterLookup lookup);

void AlertError(const std::wstring& context, const std::wstring& operation, const HRXEx& error);
BSTR GetErrorText(const HRXEx& error, bool cutAtAsterisk);
BSTR GetErrorDescription(HRESULT hr, IErrorInfo* errorInfo, const wchar_t* ownText, bool cutAtAsterisk);
BSTR FormatErrorMessage(DWORD messageId, bool fromSystem, HMODULE module);
void CutAtAsterisk(BSTR text);

} // namespace AlertUtils
