// What the binding, client and server halves of the runtime share.
#pragma once

#include "platform/rpc/Rpc.h"
#include "platform/rpc/Transport.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::rpc::detail {

// A client connection: one call at a time, interfaces bound on it by context id.
struct ClientConnection {
    std::unique_ptr<Stream> stream;
    uint16_t maxXmit = 0;
    uint16_t maxRecv = 0;
    bool zeroRuns = false; // the server reads zero-run fragments
    // Kept from call to call: a call's bytes go out of and come into memory already mapped.
    std::vector<uint8_t> wire, fragment, more;
    // Only looked up, never listed in order: comparing sizes first keeps GCC 12 from a
    // false -Wstringop-overread in the standard three-way compare of byte vectors.
    struct KeyLess {
        bool operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
            if (a.size() != b.size())
                return a.size() < b.size();
            return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
        }
    };
    std::map<std::vector<uint8_t>, uint16_t, KeyLess> contexts; // interface id bytes -> context id
    uint16_t nextContext = 0;
    uint32_t nextCall = 1;
    ClientIdentity server; // who answered (local sockets)
};

// Connections of one binding and its copies; the server keeps context handles per
// association group, so every connection here joins the same group.
struct Association {
    std::mutex mutex;
    std::vector<std::unique_ptr<ClientConnection>> idle;
    uint32_t group = 0;
};

constexpr uint32_t kClientBindingMagic = 0x52504342; // live client binding
constexpr uint32_t kCallBindingMagic = 0x52504353;   // binding handle of a server call

struct BindingBase {
    uint32_t magic = 0;
};

struct ClientBinding : BindingBase {
    std::wstring objectUuid, protseqName, netaddr, endpoint, options;
    Protseq protseq = Protseq::Lrpc;
    DWORD callTimeoutMs = 0;
    unsigned comTimeout = RPC_C_BINDING_DEFAULT_TIMEOUT;
    ULONG authnLevel = RPC_C_AUTHN_LEVEL_NONE;
    ULONG authnSvc = RPC_C_AUTHN_NONE;
    bool hasIdentity = false;
    std::wstring user, domain, password;
    std::function<RPC_STATUS()> connectCheck;
    std::shared_ptr<Association> association = std::make_shared<Association>();
    ~ClientBinding();
};

class ServerCallBase;
struct CallBinding : BindingBase {
    ServerCallBase* call = nullptr;
};

// The call being served on this thread (server routines and client callbacks).
ServerCallBase*& CurrentCall();

class ServerCallBase : public ServerCall {
public:
    ServerCallBase() {
        binding_.magic = kCallBindingMagic;
        binding_.call = this;
    }
    ~ServerCallBase() override { binding_.magic = 0; }
    RPC_BINDING_HANDLE Binding() override { return &binding_; }
    virtual ULONG AuthnLevel() const = 0;
    virtual ULONG AuthnSvc() const = 0;
    // The client has closed its connection while the call runs.
    virtual bool ClientGone() const { return false; }
    virtual ULONG ProtocolSequence() const { return RPC_PROTSEQ_LRPC; }
    virtual GUID InterfaceUuid() const { return GUID_NULL; }

private:
    CallBinding binding_;
};

// Validates a binding handle given by a caller.
ClientBinding* LiveClientBinding(RPC_BINDING_HANDLE handle);
void RegisterClientBinding(ClientBinding* binding);
void UnregisterClientBinding(ClientBinding* binding);

// Interface id as bytes (uuid + major + minor) for map keys.
std::vector<uint8_t> InterfaceKey(const RPC_SYNTAX_IDENTIFIER& id);

// Makes the start of server connection threads fail, as it does in a process that has
// no threads left (tests).
void FailConnectionThreadsForTest(bool fail);

// Runs a routine for a call and turns what it throws into a fault status.
RPC_STATUS RunRoutine(RpcRoutine routine, ServerCallBase& call, const std::vector<uint8_t>& in,
                      std::vector<uint8_t>* out);

} // namespace platform::rpc::detail
