// CComponentHolder: one interface of a component of the main service, fetched on first
// use through the component host and kept while the module is loaded. Before it hands
// the kept interface out it asks the object behind it for IID_NULL: E_NOINTERFACE
// means the object answered, anything else (the main service went away) drops the
// interface, and a fresh one is fetched. A failed fetch leaves the holder empty and
// throws the lookup's HRXEx; the next Get tries again.
//
// Get hands out an owned reference: a thread that finds the kept interface dead drops
// only the holder's own reference, never one that another thread is still using.
// One lock per holder covers the probe, the fetch and the store; calls made through
// the returned interface run outside it.
#pragma once

#include "Common/Helpers/ComponentLookup.h"
#include "Common/NamedSync.h"

#include "platform/com/Atl.h"
#include "platform/kernel/Sync.h"

#include <string>

template <class T> class CComponentHolder {
public:
    explicit CComponentHolder(const std::wstring& componentId) : m_p(nullptr), m_componentId(componentId) {
        InitializeCriticalSection(&m_lock);
    }
    ~CComponentHolder() {
        {
            CCriticalSectionLock guard(m_lock);
            if (m_p) {
                m_p->Release();
                m_p = nullptr;
            }
        }
        DeleteCriticalSection(&m_lock);
    }
    CComponentHolder(const CComponentHolder&) = delete;
    CComponentHolder& operator=(const CComponentHolder&) = delete;

    CComPtr<T> Get() {
        CCriticalSectionLock guard(m_lock);
        if (!IsAlive()) {
            CComPtr<T> fresh;
            ServiceUtils::GetInterface<T>(m_componentId, fresh);
            m_p = fresh.Detach();
        }
        return CComPtr<T>(m_p);
    }

    const std::wstring& ComponentId() const { return m_componentId; }

private:
    bool IsAlive() {
        if (!m_p)
            return false;
        void* unexpected = nullptr;
        HRESULT hr = m_p->QueryInterface(IID_NULL, &unexpected);
        if (hr == E_NOINTERFACE)
            return true;
        if (SUCCEEDED(hr) && unexpected)
            static_cast<IUnknown*>(unexpected)->Release();
        m_p->Release();
        m_p = nullptr;
        return false;
    }

    T* m_p;
    std::wstring m_componentId;
    CRITICAL_SECTION m_lock;
};
