// The object framework: reference-counted objects with interface maps, class
// factories, a module with its object map, and the module's entry points.
//
// A class:
//   class CFoo : public CComObjectRootEx<CComMultiThreadModel>,
//                public CComCoClass<CFoo, &CLSID_Foo>,
//                public IDispatchImpl<IFoo> {
//   public:
//       DECLARE_REGISTRY_CLASS(L"Foo Class", L"Lib.Foo.1", L"Lib.Foo", L"Free", &LIBID_Lib, true)
//       BEGIN_COM_MAP(CFoo)
//           COM_INTERFACE_ENTRY(IFoo)
//           COM_INTERFACE_ENTRY(IDispatch)
//       END_COM_MAP()
//   };
//   OBJECT_ENTRY_AUTO(CLSID_Foo, CFoo)
// A module: one CAtlDllModuleT-derived object defined with STRATA_DLL_MODULE, which
// also defines DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer (and DllGetTypeLibDesc when the module carries a library).
//
// What a caller may rely on:
// - Lock()/Unlock() on an object take its own recursive lock. FinalConstruct runs
//   with the object held once; its failure fails the creation and destroys the
//   object. FinalRelease runs before destruction.
// - Every live object and every LockServer(TRUE) counts in the module's lock count;
//   DllCanUnloadNow answers S_OK at 0.
// - Aggregation: DECLARE_AGGREGATABLE (the default) accepts an outer unknown, which
//   must ask for IID_IUnknown (else CLASS_E_NOAGGREGATION); DECLARE_NOT_AGGREGATABLE
//   refuses one.
// - Per-module state (the module pointer, the object map) has hidden visibility, so
//   every loaded module keeps its own even when they share class names.
#pragma once

#include "platform/automation/AtlTypes.h"
#include "platform/automation/OAIdl.h"
#include "platform/com/Com.h"
#include "platform/com/Registration.h"
#include "platform/com/TypeInfo.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <memory>
#include <utility>

// Hidden symbols are not merged by the dynamic linker, so inline variables marked with this stay
// one per loaded binary instead of one per process.
#define STRATA_MODULE_LOCAL __attribute__((visibility("hidden")))

// ---- smart pointer

template <class T> class CComPtr {
public:
    // Either null or a pointer on which this object owns one reference.
    T* p = nullptr;
    CComPtr() = default;
    // Adds a reference of its own; the caller keeps the one it had. Use Attach to take over an
    // existing reference.
    CComPtr(T* q) : p(q) {
        if (p)
            p->AddRef();
    }
    CComPtr(const CComPtr& o) : CComPtr(o.p) {}
    // Moves the reference across without touching the count, and leaves the source null so its
    // destructor releases nothing.
    CComPtr(CComPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~CComPtr() { Release(); }
    CComPtr& operator=(T* q) {
        // The new reference is taken before the old one is dropped. Assigning the pointer already
        // held, at a count of 1, thus goes 1, 2, 1; the other order would reach 0 and destroy the
        // object.
        if (q)
            q->AddRef();
        Release();
        p = q;
        return *this;
    }
    CComPtr& operator=(const CComPtr& o) { return *this = o.p; }
    CComPtr& operator=(CComPtr&& o) noexcept {
        // std::addressof is needed because operator& below returns the address of p, not of the
        // smart pointer.
        if (this != std::addressof(o)) {
            Release();
            p = o.p;
            o.p = nullptr;
        }
        return *this;
    }
    void Release() {
        // p is cleared before the call, since the object's destructor may run inside Release() and
        // come back to this pointer; it then finds null.
        T* q = p;
        p = nullptr;
        if (q)
            q->Release();
    }
    T* operator->() const { return p; }
    operator T*() const { return p; }
    // Gives out the raw slot for output parameters and releases nothing. The pointer must be empty
    // first, or the reference it holds is lost when the slot is overwritten.
    T** operator&() { return &p; }
    // Hands the reference to the caller, who must release it; the count does not change.
    T* Detach() {
        T* q = p;
        p = nullptr;
        return q;
    }
    // Takes over a reference the caller already owns, without AddRef. The old pointer is released
    // first, so q must come with a reference separate from the one held here.
    void Attach(T* q) {
        Release();
        p = q;
    }
    template <class Q> HRESULT QueryInterface(Q** pp) const {
        // The IID follows from the type of pp, so the interface asked for and the pointer type
        // cannot disagree. A null p answers E_POINTER and leaves *pp untouched.
        return p ? p->QueryInterface(InterfaceId<Q>::value, reinterpret_cast<void**>(pp)) : E_POINTER;
    }
    HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer = nullptr, DWORD ctx = CLSCTX_ALL) {
        // The result is written straight into p, so the old reference has to be dropped
        // beforehand. A failed creation therefore does not bring the former object back.
        Release();
        return ::CoCreateInstance(clsid, outer, ctx, InterfaceId<T>::value, reinterpret_cast<void**>(&p));
    }
};

