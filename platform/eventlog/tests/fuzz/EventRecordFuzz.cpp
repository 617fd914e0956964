// The event-log record parser over arbitrary lines: a record it accepts formats back
// to a line that parses to the same record.
#include "platform/eventlog/EventLog.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace platform::eventlog;
    std::string line(reinterpret_cast<const char*>(data), size);
    EventRecord r;
    if (!ParseRecord(line, &r))
        return 0;
    EventRecord again;
    if (!ParseRecord(FormatRecord(r), &again))
        abort();
    if (again.strings != r.strings || again.eventId != r.eventId || again.source != r.source)
        abort();
    return 0;
}
