// The scan engine manager: a scanning client and an anti-spam client in one object,
// built around switching the file-monitor registration. Constructing it binds both
// engine interfaces and asks the engine once whether it is ready (the answer is not
// used).
//
// File-monitor registration: this platform has no file-monitor device, so switching
// it on leaves the slot invalid and reports nothing; switching it off closes only a
// valid handle and clears the slot.
#pragma once

#include "scanbridge/engineclient/se_client.h"
#include "scanbridge/engineclient/sp_client.h"

#include <memory>

namespace HMA {

class CScanEngineManagerImpl : public kyrix::se_client_t, public kyrix::sp_client_t {
public:
    CScanEngineManagerImpl();
    ~CScanEngineManagerImpl() override;
};

class CScanEngineManager {
public:
    CScanEngineManager();
    virtual ~CScanEngineManager();
    CScanEngineManagerImpl* operator->() { return m_impl.get(); }

private:
    std::unique_ptr<CScanEngineManagerImpl> m_impl;
};

void set_file_monitor_registration(bool on);
// The slot: INVALID_HANDLE_VALUE while no device is held, 0 before the first switch.
HANDLE file_monitor_handle();

} // namespace HMA