// ---- thread models: every object is free-threaded here; the lock is recursive.

class CComAutoCriticalSection {
public:
    // A thread may lock again while it holds the lock, and must then call Unlock() the same number
    // of times before another thread gets in.
    void Lock() { m_.lock(); }
    void Unlock() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};
struct CComMultiThreadModel {
    typedef CComAutoCriticalSection AutoCriticalSection;
};
// Both names are aliases of the multi-threaded model, so picking one of them does not remove the
// lock or make the reference counts cheaper.
typedef CComMultiThreadModel CComSingleThreadModel;
typedef CComMultiThreadModel CComMultiThreadModelNoCS;

// ---- the module

namespace platform::com {
// The module's lock count outlives the module object: a process that ends while other
// threads still release objects (its static objects go first) counts them down here.
inline std::atomic<LONG> g_moduleLocks STRATA_MODULE_LOCAL{0};
// Returns the new count. Objects, LockServer(TRUE) and references on a singleton all come through
// here, so each call needs one ModuleUnlock() to match, or DllCanUnloadNow stays at S_FALSE.
inline LONG ModuleLock() {
    return ++g_moduleLocks;
}
inline LONG ModuleUnlock() {
    return --g_moduleLocks;
}
} // namespace platform::com

// Holds no state of its own: the calls forward to g_moduleLocks, which is why counting also works
// before this object is constructed and after it is destroyed.
class CAtlModule {
public:
    virtual ~CAtlModule() = default;
    LONG Lock() { return platform::com::ModuleLock(); }
    LONG Unlock() { return platform::com::ModuleUnlock(); }
    LONG GetLockCount() const { return platform::com::g_moduleLocks; }
};

// Defined by STRATA_DLL_MODULE or STRATA_EXE_MODULE, one of which belongs in exactly one source
// file of a binary. The module's constructor fills it in.
extern CAtlModule* _pAtlModule STRATA_MODULE_LOCAL;

