// Hostile stub data into the VARIANT and SAFEARRAY decoders.
#include "platform/rpc/NdrAutomation.h"

#include <cstddef>
#include <cstdint>

using namespace platform::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    NdrDecoder dec(data + 1, size - 1);
    try {
        // The lowest bit of the first byte picks the decoder: odd reads a SAFEARRAY, even a
        // VARIANT. Cleanup runs only after a successful decode; an RpcException is an ordinary
        // refusal.
        if (data[0] & 1) {
            SAFEARRAY* sa = GetSafeArray(dec);
            if (sa)
                SafeArrayDestroy(sa);
        } else {
            VARIANT v;
            GetVariant(dec, &v);
            VariantClear(&v);
        }
    } catch (const RpcException&) {
    }
    return 0;
}
