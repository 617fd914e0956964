// DirectoryLink: the in-process server of the directory lookup.
#include "directorylink/DirectoryLinkObj.h"
#include "platform/com/Atl.h"

// {6DEEDD49-D742-4E19-BA7C-AB02F81E29D9}
STRATA_DEFINE_GUID(APPID_DirectoryLink, 0x6DEEDD49, 0xD742, 0x4E19, 0xBA, 0x7C, 0xAB, 0x02, 0xF8, 0x1E, 0x29,
                   0xD9);

// The class names itself as the template argument, so the ATL base can reach the static methods
// below without virtual calls.
class CDirectoryLinkModule : public CAtlDllModuleT<CDirectoryLinkModule> {
public:
    static const platform::com::AppIdRegistration* GetAppIdRegistration() {
        // Static, because the caller gets a pointer to it that must stay valid after the return;
        // nobody frees it.
        static const platform::com::AppIdRegistration r = {&APPID_DirectoryLink, L"DirectoryLink",
                                                           L"DirectoryLink.DLL"};
        return &r;
    }
    static const platform::com::TypeLibDesc* GetTypeLib() { return &DirectoryLinkLib_Desc(); }
};

STRATA_DLL_MODULE(CDirectoryLinkModule, _AtlModule)

OBJECT_ENTRY_AUTO(CLSID_DirectoryLink, CDirectoryLinkObj)
