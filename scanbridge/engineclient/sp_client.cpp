#include "scanbridge/engineclient/sp_client.h"

#include "scanbridge/engineclient/scan_path.h"

#include <cstdlib>

namespace kyrix {

namespace {

template <class Ch> Ch* Mutable(const Ch* p) {
    return const_cast<Ch*>(p);
}

template <class Call> bool Check(rpc_client_t& client, LONG* result, Call call) {
    LONG answer = 0;
    bool done = engine_call(client, [&] { answer = call(); });
    if (done && result)
        *result = answer;
    return done;
}

} // namespace

sp_client_t::sp_client_t(uint64_t timeout_ms, bool use_endpoint_mapper, const char* endpoint,
                         const char* protocol, const char* network_address, bool dynamic_identity)
    : base_client_t(use_endpoint_mapper ? EngineSpamRpc_v1_2_c_ifspec : nullptr, timeout_ms, endpoint,
                    protocol, network_address, dynamic_identity) {}

bool sp_client_t::check_file(LONG options, const wchar_t* list, const wchar_t* text2, LONG max_time_zone,
                             LONG min_time_zone, LONG score_time_zone, const wchar_t* path,
                             const wchar_t* text3, LONG* result, LONG* score, LONG capacity1, wchar_t* reply1,
                             LONG* number2, LONG capacity2, wchar_t* reply2, LONGLONG* value) {
    return Check(*this, result, [&] {
        return SpamCheckFileW(binding, options, Mutable(list), Mutable(text2), max_time_zone, min_time_zone,
                              score_time_zone, Mutable(path), Mutable(text3), score, capacity1, reply1,
                              number2, capacity2, reply2, value);
    });
}

bool sp_client_t::check_file_ansi(LONG options, const char* list, const char* text2, LONG max_time_zone,
                                  LONG min_time_zone, LONG score_time_zone, const char* path,
                                  const char* text3, LONG* result, LONG* score, LONG capacity1, char* reply1,
                                  LONG* number2, LONG capacity2, char* reply2, LONGLONG* value) {
    if (!path) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    return Check(*this, result, [&] {
        return SpamCheckFileA(binding, options, Mutable(list), Mutable(text2), max_time_zone, min_time_zone,
                              score_time_zone, Mutable(path), Mutable(text3), score, capacity1, reply1,
                              number2, capacity2, reply2, value);
    });
}

bool sp_client_t::check_text(LONG options, const wchar_t* list, const wchar_t* text2, LONG max_time_zone,
                             LONG min_time_zone, LONG score_time_zone, LONG length, const wchar_t* text,
                             const wchar_t* text3, LONG* result, LONG* score, LONG capacity1, wchar_t* reply1,
                             LONG* number2, LONG capacity2, wchar_t* reply2, LONGLONG* value) {
    return Check(*this, result, [&] {
        return SpamCheckTextW(binding, options, Mutable(list), Mutable(text2), max_time_zone, min_time_zone,
                              score_time_zone, length, Mutable(text), Mutable(text3), score, capacity1,
                              reply1, number2, capacity2, reply2, value);
    });
}

bool sp_client_t::check_text_ansi(LONG options, const char* list, const char* text2, LONG max_time_zone,
                                  LONG min_time_zone, LONG score_time_zone, LONG length, const char* text,
                                  const char* text3, LONG* result, LONG* score, LONG capacity1, char* reply1,
                                  LONG* number2, LONG capacity2, char* reply2, LONGLONG* value) {
    return Check(*this, result, [&] {
        return SpamCheckTextA(binding, options, Mutable(list), Mutable(text2), max_time_zone, min_time_zone,
                              score_time_zone, length, Mutable(text), Mutable(text3), score, capacity1,
                              reply1, number2, capacity2, reply2, value);
    });
}

} // namespace kyrix
