/*
 * Maps component ids to creators that build objects inside this process; the creator here enters
 * itself from its constructor, so one static instance makes its id available.
 */
#include "mailhost/InternalClassFactory.h"

#include "mailhost/InfectionRegistratorObj.h"

#include "Common/HRX.h"
#include "Common/Helpers/ComponentIds.h"
#include "Common/Singleton.h"

void CInternalClassFactoryImpl::RegisterCreator(const wchar_t* componentId, IClassCreator* creator) {
    // The pointer is stored unowned, so a creator must outlive the lookups.
    m_creators.emplace(componentId, creator);
}

void CInternalClassFactoryImpl::CreateComponent(const wchar_t* componentId, IUnknown** out) {
    *out = nullptr;
    auto it = m_creators.find(componentId ? componentId : L"");
    if (it == m_creators.end())
        throw HRXEx(E_INVALIDARG);
    it->second->Create(out);
}

CInfectionRegistratorCreator::CInfectionRegistratorCreator() {
    stdex::singleton<CInternalClassFactoryImpl>::Instance().RegisterCreator(CID_INFECTION_REGISTRATOR, this);
}

void CInfectionRegistratorCreator::Create(IUnknown** out) {
    HRXEx hr;
    CComObject<CInfectionRegistratorObj>* object = nullptr;
    hr = CComObject<CInfectionRegistratorObj>::CreateInstance(&object);
    // Keeps the object alive through QueryInterface. The Release then leaves only out's reference,
    // or destroys the object if the query failed.
    object->AddRef();
    HRESULT q = object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
    object->Release();
    hr = q;
}

// The one creator of the process, registered before any thread starts.
static CInfectionRegistratorCreator s_infectionRegistratorCreator;
