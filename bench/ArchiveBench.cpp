// Packing and unpacking log text through the ".kvla" archive container, against
// plain zlib compress/uncompress of the same data in the same run (level 5 for both).
// Figures are MB/s of uncompressed data and the ratio archive / plain zlib.
#include "logs/compressor/ZLibEngineFilesList.h"

#include "platform/base/Text.h"
#include "platform/file/File.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {
using Clock = std::chrono::steady_clock;

// Builds the same text on every run: the seed is fixed and the unsigned multiply wraps in a
// defined way. The first step gives n = 1103527590, so the first line carries 134 (n % 997), 6 (n
// % 31) and 2590 (n % 5000).
std::string LogText(size_t bytes) {
    std::string text;
    unsigned n = 1;
    while (text.size() < bytes) {
        n = n * 1103515245u + 12345u;
        text += "22.12.2026 10:00:00:000 | CLogs.cpp(" + std::to_string(n % 997) + ") | " +
                std::to_string(n % 31) + " | File C:\\Logs\\MailHost.log" + std::to_string(n % 5000) +
                " added successful\r\n";
    }
    // The loop ends on a whole line and can overshoot, so the cut makes the length exactly what
    // the MB/s figures assume.
    text.resize(bytes);
    return text;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
} // namespace

int main() {
    const size_t size = 32u << 20;
    const int rounds = 3;
    std::string data = LogText(size);
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("archive-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "out");
    std::string log = (folder / "MailHost.log").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened for packing.
    std::ofstream(log, std::ios::binary) << data;
    std::wstring archive = platform::FromUtf8((folder / "a.kvla").string());
    std::wstring out = platform::FromUtf8((folder / "out").string() + "/");

    double pack = 0, unpack = 0, zpack = 0, zunpack = 0;
    // compressBound gives the worst-case size, so compress2 cannot run out of room even on data
    // that does not shrink.
    std::vector<Bytef> packed(compressBound(static_cast<uLong>(size)));
    std::vector<Bytef> back(size);
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        // The writer lives to the end of the round, so its destructor falls outside the timed
        // spans. The extractor below is a temporary, and its destruction is counted in the unpack
        // time.
        ZLibEngineFilesList writer;
        writer.CreateArchive(archive.c_str());
        HANDLE h = CreateFileW(platform::FromUtf8(log).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer.AddFile(h, L"MailHost.log", L"", archive.c_str()) != 0) {
            std::fprintf(stderr, "pack failed\n");
            return 1;
        }
        pack += Seconds(t);
        t = Clock::now();
        if (ZLibEngineFilesList().ExtractAll(archive.c_str(), out.c_str(), false) != 0) {
            std::fprintf(stderr, "unpack failed\n");
            return 1;
        }
        unpack += Seconds(t);

        t = Clock::now();
        // The length is capacity on entry and packed size on return, so it has to be set again
        // each round.
        uLongf packedLength = static_cast<uLongf>(packed.size());
        compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(size), 5);
        zpack += Seconds(t);
        t = Clock::now();
        uLongf backLength = static_cast<uLongf>(back.size());
        uncompress(back.data(), &backLength, packed.data(), packedLength);
        zunpack += Seconds(t);
    }
    // The times are sums over the rounds, so the volume is too: 32 MiB x 3 = 96. With 2 s spent
    // packing, the table shows 48 MB/s.
    double mb = static_cast<double>(size) * rounds / (1024.0 * 1024.0);
    std::printf("%-28s %12s %12s %8s\n", "road (32 MiB log text x3)", "archive MB/s", "zlib MB/s", "ratio");
    // Dividing the zlib time by the archive time gives the speed ratio, so below 1 means the
    // archive is slower: 1.2 s against 1.5 s prints 0.80.
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "pack (file -> .kvla)", mb / pack, mb / zpack, zpack / pack);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "unpack (.kvla -> file)", mb / unpack, mb / zunpack,
                zunpack / unpack);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