namespace platform::com {

// Head of a linked list. The null is a constant initializer, so it is in place before any
// ObjectMapLink constructor runs, whatever order the source files are initialized in.
inline ObjectMapEntry* g_objectMap STRATA_MODULE_LOCAL = nullptr;

// Its constructor pushes the entry at the front: linking A and then B leaves B, A. The entry is
// linked and not copied, so it must live as long as the list. There is no lock, as this is meant
// for static initialization.
struct ObjectMapLink {
    explicit ObjectMapLink(ObjectMapEntry* e) {
        e->next = g_objectMap;
        g_objectMap = e;
    }
};

struct InterfaceMapEntry {
    const IID* iid;
    // Adjusts the address of the map's class to that of the interface base. With several bases
    // these differ, so the self pointer cannot simply be returned.
    void* (*cast)(void* self);
};

// QueryInterface over a map; IID_IUnknown gives the first entry.
inline HRESULT InternalQueryInterface(void* self, const InterfaceMapEntry* map, REFIID iid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Entries are tried in order until one has a null iid. A request for IID_IUnknown matches at
    // the first entry whatever that entry's own iid is, so repeated requests give the same pointer
    // and callers can compare identities.
    for (const InterfaceMapEntry* e = map; e->iid; ++e) {
        if (IsEqualIID(iid, *e->iid) || (e == map && IsEqualIID(iid, IID_IUnknown))) {
            // cast() returns a void*, which is read here as IUnknown*. That holds because a COM
            // interface has IUnknown as its leading base; a map entry must not name a class laid
            // out otherwise.
            auto* itf = static_cast<IUnknown*>(e->cast(self));
            itf->AddRef();
            *ppv = itf;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

} // namespace platform::com

// Opens a function whose static table the entry macros fill, so just those macros may stand
// between this and END_COM_MAP. The typedef lets them name the class without repeating it. The
// order counts: the first entry also serves as the object's IUnknown.
#define BEGIN_COM_MAP(x)                                                                                     \
    typedef x _ComMapClass;                                                                                  \
    static const ::platform::com::InterfaceMapEntry* _GetEntries() {                                         \
        static const ::platform::com::InterfaceMapEntry _entries[] = {
#define COM_INTERFACE_ENTRY(I)                                                                               \
    {&InterfaceId<I>::value, [](void* p) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
// For an interface inherited along two paths, such as IDispatch under two dual interfaces. A
// direct cast would be ambiguous and not compile; Via picks the path.
#define COM_INTERFACE_ENTRY2(I, Via)                                                                         \
    {&InterfaceId<I>::value,                                                                                 \
     [](void* p) -> void* { return static_cast<I*>(static_cast<Via*>(static_cast<_ComMapClass*>(p))); }},
#define COM_INTERFACE_ENTRY_IID(iid, I)                                                                      \
    {&(iid), [](void* p) -> void* { return static_cast<I*>(static_cast<_ComMapClass*>(p)); }},
// The null pair ends the search loop. GetUnknown() calls the cast of entry 0 without a test, so a
// map needs at least one interface.
#define END_COM_MAP()                                                                                        \
    { nullptr, nullptr }                                                                                     \
    }                                                                                                        \
    ;                                                                                                        \
    return _entries;                                                                                         \
    }                                                                                                        \
    IUnknown* GetUnknown() {                                                                                 \
        return static_cast<IUnknown*>(_GetEntries()[0].cast(this));                                          \
    }                                                                                                        \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {                                                \
        return ::platform::com::InternalQueryInterface(this, _GetEntries(), iid, ppv);                       \
    }

// ---- object root

template <class ThreadModel> class CComObjectRootEx {
public:
    // Starts at 0: a new object has no owner until its creator calls AddRef.
    LONG m_dwRef = 0;
    // Set for aggregated objects and null otherwise. It is a plain pointer without a reference,
    // because the outer object owns the inner one and a counted pointer back would keep both alive
    // for good.
    IUnknown* m_pOuterUnknown = nullptr;

    // This and the hooks below are not virtual. The wrappers call them on the concrete class, so a
    // class replaces one by declaring the same name; a call through a pointer to this base would
    // run the empty version.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    void SetVoid(void*) {}
    // Empty unless the class uses DECLARE_PROTECT_FINAL_CONSTRUCT, whose versions hide these two
    // and change the count around FinalConstruct.
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}

    void Lock() { cs_.Lock(); }
    void Unlock() { cs_.Unlock(); }

    ULONG InternalAddRef() { return ULONG(__atomic_add_fetch(&m_dwRef, 1, __ATOMIC_SEQ_CST)); }
    // Returns the value this very step produced, not a later read of the field, so of several
    // threads releasing at once just one sees 0 and deletes.
    ULONG InternalRelease() { return ULONG(__atomic_sub_fetch(&m_dwRef, 1, __ATOMIC_SEQ_CST)); }
    // The three Outer calls use the pointer without a test; they are for contained objects, where
    // the constructor has set it.
    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

private:
    typename ThreadModel::AutoCriticalSection cs_;
};
typedef CComObjectRootEx<CComMultiThreadModel> CComObjectRoot;

// Holds the object once while FinalConstruct runs, so an AddRef/Release pair inside
// it does not destroy the object.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                                                                    \
    void InternalFinalConstructAddRef() {                                                                    \
        this->InternalAddRef();                                                                              \
    }                                                                                                        \
    void InternalFinalConstructRelease() {                                                                   \
        this->InternalRelease();                                                                             \
    }

// ---- object wrappers

template <class Base> class CComObject : public Base {
public:
    // The module is counted from construction on, so it is already held while FinalConstruct runs.
    // The pointer argument is ignored.
    CComObject(void* = nullptr) { platform::com::ModuleLock(); }
    virtual ~CComObject() {
        // Puts the count at -1073741823, so an AddRef/Release pair made during FinalRelease cannot
        // come back to 0 and delete the object a second time.
        this->m_dwRef = -(0x7FFFFFFF / 2);
        this->FinalRelease();
        platform::com::ModuleUnlock();
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object, and m_dwRef with it, may be gone when
        // the value is returned.
        ULONG n = this->InternalRelease();
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return this->_InternalQueryInterface(iid, ppv);
    }
    // Creates an object with no reference held (m_dwRef 0), FinalConstruct done.
    static HRESULT CreateInstance(CComObject<Base>** pp) {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        auto* p = new (std::nothrow) CComObject<Base>();
        if (!p)
            return E_OUTOFMEMORY;
        p->SetVoid(nullptr);
        // The hold has to surround FinalConstruct. It is undone with InternalRelease, not Release,
        // so returning to 0 does not delete the object.
        p->InternalFinalConstructAddRef();
        HRESULT hr = p->FinalConstruct();
        p->InternalFinalConstructRelease();
        if (FAILED(hr)) {
            // Deleted directly: the count is 0, and Release() would take it to -1 and miss the
            // delete. The destructor still calls FinalRelease, which must cope with an object
            // whose FinalConstruct failed halfway.
            delete p;
            return hr;
        }
        *pp = p;
        // The caller gets a count of 0 and should AddRef at once; until then, a passing
        // AddRef/Release pair would destroy the object.
        return S_OK;
    }
};

// The class as part of an aggregate: its IUnknown calls go to the outer object.
template <class Base> class CComContainedObject : public Base {
public:
    // The void* must have been made from an IUnknown*, since casting back does not adjust the
    // address.
    explicit CComContainedObject(void* outer) { this->m_pOuterUnknown = static_cast<IUnknown*>(outer); }
    ULONG STDMETHODCALLTYPE AddRef() override { return this->OuterAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->OuterRelease(); }
    // Even an interface the inner class implements is asked of the outer object, so a client sees
    // one object with one identity.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return this->OuterQueryInterface(iid, ppv);
    }
};

// The inner, non-delegating unknown of an aggregated object.
template <class Contained> class CComAggObject : public IUnknown {
public:
    // Two counts are in play: m_dwRef here is the inner object's own, while AddRef on an interface
    // of m_contained counts on the outer object.
    explicit CComAggObject(void* outer) : m_contained(outer) { platform::com::ModuleLock(); }
    virtual ~CComAggObject() {
        m_dwRef = -(0x7FFFFFFF / 2);
        m_contained.FinalRelease();
        platform::com::ModuleUnlock();
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return ULONG(__atomic_add_fetch(&m_dwRef, 1, __ATOMIC_SEQ_CST));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG n = __atomic_sub_fetch(&m_dwRef, 1, __ATOMIC_SEQ_CST);
        if (n == 0)
            delete this;
        return ULONG(n);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // Answered with this object and not from the map, whose pointers pass their calls to the
        // outer object. The outer needs this non-delegating unknown to control the inner object's
        // lifetime.
        if (IsEqualIID(iid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // The AddRef made in here lands on the outer object, since the interface belongs to the
        // contained part.
        return m_contained._InternalQueryInterface(iid, ppv);
    }
    static HRESULT CreateInstance(IUnknown* outer, CComAggObject<Contained>** pp) {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        auto* p = new (std::nothrow) CComAggObject<Contained>(outer);
        if (!p)
            return E_OUTOFMEMORY;
        p->AddRef(); // hold it while FinalConstruct runs
        HRESULT hr = p->m_contained.FinalConstruct();
        if (FAILED(hr)) {
            // Takes the count from 1 to 0 and so deletes the object, running FinalRelease on the
            // way.
            p->Release();
            return hr;
        }
        // Lowers the count without Release(), which would see 0 and delete. The object leaves with
        // a count of 0, as from CComObject::CreateInstance.
        __atomic_sub_fetch(&p->m_dwRef, 1, __ATOMIC_SEQ_CST);
        *pp = p;
        return S_OK;
    }
    LONG m_dwRef = 0;
    CComContainedObject<Contained> m_contained;
};

// An object whose references are module locks (the singleton class factory's).
template <class Base> class CComObjectGlobal : public Base {
public:
    // A constructor cannot return a result, so it is stored; whoever creates the object must check
    // m_hResFinalConstruct before use.
    CComObjectGlobal() { m_hResFinalConstruct = this->FinalConstruct(); }
    virtual ~CComObjectGlobal() { this->FinalRelease(); }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(platform::com::ModuleLock()); }
    // Returns the module's count, not one for this object, and does not delete at 0.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(platform::com::ModuleUnlock()); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return this->_InternalQueryInterface(iid, ppv);
    }
    HRESULT m_hResFinalConstruct;
};

// ---- creators

template <class T> class CComCreator {
public:
    // Has the signature an object map entry expects, hence the untyped outer pointer.
    static HRESULT CreateInstance(void* outer, REFIID riid, void** ppv) {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        T* p = nullptr;
        HRESULT hr = Make(outer, &p);
        if (FAILED(hr))
            return hr;
        // The object arrives with a count of 0. Held once it is 1, a successful QueryInterface
        // makes it 2, and Release leaves the caller's 1. If the interface is missing, the same
        // Release goes from 1 to 0 and destroys the object.
        p->AddRef();
        hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }

private:
    // The overloads are chosen by the type of pp, which lets one CreateInstance serve both
    // wrappers. This one drops outer, as a standalone object has none.
    template <class C> static HRESULT Make(void*, CComObject<C>** pp) {
        return CComObject<C>::CreateInstance(pp);
    }
    template <class C> static HRESULT Make(void* outer, CComAggObject<C>** pp) {
        return CComAggObject<C>::CreateInstance(static_cast<IUnknown*>(outer), pp);
    }
};

// Fills a slot of CComCreator2 for a way of creation the class does not offer: it clears *ppv and
// returns the fixed code.
template <HRESULT hr> class CComFailCreator {
public:
    static HRESULT CreateInstance(void*, REFIID, void** ppv) {
        if (ppv)
            *ppv = nullptr;
        return hr;
    }
};

template <class T1, class T2> class CComCreator2 {
public:
    static HRESULT CreateInstance(void* outer, REFIID riid, void** ppv) {
        // A null outer selects T1, the standalone creator, and any other value T2, the aggregating
        // one.
        return outer ? T2::CreateInstance(outer, riid, ppv) : T1::CreateInstance(nullptr, riid, ppv);
    }
};

// The typedef names the templates without instantiating them, so it may stand inside class x while
// x is still incomplete.
#define DECLARE_AGGREGATABLE(x)                                                                              \
    typedef CComCreator2<CComCreator<CComObject<x>>, CComCreator<CComAggObject<x>>> _CreatorClass;
// Standalone creation works as usual; a non-null outer gets CLASS_E_NOAGGREGATION before an object
// is made.
#define DECLARE_NOT_AGGREGATABLE(x)                                                                          \
    typedef CComCreator2<CComCreator<CComObject<x>>, CComFailCreator<CLASS_E_NOAGGREGATION>> _CreatorClass;
// The reverse case: creation without an outer object fails with E_FAIL.
#define DECLARE_ONLY_AGGREGATABLE(x)                                                                         \
    typedef CComCreator2<CComFailCreator<E_FAIL>, CComCreator<CComAggObject<x>>> _CreatorClass;

// ---- class factories

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    void SetCreator(platform::com::CreatorFunc f) { m_pfnCreateInstance = f; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer && !IsEqualIID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION; // an aggregate asks for the inner unknown only
        // Calls the creator without a null test, so SetCreator must have run; Make does this
        // before it hands the factory out.
        return m_pfnCreateInstance(outer, riid, ppv);
    }
    // Uses the same counter as live objects, so each TRUE needs one FALSE. An extra FALSE would
    // cancel out the count of an object that is still alive.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        if (fLock)
            platform::com::ModuleLock();
        else
            platform::com::ModuleUnlock();
        return S_OK;
    }

