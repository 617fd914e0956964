// kyrix::sp_client_t: the anti-spam checks of the scanning engine, for a message named
// by a file path or carried as text. Each check returns true when the engine call
// completed (the verdict then goes through the result pointer, 1 or more meaning spam)
// and false with the reason in `status`.
//
// Paths: a POSIX absolute path goes to the engine unchanged (the engine on this
// platform opens POSIX paths); a Windows-form path is normalised, not translated.
#pragma once

#include "scanbridge/engineclient/base_client.h"

#include "EngineSpamRpc.h"

namespace kyrix {

class sp_client_t : public base_client_t {
public:
    sp_client_t(uint64_t timeout_ms = 0, bool use_endpoint_mapper = false, const char* endpoint = nullptr,
                const char* protocol = nullptr, const char* network_address = nullptr,
                bool dynamic_identity = false);
    ~sp_client_t() override = default;

    bool check_file(LONG options, const wchar_t* list, const wchar_t* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, const wchar_t* path, const wchar_t* text3,
                    LONG* result, LONG* score, LONG capacity1, wchar_t* reply1, LONG* number2, LONG capacity2,
                    wchar_t* reply2, LONGLONG* value);
    bool check_file_ansi(LONG options, const char* list, const char* text2, LONG max_time_zone,
                         LONG min_time_zone, LONG score_time_zone, const char* path, const char* text3,
                         LONG* result, LONG* score, LONG capacity1, char* reply1, LONG* number2,
                         LONG capacity2, char* reply2, LONGLONG* value);
    bool check_text(LONG options, const wchar_t* list, const wchar_t* text2, LONG max_time_zone,
                    LONG min_time_zone, LONG score_time_zone, LONG length, const wchar_t* text,
                    const wchar_t* text3, LONG* result, LONG* score, LONG capacity1, wchar_t* reply1,
                    LONG* number2, LONG capacity2, wchar_t* reply2, LONGLONG* value);
    bool check_text_ansi(LONG options, const char* list, const char* text2, LONG max_time_zone,
                         LONG min_time_zone, LONG score_time_zone, LONG length, const char* text,
                         const char* text3, LONG* result, LONG* score, LONG capacity1, char* reply1,
                         LONG* number2, LONG capacity2, char* reply2, LONGLONG* value);
};

} // namespace kyrix
