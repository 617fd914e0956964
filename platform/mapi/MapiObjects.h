// Building blocks of the MAPI subset: reference-counted objects, the property bag
// every property object keeps, its copying into MAPI buffers, and tables of rows.
#pragma once

#include "platform/mapi/MAPIX.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

#ifndef MAPI_E_INVALID_TYPE
#define MAPI_E_INVALID_TYPE ((HRESULT)0x80040302L)
#endif

namespace platform::mapi {

// One interface and the ones it derives from, counted; the last Release deletes.
template <class Interface> class MapiObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!Accepts(iid))
            return E_NOINTERFACE;
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    virtual ~MapiObject() = default;

protected:
    // IUnknown and the interface's own id; derived classes add their bases.
    virtual bool Accepts(REFIID iid) const { return iid == IID_IUnknown; }

private:
    std::atomic<ULONG> refs_{1};
};

// A property's value, whatever its type.
struct Prop {
    ULONG tag = 0;
    LONGLONG number = 0; // PT_I2, PT_LONG, PT_BOOLEAN, PT_I8, PT_ERROR
    std::wstring text;   // PT_UNICODE
    std::string bytes;   // PT_STRING8, PT_BINARY
};

class PropBag {
public:
    // Copies one value; MAPI_E_INVALID_TYPE for a type the store does not keep,
    // MAPI_E_INVALID_PARAMETER for a null text or data pointer.
    HRESULT Set(const SPropValue& value);
    void Set(const Prop& prop) { props_[PROP_ID(prop.tag)] = prop; }
    void SetLong(ULONG tag, LONG value);
    void SetText(ULONG tag, const std::wstring& value);
    void SetBinary(ULONG tag, const std::string& value);
    // The value for a tag: same id, and the same type or the other string type
    // (converted); PT_UNSPECIFIED takes the stored type. Null when missing.
    bool Find(ULONG tag, Prop& out) const;
    std::wstring Text(ULONG tag) const;
    LONGLONG Number(ULONG tag, LONGLONG fallback = 0) const;
    bool Has(ULONG tag) const;
    void Erase(ULONG tag) { props_.erase(PROP_ID(tag)); }
    std::vector<Prop> All() const;

private:
    std::map<ULONG, Prop> props_;
};

// The values for the tags (all values when tags is null) as one MAPI buffer; a tag
// without a value gives PT_ERROR with MAPI_E_NOT_FOUND and MAPI_W_ERRORS_RETURNED.
HRESULT CopyProps(const PropBag& bag, LPSPropTagArray tags, ULONG* count, LPSPropValue* out);
// SetProps over a bag: failures go to the problem array (when asked for).
HRESULT SetPropsOn(PropBag& bag, ULONG count, LPSPropValue values, LPSPropProblemArray* problems);

// An IMAPIProp object over a bag; OpenProperty is not supported unless overridden.
template <class Interface> class PropObject : public MapiObject<Interface> {
public:
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG, ULONG* count,
                                       LPSPropValue* out) override {
        HRESULT hr = Check();
        return FAILED(hr) ? hr : CopyProps(bag_, tags, count, out);
    }
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG, LPCIID, ULONG, ULONG, IUnknown** out) override {
        if (out)
            *out = nullptr;
        return MAPI_E_NO_SUPPORT;
    }
    HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                       LPSPropProblemArray* problems) override {
        HRESULT hr = Check();
        return FAILED(hr) ? hr : SetPropsOn(bag_, count, values, problems);
    }

protected:
    bool Accepts(REFIID iid) const override {
        return iid == IID_IMAPIProp || MapiObject<Interface>::Accepts(iid);
    }
    // Whether the object may be used now (its session alive).
    virtual HRESULT Check() const { return S_OK; }
    PropBag bag_;
};

// A table over rows fixed when it is made.
HRESULT MakeTable(std::vector<PropBag> rows, IMAPITable** out);

// Hex text of bytes, and back (false for text that is not hex).
std::string Hex(const std::string& bytes);
bool FromHex(const std::string& hex, std::string& bytes);

} // namespace platform::mapi