    // The factory function an object map entry holds.
    static HRESULT Make(platform::com::CreatorFunc creator, REFIID riid, void** ppv) {
        CComObject<CComClassFactory>* f = nullptr;
        HRESULT hr = CComObject<CComClassFactory>::CreateInstance(&f);
        if (FAILED(hr))
            return hr;
        f->SetCreator(creator);
        // Same hold as in CComCreator: on success the caller's reference remains, on failure
        // Release destroys the factory.
        f->AddRef();
        hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }

private:
    platform::com::CreatorFunc m_pfnCreateInstance = nullptr;
};

// Hands out one object of T to every caller, created on first demand.
template <class T> class CComClassFactorySingleton : public CComClassFactory {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // Callers that arrive during the first creation wait for it to finish. The object is not
        // deleted afterwards. A failing FinalConstruct is not tried again: its stored result goes
        // to this caller and to later ones.
        std::call_once(Once(), [] { Object() = new CComObjectGlobal<T>(); });
        if (FAILED(Object()->m_hResFinalConstruct))
            return Object()->m_hResFinalConstruct;
        // The reference handed out is a module lock, so the module counts as in use while a client
        // holds the singleton.
        return Object()->QueryInterface(riid, ppv);
    }
    // Takes a creator just to match the function type in the object map. It is not stored, because
    // CreateInstance above is overridden and does not call it.
    static HRESULT Make(platform::com::CreatorFunc, REFIID riid, void** ppv) {
        CComObject<CComClassFactorySingleton<T>>* f = nullptr;
        HRESULT hr = CComObject<CComClassFactorySingleton<T>>::CreateInstance(&f);
        if (FAILED(hr))
            return hr;
        f->AddRef();
        hr = f->QueryInterface(riid, ppv);
        f->Release();
        return hr;
    }

