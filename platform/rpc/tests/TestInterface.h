// A small RPC interface with hand-written stubs, served by the tests in process and by
// rpc_testpeer in another process. Client wrappers return the call's status.
#pragma once

#include "platform/rpc/Rpc.h"

#include <chrono>
#include <string>
#include <vector>

namespace rpctest {

enum Op : unsigned {
    kEcho,
    kRaise,
    kWait,
    kBigIn,
    kBigOut,
    kCallBack,
    kOpenCtx,
    kReadCtx,
    kCloseCtx,
    kWhoAmI,
    kParkUntilGone,
    kOpnum
};

extern const RPC_INTERFACE_SPEC kTestSpec;
// Same routines under another interface id, never registered.
extern const RPC_INTERFACE_SPEC kUnknownSpec;

RPC_STATUS Echo(RPC_BINDING_HANDLE h, const std::wstring& in, std::wstring* out);
RPC_STATUS Raise(RPC_BINDING_HANDLE h, uint32_t code);
RPC_STATUS Wait(RPC_BINDING_HANDLE h);
RPC_STATUS BigIn(RPC_BINDING_HANDLE h, const std::vector<uint8_t>& data, uint32_t* size, uint32_t* sum);
RPC_STATUS BigOut(RPC_BINDING_HANDLE h, uint32_t n, std::vector<uint8_t>* out);
// The server calls the client back n times; each callback doubles its argument.
RPC_STATUS CallBack(RPC_BINDING_HANDLE h, uint32_t n, uint32_t* sum);
RPC_STATUS OpenCtx(RPC_BINDING_HANDLE h, uint32_t value, NDR_CCONTEXT* ctx);
RPC_STATUS ReadCtx(NDR_CCONTEXT ctx, uint32_t* value);
RPC_STATUS CloseCtx(NDR_CCONTEXT* ctx);
RPC_STATUS WhoAmI(RPC_BINDING_HANDLE h, std::wstring* name);
// Parks until the gate opens or the client goes away (RpcServerTestCancel).
RPC_STATUS ParkUntilGone(RPC_BINDING_HANDLE h);
// The opnum and locality RpcServerInqCallAttributesW reports for the call.
RPC_STATUS Opnum(RPC_BINDING_HANDLE h, uint32_t* opnum, uint32_t* locality);

// Server-side state of this process.
void OpenGate();                                         // releases every Wait call, now and later
bool WaitEntered(int calls, std::chrono::seconds bound); // Wait calls in progress
bool WaitRundowns(int count, std::chrono::seconds bound);
int Rundowns();
bool WaitGone(int count, std::chrono::seconds bound); // parked calls whose client went away
int Gone();
void SetDenyAll(bool deny); // the security callback refuses everything
RPC_STATUS SecurityCallback(RPC_IF_HANDLE ifSpec, void* context);
// The name the security callback last saw (RpcBindingInqAuthClientW).
std::wstring LastCallbackName();

uint32_t Checksum(const std::vector<uint8_t>& data);
std::vector<uint8_t> Pattern(uint32_t n);

} // namespace rpctest
