// A module with its own copy of the typed setting reads, as every module of the
// system has, for the tests of the process's shared settings component.
#include "Common/HRX.h"
#include "Common/Settings/SettingsHelpers.h"

extern "C" __attribute__((visibility("default"))) HRESULT
SettingsProbeRead(const wchar_t* profile, const wchar_t* name, LONG* value) {
    try {
        *value = SettingsHelpers::GetDWORDSetting(profile, name);
        return S_OK;
    } catch (const HRXEx& e) {
        return e.GetHr();
    }
}