private:
    // The flag and the object are static per T and not per factory, so several factories for the
    // same class still give out one object.
    static std::once_flag& Once() {
        static std::once_flag once;
        return once;
    }
    // Returns a reference to the pointer, so the call_once lambda can assign through it.
    static CComObjectGlobal<T>*& Object() {
        static CComObjectGlobal<T>* object = nullptr;
        return object;
    }
};

// Names the class whose Make function OBJECT_ENTRY_AUTO puts into the object map.
#define DECLARE_CLASSFACTORY() typedef CComClassFactory _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY_SINGLETON(obj) typedef CComClassFactorySingleton<obj> _ClassFactoryCreatorClass;

// Registration of a class: see platform/com/Registration.h.
#define DECLARE_REGISTRY_CLASS(description, progId, viProgId, threading, typeLib, programmable)              \
    static const ::platform::com::ClassRegistration* GetRegistration() {                                     \
        static const ::platform::com::ClassRegistration r = {&GetObjectCLSID(), description, progId,         \
                                                             viProgId,          threading,   false,          \
                                                             programmable,      typeLib,     nullptr};       \
        return &r;                                                                                           \
    }
// Puts a null registration in the object map, for a class that describes no registry entries.
#define DECLARE_NO_REGISTRY()                                                                                \
    static const ::platform::com::ClassRegistration* GetRegistration() {                                     \
        return nullptr;                                                                                      \
    }

