// eventlog: lists, shows and clears the machine's event logs.
//
//   eventlog list
//   eventlog show [--log L] [--source S] [--last N]
//   eventlog clear [--log L]
//
// show prints one record per line: time, type, source, event id, category, the
// account that wrote it and the event's text. Exit status 0, or 1 for a usage error or a log that cannot be
// cleared.
#include "platform/base/Text.h"
#include "platform/eventlog/EventLog.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace platform::eventlog;

static int Usage() {
    std::fprintf(stderr, "usage: eventlog list | show [--log L] [--source S] [--last N] | clear [--log L]\n");
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    std::string command = argv[1];
    std::wstring log = L"Application", source;
    long last = -1;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return Usage();
        if (a == "--log")
            log = platform::FromUtf8(argv[++i]);
        else if (a == "--source")
            source = platform::FromUtf8(argv[++i]);
        else if (a == "--last") {
            char* end = nullptr;
            last = std::strtol(argv[++i], &end, 10);
            if (*end || last < 0)
                return Usage();
        } else
            return Usage();
    }
    if (command == "list") {
        for (const auto& name : LogNames())
            std::printf("%s\t%zu\n", platform::ToUtf8(name).c_str(), ReadRecords(name).size());
        return 0;
    }
    if (command == "show") {
        auto records = ReadRecords(log);
        std::vector<EventRecord> chosen;
        for (auto& r : records)
            if (source.empty() || r.source == source)
                chosen.push_back(r);
        size_t from = last >= 0 && (size_t)last < chosen.size() ? chosen.size() - (size_t)last : 0;
        for (size_t i = from; i < chosen.size(); ++i) {
            const auto& r = chosen[i];
            std::string user = r.user.empty() ? "" : " user=" + platform::ToUtf8(r.user);
            std::printf("%s  %-11s  %s  id=%u category=%u%s  %s\n", platform::ToUtf8(r.time).c_str(),
                        platform::ToUtf8(TypeWord(r.type)).c_str(), platform::ToUtf8(r.source).c_str(),
                        r.eventId, r.category, user.c_str(), platform::ToUtf8(MessageText(r)).c_str());
        }
        return 0;
    }
    if (command == "clear") {
        if (!ClearLog(log)) {
            std::fprintf(stderr, "eventlog: cannot clear %s\n", platform::ToUtf8(log).c_str());
            return 1;
        }
        return 0;
    }
    return Usage();
}
