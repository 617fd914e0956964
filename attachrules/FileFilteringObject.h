// CFileFilteringObject: the attachment filter component. Every call reads the
// profile's rules, suffix and recipient limits afresh through the settings
// component and keeps nothing between calls.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "attachrules/AttachRules.h"
#include "attachrules/CFileFiltering.h"
#include "platform/com/Atl.h"

#include <string>
#include <vector>

class CFileFilteringObject : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CFileFilteringObject, &CLSID_FileFilteringObject>,
                             public IDispatchImpl<IFileFilteringObject> {
public:
    // Registered without a threading model.
    DECLARE_REGISTRY_CLASS(L"FileFilteringObject Class", L"AttachRules.FileFilteringObje.1",
                           L"AttachRules.FileFilteringObject", nullptr, &LIBID_AttachRulesLib, true)
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CFileFilteringObject)
    COM_INTERFACE_ENTRY(IFileFilteringObject)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease() {}

    HRESULT STDMETHODCALLTYPE IsFilter(BSTR bstrProfileName, SAFEARRAY* saMsgProps, BSTR* pbstrTextResult,
                                       BOOL* pbRes) override;
    HRESULT STDMETHODCALLTYPE IsSuspiciousMessage(BSTR bstrProfileName, SAFEARRAY* saMsgProps,
                                                  BOOL bIsWithAttach, BOOL* pbRes) override;

    static LONG GetIntValue(const std::wstring& name, const PropertyMap& map);
    static std::wstring GetStringValue(const std::wstring& name, const PropertyMap& map);
    static void LoadRules(const std::wstring& profile, std::vector<FilterRule>& rules);
    static LONG CountRecipients(const std::wstring& text);
    // True when the name carries the marker of an attachment already replaced:
    // it ends with the suffix, and the suffix is not empty.
    static bool IsReplacedAttachment(const std::wstring& name, const std::wstring& suffix);
};
