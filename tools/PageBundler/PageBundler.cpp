// PageBundler <page>: turns an HTML report page and its pictures into one MHTML file
// beside it, deletes the page, and sets the event PageBundlerInProcessEvent when one
// exists, whether the conversion worked or not.
#include "tools/PageBundler/PageBundle.h"

#include "platform/base/Time.h"
#include "platform/kernel/Sync.h"

#include <string>

namespace {

void SignalCompletion() {
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"PageBundlerInProcessEvent");
    if (!event)
        return;
    SetEvent(event);
    Sleep(0);
    CloseHandle(event);
}

} // namespace

int main(int argc, char** argv) {
    int code = 0;
    if (argc > 1) {
        // A path with blanks that arrived split is put together again.
        std::string page = argv[1];
        for (int i = 2; i < argc; ++i)
            page += std::string(" ") + argv[i];
        try {
            if (!PageBundle::Convert(page))
                code = 5; // E_FAIL's low byte
        } catch (...) {
            code = 5;
        }
    }
    SignalCompletion();
    return code;
}
