// Interface EngineScanRpc 1.0 {FF8FB72D-2892-4E41-9BD7-67F5080EA901}: scans on a scan
// context whose reports are fetched as a record stream (ScanChannelFetch). Procedures 3
// and 4 are the engine's: they keep their numbers, have no shape here and are answered
// RPC_S_CANNOT_SUPPORT; a number past 10 is "procedure number out of range".
//
// Client: procedures raise the call's status when the call fails; the context handle
// travels on the binding it was opened on. Server: register EngineScanRpc_v1_0_s_ifspec
// with an EngineScanRpc_v1_0_epv_t; contexts left open when a connection drops are
// given to its scan_context_t_rundown.
#pragma once

#include "platform/rpc/Rpc.h"

#include <cstdint>

// Procedure numbers, in the order of the interface definition.
enum EngineScanRpc_opnum : unsigned {
    ScanChannelOpen_opnum = 0,
    ScanChannelClose_opnum = 1,
    ScanChannelFetch_opnum = 2,
    ScanReserved3_opnum = 3,
    ScanReserved4_opnum = 4,
    ScanFile_opnum = 5,
    ScanProc6_opnum = 6,
    ScanProc7_opnum = 7,
    ScanProc8_opnum = 8,
    ScanBuffer_opnum = 9,
    ScanProc10_opnum = 10,
    EngineScanRpc_procedure_count = 11
};

typedef void* scan_context_t;

// 68 bytes on the wire: twelve longs, eleven action bytes, one pad byte, two longs.
struct scan_params_t {
    ULONG reserved0;
    ULONG max_time_ms;
    ULONG reserved8;
    ULONG max_arch_level;
    ULONG max_arch_size;
    ULONG max_compression_ratio;
    ULONG max_size_to_extract;
    ULONG ratio_check_threshold;
    ULONG flags;
    ULONG reserved36;
    ULONG reserved40;
    ULONG reserved44;
    CHAR actions[11];
    CHAR pad59;
    ULONG reserved60;
    ULONG reserved64;
};

void ScanChannelOpen(handle_t binding, scan_context_t* context);
void ScanChannelClose(handle_t binding, scan_context_t* context);
LONG ScanChannelFetch(handle_t binding, scan_context_t context, LONG capacity, CHAR* buffer);
void ScanReserved3(handle_t binding);
void ScanReserved4(handle_t binding);
void ScanFile(handle_t binding, scan_context_t context, scan_params_t* params, WCHAR* path);
void ScanProc6(handle_t binding, scan_context_t context, scan_params_t* params);
void ScanProc7(handle_t binding, scan_context_t context, scan_params_t* params, CHAR value);
void ScanProc8(handle_t binding, scan_context_t context, scan_params_t* params);
void ScanBuffer(handle_t binding, scan_context_t context, scan_params_t* params, CHAR* data, LONG length,
                LONGLONG value);
void ScanProc10(handle_t binding, LONG* size, CHAR** block);

struct EngineScanRpc_v1_0_epv_t {
    void (*ScanChannelOpen)(handle_t binding, scan_context_t* context);
    void (*ScanChannelClose)(handle_t binding, scan_context_t* context);
    LONG (*ScanChannelFetch)(handle_t binding, scan_context_t context, LONG capacity, CHAR* buffer);
    void (*ScanFile)(handle_t binding, scan_context_t context, scan_params_t* params, WCHAR* path);
    void (*ScanProc6)(handle_t binding, scan_context_t context, scan_params_t* params);
    void (*ScanProc7)(handle_t binding, scan_context_t context, scan_params_t* params, CHAR value);
    void (*ScanProc8)(handle_t binding, scan_context_t context, scan_params_t* params);
    void (*ScanBuffer)(handle_t binding, scan_context_t context, scan_params_t* params, CHAR* data,
                       LONG length, LONGLONG value);
    void (*ScanProc10)(handle_t binding, LONG* size, CHAR** block);
    void (*scan_context_t_rundown)(scan_context_t context);
};

extern RPC_IF_HANDLE EngineScanRpc_v1_0_c_ifspec;
extern RPC_IF_HANDLE EngineScanRpc_v1_0_s_ifspec;
