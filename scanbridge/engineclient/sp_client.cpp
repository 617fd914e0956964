/*
 * Asks the engine over RPC for a spam check of a file or a text, with wide or ANSI strings. The
 * check methods pass their call to Check, which keeps two outcomes apart: the bool tells whether
 * the call went through, and *result receives the engine's answer. Path arguments are prepared
 * first, in the same way for both string forms. No scan context or record stream is used; score
 * and replies come back through the call's own arguments.
 */
#include "scanbridge/engineclient/sp_client.h"

#include "scanbridge/engineclient/code_page.h"
#include "scanbridge/engineclient/scan_path.h"

#include "platform/base/StringApi.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace kyrix {

namespace {

// Only drops const to suit the RPC functions' parameter types. Nothing is copied, so the call gets
// the caller's own memory.
template <class Ch> Ch* Mutable(const Ch* p) {
    return const_cast<Ch*>(p);
}

// The path as the engine gets it: a POSIX path is what the engine here opens and goes
// unchanged; any other is normalised (full path, separators, dot segments).
wchar_t* PreparePath(const wchar_t* path) {
    if (!path)
        return nullptr;
    if (path[0] == L'/') {
        // Copied although it stays unchanged, so the caller can free the result whichever branch
        // made it.
        auto* copy = static_cast<wchar_t*>(std::malloc((std::wcslen(path) + 1) * sizeof(wchar_t)));
        if (copy)
            std::wcscpy(copy, path);
        return copy;
    }
    return normalize_scan_path(path);
}

// The answer is collected in a local and stored only when the call went through, so after a false
// return *result still has its old value. A null result drops the answer. The callable may run
// again under the retry rule and must not use up its arguments.
template <class Call> bool Check(rpc_client_t& client, LONG* result, Call call) {
    LONG answer = 0;
    bool done = engine_call(client, [&] { answer = call(); });
    if (done && result)
        *result = answer;
    return done;
}

} // namespace

// As in se_client_t, the interface specification is passed on only for the endpoint mapper, here
// the one of the spam interface.
sp_client_t::sp_client_t(uint64_t timeout_ms, bool use_endpoint_mapper, const char* endpoint,
                         const char* protocol, const char* network_address, bool dynamic_identity)
    : base_client_t(use_endpoint_mapper ? EngineSpamRpc_v1_2_c_ifspec : nullptr, timeout_ms, endpoint,
                    protocol, network_address, dynamic_identity) {}

bool sp_client_t::check_file(LONG options, const wchar_t* list, const wchar_t* text2, LONG max_time_zone,
                             LONG min_time_zone, LONG score_time_zone, const wchar_t* path,
                             const wchar_t* text3, LONG* result, LONG* score, LONG capacity1, wchar_t* reply1,
                             LONG* number2, LONG capacity2, wchar_t* reply2, LONGLONG* value) {
    wchar_t* prepared = PreparePath(path);
    bool done = Check(*this, result, [&] {
        return SpamCheckFileW(binding, options, Mutable(list), Mutable(text2), max_time_zone, min_time_zone,
                              score_time_zone, prepared, Mutable(text3), score, capacity1, reply1, number2,
                              capacity2, reply2, value);
    });
    // Freed only after Check returns, because a repeated attempt sends the same block again.
    std::free(prepared);
    return done;
}

bool sp_client_t::check_file_ansi(LONG options, const char* list, const char* text2, LONG max_time_zone,
                                  LONG min_time_zone, LONG score_time_zone, const char* path,
                                  const char* text3, LONG* result, LONG* score, LONG capacity1, char* reply1,
                                  LONG* number2, LONG capacity2, char* reply2, LONGLONG* value) {
    // The path functions work on wide strings, so the path is widened, prepared and narrowed
    // again. The other strings go out as given.
    wchar_t* wide = nullptr;
    to_wide(CP_ACP, &wide, path);
    wchar_t* prepared = PreparePath(wide);
    char* narrow = nullptr;
    to_narrow(CP_ACP, &narrow, prepared);
    // The narrow string is a block of its own, so both wide ones can go before the call.
    std::free(prepared);
    std::free(wide);
    // Without a narrow path no call is made, so result, score and the replies stay untouched and
    // status holds the reason.
    if (!narrow) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    bool done = Check(*this, result, [&] {
        return SpamCheckFileA(binding, options, Mutable(list), Mutable(text2), max_time_zone, min_time_zone,
                              score_time_zone, narrow, Mutable(text3), score, capacity1, reply1, number2,
                              capacity2, reply2, value);
    });
    std::free(narrow);
    return done;
}

// There is no path to prepare, so the arguments go straight to the call, and length is passed on
// as the caller gave it.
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

// The text is not converted here: the ANSI call takes the caller's bytes and length directly,
// unlike the path in check_file_ansi.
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
