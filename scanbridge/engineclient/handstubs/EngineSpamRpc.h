// Interface EngineSpamRpc 1.2 {0B46FEC7-F001-47E1-B352-D732D7363B7D}: the anti-spam
// checks of a message named by a file path (0 wide, 3 narrow) or carried as text (1
// wide, 2 narrow). Narrow strings are in the ANSI code page. "ptr" arguments may be
// null; in/out buffers hold exactly their capacity on the wire.
#pragma once

#include "platform/rpc/Rpc.h"

// Procedure numbers, in the order of the interface definition.
enum EngineSpamRpc_opnum : unsigned {
    // Each number is also the index of the routine in the server's kRoutines, so the two orders
    // must change together. The narrow file check comes last, after both text checks.
    SpamCheckFileW_opnum = 0,
    SpamCheckTextW_opnum = 1,
    SpamCheckTextA_opnum = 2,
    SpamCheckFileA_opnum = 3,
    // Sizes the server's routine table, so it must stay one above the highest procedure number.
    EngineSpamRpc_procedure_count = 4
};

// Only path must be non-null among the pointers. score, number2 and value go both ways: what they
// hold is sent, then replaced by the answer. The reply buffers do too, so all of their capacity
// must be readable before the call. Capacities count characters and may not be negative, even for
// a null buffer.
LONG SpamCheckFileW(handle_t binding, LONG options, WCHAR* list, WCHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, WCHAR* path, WCHAR* text3, LONG* score,
                    LONG capacity1, WCHAR* reply1, LONG* number2, LONG capacity2, WCHAR* reply2,
                    LONGLONG* value);
// text_length counts characters, and the text needs no terminator. A null text is allowed when the
// length is 0.
LONG SpamCheckTextW(handle_t binding, LONG options, WCHAR* list, WCHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, LONG text_length, WCHAR* text, WCHAR* text3,
                    LONG* score, LONG capacity1, WCHAR* reply1, LONG* number2, LONG capacity2, WCHAR* reply2,
                    LONGLONG* value);
// Here the text length and both capacities count bytes, not letters, which differ in a multi-byte
// code page.
LONG SpamCheckTextA(handle_t binding, LONG options, CHAR* list, CHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, LONG text_length, CHAR* text, CHAR* text3,
                    LONG* score, LONG capacity1, CHAR* reply1, LONG* number2, LONG capacity2, CHAR* reply2,
                    LONGLONG* value);
LONG SpamCheckFileA(handle_t binding, LONG options, CHAR* list, CHAR* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, CHAR* path, CHAR* text3, LONG* score,
                    LONG capacity1, CHAR* reply1, LONG* number2, LONG capacity2, CHAR* reply2,
                    LONGLONG* value);

// The server's implementation, called by the server stubs through these pointers. Strings and
// buffers passed in belong to the stub and last only for the call.
struct EngineSpamRpc_v1_2_epv_t {
    LONG(*SpamCheckFileW)
    (handle_t binding, LONG options, WCHAR* list, WCHAR* text2, LONG max_time_zone, LONG min_time_zone,
     LONG score_time_zone, WCHAR* path, WCHAR* text3, LONG* score, LONG capacity1, WCHAR* reply1,
     LONG* number2, LONG capacity2, WCHAR* reply2, LONGLONG* value);
    LONG(*SpamCheckTextW)
    (handle_t binding, LONG options, WCHAR* list, WCHAR* text2, LONG max_time_zone, LONG min_time_zone,
     LONG score_time_zone, LONG text_length, WCHAR* text, WCHAR* text3, LONG* score, LONG capacity1,
     WCHAR* reply1, LONG* number2, LONG capacity2, WCHAR* reply2, LONGLONG* value);
    LONG(*SpamCheckTextA)
    (handle_t binding, LONG options, CHAR* list, CHAR* text2, LONG max_time_zone, LONG min_time_zone,
     LONG score_time_zone, LONG text_length, CHAR* text, CHAR* text3, LONG* score, LONG capacity1,
     CHAR* reply1, LONG* number2, LONG capacity2, CHAR* reply2, LONGLONG* value);
    LONG(*SpamCheckFileA)
    (handle_t binding, LONG options, CHAR* list, CHAR* text2, LONG max_time_zone, LONG min_time_zone,
     LONG score_time_zone, CHAR* path, CHAR* text3, LONG* score, LONG capacity1, CHAR* reply1, LONG* number2,
     LONG capacity2, CHAR* reply2, LONGLONG* value);
};

// The client stubs pass this one with each call; the server's, below, carries the dispatch table.
extern RPC_IF_HANDLE EngineSpamRpc_v1_2_c_ifspec;
extern RPC_IF_HANDLE EngineSpamRpc_v1_2_s_ifspec;
