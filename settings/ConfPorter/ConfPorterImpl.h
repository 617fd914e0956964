// CConfPorterImpl (coclass ConfPorterImpl): exports the configuration of an
// application (a registry subtree below HKEY_LOCAL_MACHINE) as configuration XML
// text, imports such a text back, and carries the group list files inside the text.
//
// A full export is SaveToFile then AppendGroupsList; a full import is
// EraseGroupsList then LoadFromFile. SaveToFile and LoadFromFile move only strings;
// the console keeps them in files.
//
// What a caller may rely on:
// - Every call builds its own tree and DOM document, so calls may overlap.
// - bstrAppPath must be the application root or a key below it; any other path is
//   refused with E_INVALIDARG before the registry is read or changed.
// - LoadFromFile changes the registry in one transaction: a refused or failing
//   import leaves it as it was; the reason is in the thread's error object.
// - AppendGroupsList reads a list file only when a configured group of this machine
//   names it (the List value of a subkey of <application root>\Groups) and it is at
//   most kMaxListFileBytes long; other entries are skipped, their positions still
//   count.
// - EraseGroupsList writes list files only into this machine's list folder
//   (<InstallPath>\Groups of the application root, or Groups beside the programs)
//   under the plain file name of the path in the text, never over an existing file;
//   a path elsewhere is moved into that folder, and List values of the text that
//   named it are changed to match. A name that is not plain is refused and logged.
// - Failures are logged as "Error in CConfPorterImpl::<method>: <HRESULT as signed
//   decimal>" at level 3 and returned.
#pragma once

#include "platform/com/Atl.h"
#include "platform/xml/XmlDom.h"
#include "settings/ConfPorter/ConfPorter.h"

#include <string>
#include <vector>

class CConfPorterImpl : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<CConfPorterImpl, &CLSID_ConfPorterImpl>,
                        public ISupportErrorInfoImpl<&IID_IConfPorterImpl>,
                        public IDispatchImpl<IConfPorterImpl> {
public:
    DECLARE_REGISTRY_CLASS(L"ConfPorterImpl Class", L"ConfPorter.ConfPorterImpl.1",
                           L"ConfPorter.ConfPorterImpl", L"Both", &LIBID_ConfPorterLib, true)

    BEGIN_COM_MAP(CConfPorterImpl)
    COM_INTERFACE_ENTRY(IConfPorterImpl)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    static const unsigned long kMaxListFileBytes = 64u * 1024u * 1024u;

    HRESULT FinalConstruct();

    HRESULT STDMETHODCALLTYPE SaveToFile(BSTR* pbstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE LoadFromFile(BSTR bstrConfig, BSTR bstrAppPath) override;
    HRESULT STDMETHODCALLTYPE AppendGroupsList(SAFEARRAY* saListFileNames,
                                               BSTR* pbstrConfigFileBuffer) override;
    HRESULT STDMETHODCALLTYPE EraseGroupsList(BSTR* pbstrConfigFileBuffer) override;

    HRESULT AppendChildToParent(platform::xml::XMLDOMNode child, platform::xml::XMLDOMNode parent);
    HRESULT AddWhiteSpaceToNode(platform::xml::XMLDOMDocument& document, const std::wstring& text,
                                platform::xml::XMLDOMNode node);

    // The folder that imported list files go to, and whether a configured group of
    // this machine names the path.
    static std::wstring ListFolder();
    static bool IsConfiguredListFile(const std::wstring& path);
};