// ---- coclass

template <class T, const CLSID* pclsid> class CComCoClass {
public:
    // Defaults, replaced by hiding: a class that uses one of these macros itself declares the same
    // name, and OBJECT_ENTRY_AUTO, which looks names up in the class, finds that one first.
    DECLARE_AGGREGATABLE(T)
    DECLARE_CLASSFACTORY()
    DECLARE_NO_REGISTRY()
    static const CLSID& GetObjectCLSID() { return *pclsid; }

    // Sets the thread's error object and returns hr.
    static HRESULT Error(const wchar_t* description, REFIID iid = GUID_NULL, HRESULT hr = E_FAIL) {
        // Best effort: if a step fails, the error object is left unset and hr is still returned,
        // so the real failure is not masked.
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetGUID(iid);
            create->SetDescription(const_cast<LPOLESTR>(description));
            IErrorInfo* info = nullptr;
            // The object is filled through ICreateErrorInfo but handed over as IErrorInfo. Both
            // references are local and are released here; SetErrorInfo keeps its own.
            if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
                SetErrorInfo(0, info);
                info->Release();
            }
            create->Release();
        }
        // Returned unchanged, so a method can end with return Error(L"...").
        return hr;
    }
};

// Use at global scope with an unqualified class name, as cls is pasted into the variable names.
// The entry stands before its link, so it is ready when the link's constructor adds it to the list
// during static initialization.
#define OBJECT_ENTRY_AUTO(clsid, cls)                                                                        \
    namespace {                                                                                              \
    ::platform::com::ObjectMapEntry _objectEntry_##cls = {&(clsid), &cls::_CreatorClass::CreateInstance,     \
                                                          &cls::_ClassFactoryCreatorClass::Make,             \
                                                          &cls::GetRegistration, nullptr};                   \
    ::platform::com::ObjectMapLink _objectLink_##cls(&_objectEntry_##cls);                                   \
    }

