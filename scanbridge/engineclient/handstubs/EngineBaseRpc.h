// Interface EngineBaseRpc 1.8 {68614B32-442A-486D-8B5E-5101345524F1}: engine
// information, readiness and base reload (procedures 0 to 2). Procedures 3 to 25 are
// the engine's: they keep their numbers, have no shape here and are answered
// RPC_S_CANNOT_SUPPORT; a number past 25 is "procedure number out of range".
//
// Client: the procedures below raise the call's status (RpcRaiseException) when the
// call fails; out-arrays and strings are allocated with the stub allocator and belong
// to the caller (free). Server: register EngineBaseRpc_v1_8_s_ifspec with a manager
// vector of type EngineBaseRpc_v1_8_epv_t; what the manager leaves in out-parameters
// (allocated with malloc) is freed by the stub after sending.
#pragma once

#include "platform/rpc/Rpc.h"

// Procedure numbers, in the order of the interface definition.
enum EngineBaseRpc_opnum : unsigned {
    EngineGetInfo_opnum = 0,
    EngineIsReady_opnum = 1,
    EngineReloadBases_opnum = 2,
    EngineBaseRpc_first_reserved_opnum = 3,
    EngineBaseRpc_procedure_count = 26
};

struct engine_version_t {
    USHORT v1;
    USHORT v2;
    USHORT v3;
    USHORT v4;
};

struct base_file_record_t {
    WCHAR* name;
    ULONG time;
    ULONG record_count;
    ULONG reserved12;
    ULONG reserved16;
    ULONG reserved20;
    ULONG reserved24;
    ULONG reserved28;
    ULONG state;
};

void EngineGetInfo(handle_t binding, engine_version_t* version_a, engine_version_t* version_b, LONG* value_c,
                   LONG* value_d, LONG* text_length, WCHAR** text, LONG* record_count,
                   base_file_record_t** records);
LONG EngineIsReady(handle_t binding);
LONG EngineReloadBases(handle_t binding, WCHAR* text);

struct EngineBaseRpc_v1_8_epv_t {
    void (*EngineGetInfo)(handle_t binding, engine_version_t* version_a, engine_version_t* version_b,
                          LONG* value_c, LONG* value_d, LONG* text_length, WCHAR** text, LONG* record_count,
                          base_file_record_t** records);
    LONG (*EngineIsReady)(handle_t binding);
    LONG (*EngineReloadBases)(handle_t binding, WCHAR* text);
};

extern RPC_IF_HANDLE EngineBaseRpc_v1_8_c_ifspec;
extern RPC_IF_HANDLE EngineBaseRpc_v1_8_s_ifspec;
