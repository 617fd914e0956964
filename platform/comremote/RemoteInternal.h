// Shared between the sources of the cross-process layer; not for callers.
#pragma once

#include "platform/comremote/RemoteCom.h"
#include "platform/rpc/NdrAutomation.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::com::detail {

// Arguments of one method by its descriptor, on both sides of a call. argv is what
// the invoke thunks take: argv[i] points at storage of parameter i's declared type.
class ArgFrame {
public:
    explicit ArgFrame(const MethodDesc& method);
    ~ArgFrame();
    ArgFrame(const ArgFrame&) = delete;
    ArgFrame& operator=(const ArgFrame&) = delete;

    // Client: [in] and [in,out] values from the caller's argv.
    void EncodeIn(rpc::NdrEncoder& out, void** argv) const;
    // Client: [out] and [in,out] values into the caller's storage (old [in,out] values
    // are freed first). On a failed call, ClearOut zeroes the [out]-only values.
    void DecodeOut(rpc::NdrDecoder& in, void** argv) const;
    void ClearOut(void** argv) const;

    // Server: builds storage from the request; Argv() is then ready for the thunk.
    void DecodeIn(rpc::NdrDecoder& in);
    void** Argv() { return argv_.data(); }
    // Server: the [out] and [in,out] values after the call (ownership stays here; all
    // is freed when the frame goes).
    void EncodeOut(rpc::NdrEncoder& out) const;

    // Whether every parameter can be marshalled.
    static bool Supported(const MethodDesc& method);

private:
    struct Slot;
    const MethodDesc& method_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<void*> argv_;
    bool serverSide_ = false;
};

// The descriptor of iid from the proxy registry or the process's type libraries.
const InterfaceDesc* DescriptorOf(REFIID iid);
// True when `declaring` is iid's interface or one of its bases.
bool DeclaresFor(const InterfaceDesc& itf, const InterfaceDesc& declaring);

// Error objects across the wire (after the results of a failed call).
void EncodeErrorInfo(rpc::NdrEncoder& out);
void DecodeErrorInfo(rpc::NdrDecoder& in);

// HRESULT for a failed RPC status on a proxy call.
HRESULT DisconnectCode(RPC_STATUS status);

// The hand-written stub of iid, or null (for the fuzz target).
RawStub RawStubFor(REFIID iid);

// Registers the built-in proxies (IUnknown, IClassFactory, streams).
void RegisterBuiltinProxies();

// ---- hand-over streams
// A stream made by remote::CreateHandOverStream answers this (private) interface with a
// copy of its content, its position and its Stat, taken without moving it.
// {6A3E2F10-7C1B-4E55-9B0D-2C8F4A1E0B03}
constexpr GUID kHandOverIid = {0x6A3E2F10, 0x7C1B, 0x4E55, {0x9B, 0x0D, 0x2C, 0x8F, 0x4A, 0x1E, 0x0B, 0x03}};
struct HandOverCopy {
    // The content: `size` bytes at `offset` of storage (a received reference keeps the
    // whole reference as storage rather than copying the content out of it).
    std::vector<uint8_t> storage;
    size_t offset = 0, size = 0;
    const uint8_t* Data() const { return storage.data() + offset; }
    uint64_t position = 0;
    STATSTG stat{}; // pwcsName unused: the name is kept in name
    bool hasName = false;
    std::wstring name;
};
struct IHandOver : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Copy(HandOverCopy* copy) = 0;

protected:
    ~IHandOver() = default;
};
// Largest content that travels with a reference; a bigger stream is read through calls.
constexpr size_t kMaxHandOverBytes = 64u * 1024 * 1024;

// What a proxy of a handed-over stream serves itself: reads, seeks and Stat come from
// the copy while `live`; the first call that could change the stream or depend on its
// owner ends that (the owner's stream is first moved to the proxy's position).
struct HandOverState {
    std::mutex lock;
    bool live = true;
    HandOverCopy copy;
};
// The hand-over state of a proxy's object, or null for a stream read through calls.
std::shared_ptr<HandOverState> HandOverOf(ProxyManager* manager);
// Ends the proxy's use of its copy: the owner's stream is moved to the position the
// proxy reached. S_OK when there was nothing to end.
HRESULT EndHandOver(ProxyManager* manager);

// Activation (Activation.cpp).
HRESULT ActivateLocalServer(REFCLSID clsid, REFIID riid, void** ppv);
void PublishClassTable();
bool CallerMayLaunch(REFCLSID clsid, uint32_t uid);
bool CallerMayAccess(uint32_t uid);

// Exporter calls used by activation: the class object of a running process.
HRESULT RemoteGetClassObject(const std::wstring& endpoint, REFCLSID clsid, REFIID riid, void** ppv);

} // namespace platform::com::detail