// ---- IDispatch from type information

template <class T> class IDispatchImpl : public T {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** pp) override {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        // GetTypeInfoCount reports 1, so index 0 is the one that exists.
        if (iTInfo != 0)
            return DISP_E_BADINDEX;
        return platform::com::CreateTypeInfo(platform::com::InterfaceInfo<T>::Desc(), pp);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT cNames, LCID,
                                            DISPID* ids) override {
        // riid is a reserved argument of IDispatch and has to be IID_NULL; here and in Invoke
        // another value is refused before the names or arguments are looked at.
        if (!IsEqualIID(riid, IID_NULL))
            return DISP_E_UNKNOWNINTERFACE;
        return platform::com::DispGetIDsOfNames(platform::com::InterfaceInfo<T>::Desc(), names, cNames, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* dp,
                                     VARIANT* result, EXCEPINFO* ei, UINT* argErr) override {
        if (!IsEqualIID(riid, IID_NULL))
            return DISP_E_UNKNOWNINTERFACE;
        // The cast to T* makes the address passed that of the interface which the description
        // belongs to.
        return platform::com::DispInvoke(static_cast<T*>(this), platform::com::InterfaceInfo<T>::Desc(), id,
                                         flags, dp, result, ei, argErr);
    }
};

// ---- ISupportErrorInfo for a list of interfaces

