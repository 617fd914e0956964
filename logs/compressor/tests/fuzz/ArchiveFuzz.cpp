// Feeds arbitrary bytes to every archive reader as a ".kvla" file: none may read past
// the file, write outside the destination folder or crash.
#include "logs/compressor/ZLibEngineFilesList.h"

#include "platform/base/Text.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// The folder is made once per process and reused for each input. mkdtemp fills in the X characters
// in place, so the pattern must be a writable array.
std::string WorkFolder() {
    static std::string folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/kvla-fuzz-XXXXXX";
        char* made = mkdtemp(pattern);
        folder = made ? made : "/tmp";
    }
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string folder = WorkFolder();
    std::string archive = folder + "/in.kvla";
    std::string out = folder + "/out/";
    // Made again for each input, because the end of the previous run removed it.
    mkdir(out.c_str(), 0755);
    if (FILE* f = fopen(archive.c_str(), "wb")) {
        // With size 0 the file is still created or truncated, so the readers see an empty archive
        // and not the previous input.
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
    }
    std::wstring a = platform::FromUtf8(archive);
    std::wstring o = platform::FromUtf8(out);
    {
        ZLibEngineFilesList reader;
        std::vector<std::wstring> lines;
        reader.PrintList(a.c_str(), lines);
    }
    // Each extraction uses a fresh reader, so no state carries over from one mode to the next.
    ZLibEngineFilesList().ExtractAll(a.c_str(), o.c_str(), false);
    ZLibEngineFilesList().ExtractFiles(a.c_str(), o.c_str(), L"a", true);
    ZLibEngineFilesList().ExtractCorrupted(a.c_str(), o.c_str());
    ZLibEngineMemory memory;
    // The output is fixed at 65536 bytes whatever size the header claims, which exercises the
    // capacity check.
    std::vector<unsigned char> sink(64 * 1024);
    memory.DecompressBuffer(data, static_cast<uint32_t>(size), sink.data(),
                            static_cast<uint32_t>(sink.size()));
    // Taking an error code keeps a failed removal from throwing and ending the run.
    std::error_code ignored;
    std::filesystem::remove_all(out, ignored);
    return 0;
}
