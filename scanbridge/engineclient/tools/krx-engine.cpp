// krx-engine: asks the scanning engine for its information, its readiness, or a
// reload of its bases, through the engine client library.
//
//   krx-engine [-protocol lpc|np|tcp] [-endpoint E] [-timeout MS] [-info] [-ready] [-reload]
//
// Without an action it prints the information and the readiness. The exit status is 0
// when every call succeeded, else the low byte of the last failing status.
#include "scanbridge/engineclient/base_client.h"

#include "platform/base/Text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Parses the options, builds one client from them and runs the chosen actions in a fixed order:
// reload, information, readiness. A failed action does not stop the later ones; it sets the exit
// status, which a later failure replaces. Bad options end the program here with status 2, before a
// client exists.
int Usage() {
    std::fprintf(
        stderr,
        "usage: krx-engine [-protocol lpc|np|tcp] [-endpoint E] [-timeout MS] [-info] [-ready] [-reload]\n");
    return 2;
}

// Treats the value as seconds since 1970 and formats it in UTC, so the output does not depend on
// the local time zone.
std::string TimeText(ULONG t) {
    time_t when = time_t(t);
    struct tm tm {};
    gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// An exit status keeps just 8 bits, so status 1722 (0x6BA) becomes 0xBA, or 186. A failure whose
// low byte is zero, such as 256, would look like success and is turned into 1.
int ExitCode(RPC_STATUS s) {
    int low = int(uint32_t(s) & 0xFF);
    return low ? low : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string protocol, endpoint;
    uint64_t timeout = 0;
    bool info = false, ready = false, reload = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. It fails at the end of the list, but accepts text that starts with a dash:
        // "-endpoint -info" makes "-info" the endpoint.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string t;
        if (a == "-protocol" || a == "--protocol") {
            if (!value(&protocol))
                return Usage();
        } else if (a == "-endpoint" || a == "--endpoint") {
            if (!value(&endpoint))
                return Usage();
        } else if (a == "-timeout" || a == "--timeout") {
            if (!value(&t))
                return Usage();
            // Text that does not start with a number gives 0, the same as leaving the option out.
            timeout = std::strtoull(t.c_str(), nullptr, 10);
        } else if (a == "-info" || a == "--info") {
            info = true;
        } else if (a == "-ready" || a == "--ready") {
            ready = true;
        } else if (a == "-reload" || a == "--reload") {
            reload = true;
        } else {
            return Usage();
        }
    }
    if (!info && !ready && !reload)
        info = ready = true;

    kyrix::base_client_t client(nullptr, timeout, endpoint.c_str(), protocol.c_str());
    // Printed from the client and not from the options, which may be empty, so it shows the
    // binding the client holds.
    std::printf("binding: %s %s\n", client.base.protseq(), client.base.endpoint());
    int rc = 0;
    // Comes first, so the information and readiness below are requested after the reload.
    if (reload) {
        LONG r = client.reload_bases();
        // The status covers the call itself, while r is the answer of a call that got through.
        // Either one being nonzero makes the exit status nonzero.
        if (client.status) {
            std::printf("reload: failed, status %ld\n", long(client.status));
            rc = ExitCode(client.status);
        } else {
            std::printf("reload: %ld\n", long(r));
            if (r != 0)
                rc = 1;
        }
    }
    if (info) {
        engine_version_t a{}, b{};
        LONG c = 0, d = 0, count = 0;
        WCHAR* text = nullptr;
        base_file_record_t* records = nullptr;
        ULONG newest = client.get_engine_info(&a, &b, &c, &d, &text, &count, &records);
        // Zero marks failure and 1 means that there are no bases; other values are the time of the
        // newest base. Should the status also be 0 here, ExitCode still gives 1.
        if (newest == 0) {
            std::printf("info: failed, status %ld\n", long(client.status));
            rc = ExitCode(client.status);
        } else {
            unsigned long total = 0;
            // The pointer is tested as well as the count, so a missing record array gives a total
            // of 0.
            for (LONG i = 0; records && i < count; ++i)
                total += records[i].record_count;
            std::printf("scanner version: %u.%u.%u.%u\n", a.v1, a.v2, a.v4, a.v3);
            std::printf("engine version: %u.%u.%u.%u\n", b.v1, b.v2, b.v4, b.v3);
            if (text)
                std::printf("text: %s\n", platform::ToUtf8(text).c_str());
            // The temporary string from TimeText lives until the end of this whole statement, so
            // its c_str pointer is still valid while printf runs.
            std::printf("newest base: %s (%lu)\n", newest == 1 ? "none" : TimeText(newest).c_str(),
                        (unsigned long)newest);
            std::printf("bases: %ld, records: %lu\n", long(count), total);
            for (LONG i = 0; records && i < count; ++i) {
                const base_file_record_t& r = records[i];
                std::printf("  %-28s %s  records %lu  state %lu\n",
                            r.name ? platform::ToUtf8(r.name).c_str() : "(no name)", TimeText(r.time).c_str(),
                            (unsigned long)r.record_count, (unsigned long)r.state);
            }
        }
        // Runs after a failure too, then with whatever the call left in the variables, which start
        // as null and 0. It must stay below the loop, which still reads the records and their
        // names.
        kyrix::free_engine_info(text, count, records);
    }
    if (ready) {
        LONG r = client.is_engine_ready();
        if (client.status) {
            std::printf("ready: failed, status %ld\n", long(client.status));
            rc = ExitCode(client.status);
        } else {
            // "no" is a valid answer and leaves the exit status alone; a script that needs
            // readiness has to read the output.
            std::printf("ready: %s (%ld)\n", r ? "yes" : "no", long(r));
        }
    }
    return rc;
}