template <const IID*... piids> class ISupportErrorInfoImpl : public ISupportErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        // S_OK as soon as one listed IID matches; an empty list gives S_FALSE. S_FALSE is a
        // success code, so callers must compare with S_OK and not use SUCCEEDED.
        return ((IsEqualIID(riid, *piids)) || ...) ? S_OK : S_FALSE;
    }
};

// ---- in-process server module

template <class T> class CAtlDllModuleT : public CAtlModule {
public:
    // Runs while static objects are initialized, so _pAtlModule is null until the module variable
    // has been constructed.
    CAtlDllModuleT() { _pAtlModule = this; }
    // Overridden by the module class: its AppID and type library, when it has them.
    static const platform::com::AppIdRegistration* GetAppIdRegistration() { return nullptr; }
    // Static and reached as T::GetTypeLib(), so the module class replaces it by declaring the same
    // name. Null means that the module has no type library.
    static const platform::com::TypeLibDesc* GetTypeLib() { return nullptr; }

    HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
        return platform::com::ModuleGetClassObject(clsid, riid, ppv, platform::com::g_objectMap);
    }
    // 0 means that no object is alive, no LockServer(TRUE) is open and no singleton reference is
    // held.
    HRESULT DllCanUnloadNow() { return GetLockCount() == 0 ? S_OK : S_FALSE; }
    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) {
        // _pAtlModule is hidden and so lies inside this binary; its address leads to the path of
        // this module and not to that of the program that loaded it.
        std::wstring path = platform::com::ModulePathOf(reinterpret_cast<const void*>(&_pAtlModule));
        return platform::com::ModuleRegisterServer(path.c_str(), platform::com::g_objectMap,
                                                   T::GetAppIdRegistration(),
                                                   bRegTypeLib ? T::GetTypeLib() : nullptr);
    }
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) {
        return platform::com::ModuleUnregisterServer(platform::com::g_objectMap, T::GetAppIdRegistration(),
                                                     bUnRegTypeLib ? T::GetTypeLib() : nullptr);
    }
};

// Defines the module object and the entry points the loader and regsvr call.
#define STRATA_DLL_MODULE(ModuleClass, variable)                                                             \
    CAtlModule* _pAtlModule = nullptr;                                                                       \
    ModuleClass variable;                                                                                    \
    extern "C" STRATA_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {          \
        return variable.DllGetClassObject(rclsid, riid, ppv);                                                \
    }                                                                                                        \
    extern "C" STRATA_EXPORT HRESULT DllCanUnloadNow() {                                                     \
        return variable.DllCanUnloadNow();                                                                   \
    }                                                                                                        \
    extern "C" STRATA_EXPORT HRESULT DllRegisterServer() {                                                   \
        return variable.DllRegisterServer();                                                                 \
    }                                                                                                        \
    extern "C" STRATA_EXPORT HRESULT DllUnregisterServer() {                                                 \
        return variable.DllUnregisterServer();                                                               \
    }                                                                                                        \
    extern "C" STRATA_EXPORT const ::platform::com::TypeLibDesc* DllGetTypeLibDesc() {                       \
        return ModuleClass::GetTypeLib();                                                                    \
    }

// A program (or test) that uses the framework without being a loadable module.
class CAtlExeModule : public CAtlModule {
public:
    // Sets the module pointer just as the DLL module does, but brings no entry points, so a
    // program can create framework objects directly.
    CAtlExeModule() { _pAtlModule = this; }
};
// Use once per program, at global scope. The pointer is defined here too, so this cannot be
// combined with STRATA_DLL_MODULE in one binary.
#define STRATA_EXE_MODULE(variable)                                                                          \
    CAtlModule* _pAtlModule = nullptr;                                                                       \
    CAtlExeModule variable;
