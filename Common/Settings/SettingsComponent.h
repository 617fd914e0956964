// The settings component of this process, shared by the setting reads of every module
// loaded in it. Each module compiles the typed reads in (SettingsHelpers), but this
// unit is one shared library, so its state exists once per process: the component is
// looked up on first use and kept, and a read then costs no lookup, no new component
// and no thread. The component keeps its cache current through the registry's change
// notifications, so writes of other processes reach it as they reach the main
// service's own.
//
// The kept component is dropped (and looked up again on the next use) when the lookup
// is replaced, when the machine root changes (tests), when Forget names it, and at
// process exit, before the modules' own statics are destroyed.
#pragma once

#include "platform/base/WinTypes.h"

struct IConfStore;

namespace SettingsComponent {

typedef HRESULT (*Lookup)(IConfStore** store);

// How the component is found; null restores the default: the class that the component
// table names for CID_SETTINGS (Components\<CID_SETTINGS>\CLSID of the suite root),
// created in process or from its local server. The lookup must stay callable while it
// is installed.
void SetLookup(Lookup lookup);
// The process's component, AddRef'd for the caller. One thread looks it up while the
// others wait for its answer; a failed lookup is not kept, so the next Get tries again.
HRESULT Get(IConfStore** store);
// Drops the kept component if it is store (its server has gone away).
void Forget(IConfStore* store);
// Releases the kept component now; the next Get looks it up again.
void Release();

} // namespace SettingsComponent
