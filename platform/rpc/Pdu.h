// Connection-oriented PDUs: the 16-byte common header (version 5.0, type, flags, data
// representation, fragment length, auth length, call id) and the bodies the runtime
// uses: bind / alter_context (+ their acks), bind_nak, request, response, fault,
// shutdown. Decoding checks every length against the bytes at hand and fails with
// RPC_S_PROTOCOL_ERROR; nothing read from a peer is trusted.
//
// Auth trailer: when auth_length is nonzero the last 8 + auth_length bytes of a bind
// are the trailer (type, level, pad, reserved, context id) and its value. Over TLS the
// value carries the caller's credentials (inside the encrypted channel only).
#pragma once

#include "platform/rpc/Rpc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::rpc::pdu {

enum PacketType : uint8_t {
    kRequest = 0,
    kResponse = 2,
    kFault = 3,
    kBind = 11,
    kBindAck = 12,
    kBindNak = 13,
    kAlterContext = 14,
    kAlterContextResp = 15,
    kShutdown = 17,
};

enum Flags : uint8_t {
    kFirstFrag = 0x01,
    kLastFrag = 0x02,
    // On a bind and its ack: this side reads zero-run fragments. On a request or a
    // response: the fragment's stub data is a run of zero bytes, given by its length.
    kZeroRun = 0x08,
    kDidNotExecute = 0x20,
    kObjectUuid = 0x80,
};

constexpr size_t kHeaderSize = 16;
constexpr uint16_t kMaxFragDefault = 16384;
// Offered on local sockets, where no record size bounds a fragment: fewer, larger
// fragments for big arguments (a multiple of 8, within the 16-bit length).
constexpr uint16_t kMaxFragLocal = 65528;
constexpr uint16_t kMinFrag = 1024;
// Zero bytes worth a fragment of their own, and the most one such fragment stands for.
constexpr size_t kMinZeroRun = 2048;
constexpr uint32_t kMaxZeroRun = 1u << 20;

struct Header {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t fragLength = 0;
    uint16_t authLength = 0;
    uint32_t callId = 0;
};

// The transfer syntax every context is bound with (little-endian NDR).
extern const RPC_SYNTAX_IDENTIFIER kNdrSyntax;

struct AuthTrailer {
    uint8_t type = 0;
    uint8_t level = 0;
    std::vector<uint8_t> value;
};

struct Bind { // also alter_context
    uint16_t maxXmit = kMaxFragDefault;
    uint16_t maxRecv = kMaxFragDefault;
    uint32_t assocGroup = 0;
    uint16_t contextId = 0;
    RPC_SYNTAX_IDENTIFIER abstract{};
    bool ndrOffered = false;
    bool zeroRuns = false;
    std::optional<AuthTrailer> auth;
};

struct BindAck { // also alter_context_resp
    uint16_t maxXmit = kMaxFragDefault;
    uint16_t maxRecv = kMaxFragDefault;
    uint32_t assocGroup = 0;
    uint16_t result = 0; // 0 accepted, 2 provider rejection
    uint16_t reason = 0; // 1 abstract syntax not supported, 2 transfer syntaxes not supported
    bool zeroRuns = false;
};

struct BindNak {
    uint16_t reason = 0;
    uint32_t status = 0; // the RPC status the client reports
};

struct Request {
    uint32_t allocHint = 0;
    uint16_t contextId = 0;
    uint16_t opnum = 0;
    std::optional<GUID> object;
};

struct Response {
    uint32_t allocHint = 0;
    uint16_t contextId = 0;
};

struct Fault {
    uint16_t contextId = 0;
    uint32_t status = 0;
};

// Parses the common header of a fragment (first 16 bytes). Fails for a wrong
// version, a non little-endian data representation or impossible lengths.
RPC_STATUS ParseHeader(const uint8_t* data, size_t size, Header* header);

// Whole fragments: header plus body. Encoders return the fragment bytes.
std::vector<uint8_t> EncodeBind(uint8_t type, uint32_t callId, const Bind& bind);
std::vector<uint8_t> EncodeBindAck(uint8_t type, uint32_t callId, const BindAck& ack);
std::vector<uint8_t> EncodeBindNak(uint32_t callId, const BindNak& nak);
std::vector<uint8_t> EncodeFault(uint32_t callId, const Fault& fault, uint8_t extraFlags = 0);
std::vector<uint8_t> EncodeShutdown();
// Splits stub data into request or response fragments of at most maxFrag bytes. With
// zeroRuns (the peer reads them) long runs of zero bytes travel as their length only.
std::vector<std::vector<uint8_t>> EncodeRequest(uint32_t callId, const Request& request,
                                                const std::vector<uint8_t>& stub, uint16_t maxFrag,
                                                bool zeroRuns = false);
std::vector<std::vector<uint8_t>> EncodeResponse(uint32_t callId, const Response& response,
                                                 const std::vector<uint8_t>& stub, uint16_t maxFrag,
                                                 bool zeroRuns = false);
// The same fragments appended to wire back to back, to be sent in one write.
void EncodeRequestTo(std::vector<uint8_t>* wire, uint32_t callId, const Request& request,
                     const std::vector<uint8_t>& stub, uint16_t maxFrag, bool zeroRuns);
void EncodeResponseTo(std::vector<uint8_t>* wire, uint32_t callId, const Response& response,
                      const std::vector<uint8_t>& stub, uint16_t maxFrag, bool zeroRuns);

// Body decoders: fragment is the whole fragment (header included).
RPC_STATUS DecodeBind(const std::vector<uint8_t>& fragment, Bind* bind);
RPC_STATUS DecodeBindAck(const std::vector<uint8_t>& fragment, BindAck* ack);
RPC_STATUS DecodeBindNak(const std::vector<uint8_t>& fragment, BindNak* nak);
// Appends the fragment's stub data to stub.
RPC_STATUS DecodeRequest(const std::vector<uint8_t>& fragment, Request* request, std::vector<uint8_t>* stub);
RPC_STATUS DecodeResponse(const std::vector<uint8_t>& fragment, Response* response,
                          std::vector<uint8_t>* stub);
RPC_STATUS DecodeFault(const std::vector<uint8_t>& fragment, Fault* fault);

// The credentials travelling in a TCP bind's auth value.
struct Credentials {
    std::wstring user, domain, password;
};
std::vector<uint8_t> EncodeCredentials(const Credentials& credentials);
RPC_STATUS DecodeCredentials(const std::vector<uint8_t>& value, Credentials* credentials);

} // namespace platform::rpc::pdu
