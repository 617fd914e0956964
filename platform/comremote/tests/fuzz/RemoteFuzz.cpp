// Hostile stub data into the exporter's argument decoding: every method of the test
// interface, and object references.
#include "platform/comremote/RemoteInternal.h"
#include "platform/comremote/tests/RemoteTest.h"

#include <cstddef>
#include <cstdint>

using namespace platform::com;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const InterfaceDesc& desc = InterfaceInfo<IRemoteTest>::Desc();
    unsigned pick = data[0];
    if (pick == 0xFF) {
        std::vector<uint8_t> ref(data + 1, data + size);
        void* p = nullptr;
        // A reference to this process that names nothing pending, or a malformed one:
        // both refused before any connection is tried for the malformed ones.
        if (UnmarshalObjectReference(ref, IID_IUnknown, &p) == S_OK && p)
            static_cast<IUnknown*>(p)->Release();
        return 0;
    }
    if (pick >= 0xF0 && pick < 0xF0 + 8) {
        // The hand-written stubs against a memory stream: Read/Write/Seek/... by slot.
        static IStream* stream = [] {
            IStream* s = nullptr;
            CreateStreamOnHGlobal(nullptr, TRUE, &s);
            return s;
        }();
        unsigned slot = 3 + (size > 1 ? data[1] % 12 : 0);
        // CopyTo and Clone reach other objects through references; SetSize and Seek
        // let the stream grow to whatever size is asked, which is the stream's business.
        if (slot == 5 || slot == 6 || slot == 7 || slot == 13)
            return 0;
        RawStub stub = detail::RawStubFor((pick & 1) ? IID_IDispatch : IID_IStream);
        if (!stub || (pick & 1))
            return 0;
        std::vector<uint8_t> out;
        try {
            stub(stream, slot, data + 2, size > 2 ? size - 2 : 0, &out);
        } catch (const platform::rpc::RpcException&) {
        }
        return 0;
    }
    const MethodDesc& m = desc.methods[pick % desc.methodCount];
    try {
        detail::ArgFrame frame(m);
        platform::rpc::NdrDecoder in(data + 1, size - 1);
        frame.DecodeIn(in);
        platform::rpc::NdrEncoder out;
        frame.EncodeOut(out);
    } catch (const platform::rpc::RpcException&) {
    }
    return 0;
}
