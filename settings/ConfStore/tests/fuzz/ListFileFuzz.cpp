// Group list files come from administrators' folders: any bytes must read as a set of
// lines or fail with an error, never crash.
#include "platform/base/Text.h"
#include "settings/ConfStore/GroupsResolver.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/strata-listfile-fuzz-" + std::to_string(getpid()) + ".lst";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    try {
        std::set<std::wstring> lines = GroupsManagement::ReadListFile(platform::FromUtf8(path));
        for (const std::wstring& line : lines)
            GroupsManagement::WildcardMatch(GroupsManagement::UpperAscii(line), L"SOMEONE@EXAMPLE.COM");
    } catch (const GroupsManagement::ListFileError&) {
    }
    return 0;
}
