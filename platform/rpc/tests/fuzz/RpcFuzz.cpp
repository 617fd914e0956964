// Hostile bytes into the PDU and stub decoders: the first byte picks the decoder.
#include "platform/rpc/Ndr.h"
#include "platform/rpc/Pdu.h"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace platform::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t pick = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    // Splits the first byte's range in half: 0 to 127 tries the PDU decoders, 128 to 255 the stub
    // decoder.
    if (pick < 128) {
        pdu::Header h;
        if (pdu::ParseHeader(bytes.data(), bytes.size(), &h) != RPC_S_OK)
            return 0;
        std::vector<uint8_t> stub;
        pdu::Bind bind;
        pdu::BindAck ack;
        pdu::BindNak nak;
        pdu::Request request;
        pdu::Response response;
        pdu::Fault fault;
        pdu::Credentials credentials;
        // Every decoder gets the same bytes, whatever type the header names, because each must
        // cope with a PDU of another kind. Results are ignored; only a crash or hang counts.
        pdu::DecodeBind(bytes, &bind);
        // Credentials sit inside the bind's authentication value, so they can be decoded only when
        // the bind produced one.
        if (bind.auth)
            pdu::DecodeCredentials(bind.auth->value, &credentials);
        pdu::DecodeBindAck(bytes, &ack);
        pdu::DecodeBindNak(bytes, &nak);
        pdu::DecodeRequest(bytes, &request, &stub);
        pdu::DecodeResponse(bytes, &response, &stub);
        pdu::DecodeFault(bytes, &fault);
        return 0;
    }
    // A stub reading a mix of values, as generated stubs do.
    try {
        NdrDecoder d(bytes);
        // Stops when the bytes run out, or after 64 values to bound the work per input.
        for (int i = 0; i < 64 && d.Remaining(); ++i) {
            // The selector byte comes from the stream itself, so the fuzzer controls the sequence
            // of reads: 20 % 9 is 2 and reads an ANSI string, while remainder 8 falls to the GUID.
            switch (d.GetU8() % 9) {
            case 0:
                d.GetWideString();
                break;
            case 1:
                d.GetByteArray();
                break;
            case 2:
                d.GetAnsiString();
                break;
            case 3:
                d.GetWideChars();
                break;
            case 4:
                d.GetContextHandle();
                break;
            case 5: {
                std::vector<uint8_t> r;
                d.GetInterfaceBlob(&r);
                break;
            }
            case 6:
                d.GetU64();
                break;
            case 7: {
                bool isNull;
                d.GetUniqueWideString(&isNull);
                break;
            }
            default:
                d.GetGuid();
                break;
            }
        }
    } catch (const RpcException&) {
    }
    return 0;
}
