// krx-scan: scans a file by path (--file) or its bytes as a memory block (--buffer)
// through the engine client and prints every object, its detections and flags, the OR
// of all flags and its result text; a cured memory block is written to --cured PATH.
//
//   krx-scan (--file PATH | --buffer PATH) [--cured PATH] [--timeout MS] [--protocol P]
//
// Exit status: 0 clean, 1 something was detected, 2 usage, 3 the scan failed.
#include "scanbridge/engineclient/result_flags.h"
#include "scanbridge/engineclient/se_client.h"

#include "platform/base/Text.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Prints as it collects: the client calls these overrides during a scan, and they leave their sum
// in all and detected, which main reads once the scan call has returned. Use one object per scan,
// since nothing resets the two fields.
class printing_client_t : public kyrix::se_client_t {
public:
    using kyrix::se_client_t::se_client_t;
    int32_t object_begin(uint32_t, const wchar_t* name, uint64_t, uint64_t, uint32_t) override {
        std::printf("object: %s\n", platform::ToUtf8(name).c_str());
        return 0;
    }
    int32_t infected_by(uint32_t, uint32_t type, const wchar_t* name, uint32_t) override {
        std::printf("  %s %s\n", platform::ToUtf8(kyrix::infection_type_text(type)).c_str(),
                    platform::ToUtf8(name).c_str());
        // One detection in one object is enough to turn the exit status to 1.
        detected = true;
        return 0;
    }
    int32_t object_end(uint32_t, uint32_t flags, uint32_t) override {
        wchar_t text[kyrix::kResultTextCapacity];
        kyrix::result_flags_text(text, int32_t(flags), true);
        std::printf("  flags 0x%08x: %s\n", flags, platform::ToUtf8(text).c_str());
        // Flags are merged with OR, so a bit reported for one object stays set whatever later
        // objects bring: 0x1 and then 0x4 give 0x5.
        all |= flags;
        return 0;
    }
    uint32_t all = 0;
    bool detected = false;
};

// The braces zero the whole struct first, so a field not named here is 0. The --timeout value does
// not land here; main hands it to the client's constructor.
scan_params_t DefaultParams() {
    scan_params_t p{};
    p.max_time_ms = 1000;
    p.reserved8 = 1000;
    p.max_arch_level = 16;
    p.max_compression_ratio = 1000;
    p.max_size_to_extract = 0x80000;
    p.ratio_check_threshold = 512;
    p.flags = 0x17;
    p.reserved36 = 2;
    // The slots left out of this list, such as 1 and 3, keep the 0 from the initialisation.
    for (int i : {0, 2, 6, 7, 8, 9, 10})
        p.actions[i] = 1;
    return p;
}

int Usage() {
    std::fprintf(stderr, "usage: krx-scan (--file PATH | --buffer PATH) [--cured PATH] [--timeout MS] "
                         "[--protocol P]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string file, buffer, curedPath, protocol;
    uint64_t timeout = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options come in pairs with their value, so an option at the end of the line is a usage
        // error: "--file" alone stops here with i = 1 and argc = 2.
        if (i + 1 >= argc)
            return Usage();
        std::string v = argv[++i];
        if (a == "--file" || a == "-file")
            file = v;
        else if (a == "--buffer" || a == "-buffer")
            buffer = v;
        else if (a == "--cured" || a == "-cured")
            curedPath = v;
        else if (a == "--timeout" || a == "-timeout")
            timeout = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--protocol" || a == "-protocol")
            protocol = v;
        else
            return Usage();
    }
    // Both sides are equal when neither path or both paths were given; exactly one is needed.
    if (file.empty() == buffer.empty())
        return Usage();
    printing_client_t client(timeout, false, nullptr, protocol.c_str());
    scan_params_t params = DefaultParams();
    uint32_t word = 0;
    uint64_t value = 0;
    int32_t r;
    if (!file.empty()) {
        r = client.scan_file(&params, platform::FromUtf8(file).c_str(), &word, &value, true, nullptr);
    } else {
        std::ifstream in(buffer, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "krx-scan: cannot read %s\n", buffer.c_str());
            return 3;
        }
        // The extra parentheses around the first iterator keep this line from being parsed as a
        // function declaration.
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        void* cured = nullptr;
        uint32_t curedSize = 0;
        r = client.scan_buffer(&params, data.data(), uint32_t(data.size()), &cured, &curedSize, &word,
                               &value);
        if (r == 0 && (word & kyrix::SR_FILE_IS_CURED)) {
            std::printf("cured data: %u bytes\n", curedSize);
            if (!curedPath.empty()) {
                std::ofstream out(curedPath, std::ios::binary | std::ios::trunc);
                out.write(static_cast<const char*>(cured), std::streamsize(curedSize));
            }
        }
        // The cured block belongs to this caller, so it is released only after the write above;
        // when none was returned, free gets null and does nothing.
        std::free(cured);
    }
    if (r != 0) {
        std::printf("scan failed: result %d, status %ld\n", int(r), long(client.status));
        return 3;
    }
    wchar_t text[kyrix::kResultTextCapacity];
    kyrix::result_flags_text(text, int32_t(client.all), true);
    std::printf("result word: 0x%08x\n", word);
    std::printf("all flags: 0x%08x\n", client.all);
    std::printf("result: %s\n", platform::ToUtf8(text).c_str());
    return client.detected ? 1 : 0;
}
