// The internal class factory: component ids whose class lives in the main service
// itself (an empty CLSID in the component table) are built by a creator registered
// here during static initialisation. The registry is only read afterwards.
#pragma once

#include "platform/automation/AtlTypes.h"
#include "platform/base/Unknwn.h"

#include <map>
#include <string>

class IClassCreator {
public:
    // Fills out with a new component (one reference); throws HRXEx.
    virtual void Create(IUnknown** out) = 0;
};

class CInternalClassFactoryImpl {
public:
    virtual ~CInternalClassFactoryImpl() { m_creators.clear(); }
    // The first creator of an id stays; later ones are ignored.
    void RegisterCreator(const wchar_t* componentId, IClassCreator* creator);
    // Throws HRXEx(E_INVALIDARG) for an id without a creator.
    void CreateComponent(const wchar_t* componentId, IUnknown** out);

protected:
    CInternalClassFactoryImpl() = default;

private:
    // Ids compare case-sensitively, as the component table writes them.
    std::map<std::wstring, IClassCreator*> m_creators;
};

class CInfectionRegistratorCreator : public IClassCreator {
public:
    CInfectionRegistratorCreator();
    void Create(IUnknown** out) override;
};
