// infostore: the information store's side of virus scanning. It loads the scanning
// module the machine names, initialises it, hands it the items of a fixture folder or
// of a Maildir or of a user's Dovecot mailboxes on several threads, carries out each verdict and prints one
// record per item (status, virus text, new name, MD5 of the resulting content, tries).
//
//   infostore (--fixtures <folder> [--out <folder>] | --maildir <folder> |
//              --dovecot <user> [--dovecot-config <file>] [--quarantine-folder <name>])
//             [--module <path>] [--threads <n>] [--tries <n>] [--retry-delay <ms>]
//             [--virus-text-size <n>] [--vendor-size <n>] [--version <n>]
//
// The module comes from --module, else from the Library value of the store's
// virus-scanning key (a name without a folder is looked for beside this program).
// The exit status is 0 when every item was scanned and written back, 2 when some
// item was still unscanned after its tries, 1 on any other failure.
#include "standins/infostore/DovecotSource.h"
#include "standins/infostore/FixtureSource.h"
#include "standins/infostore/MaildirSource.h"
#include "standins/infostore/StoreHost.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

const wchar_t kScanKey[] = L"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";

std::mutex g_print;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_print);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: infostore (--fixtures <folder> [--out <folder>] | --maildir <folder> | --dovecot <user> "
        "[--dovecot-config <file>] [--quarantine-folder <name>]) "
        "[--module <path>] [--threads <n>] [--tries <n>] [--retry-delay <ms>] "
        "[--virus-text-size <n>] [--vendor-size <n>] [--version <n>]\n");
    return 1;
}

bool Count(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno || !*text || *end || v > max)
        return false;
    *out = v;
    return true;
}

// The module the machine names, and whether scanning is on.
bool RegisteredModule(std::string* path, bool* enabled) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kScanKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    wchar_t text[1024] = {};
    DWORD type = 0, size = sizeof(text) - sizeof(wchar_t);
    bool found = RegQueryValueExW(key, L"Library", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_SZ;
    DWORD on = 1;
    size = sizeof(on);
    if (RegQueryValueExW(key, L"Enabled", nullptr, &type, reinterpret_cast<BYTE*>(&on), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        on = 1;
    RegCloseKey(key);
    if (!found)
        return false;
    *path = platform::ToUtf8(text);
    if (path->find('/') == std::string::npos)
        *path = platform::InstallFolder() + "/" + *path;
    *enabled = on != 0;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string fixtures, maildir, out, module;
    infostore::DovecotOptions dovecot;
    infostore::HostOptions options;
    unsigned long vendorSize = 64, version = 0, n = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--fixtures" && (v = value()))
            fixtures = v;
        else if (a == "--maildir" && (v = value()))
            maildir = v;
        else if (a == "--dovecot" && (v = value()) && *v)
            dovecot.user = v;
        else if (a == "--dovecot-config" && (v = value()))
            dovecot.config = v;
        else if (a == "--quarantine-folder" && (v = value()) && *v)
            dovecot.quarantineFolder = v;
        else if (a == "--out" && (v = value()))
            out = v;
        else if (a == "--module" && (v = value()))
            module = v;
        else if (a == "--threads" && (v = value()) && Count(v, 256, &n) && n > 0)
            options.threads = unsigned(n);
        else if (a == "--tries" && (v = value()) && Count(v, 1000, &n) && n > 0)
            options.tries = unsigned(n);
        else if (a == "--retry-delay" && (v = value()) && Count(v, 600000, &n))
            options.retryDelayMs = unsigned(n);
        else if (a == "--virus-text-size" && (v = value()) && Count(v, 1 << 20, &n))
            options.virusTextSize = uint32_t(n);
        else if (a == "--vendor-size" && (v = value()) && Count(v, 1 << 20, &n))
            vendorSize = n;
        else if (a == "--version" && (v = value()) && Count(v, 0xFFFFFFFFul, &n))
            version = n;
        else
            return Usage();
    }
    if (int(!fixtures.empty()) + int(!maildir.empty()) + int(!dovecot.user.empty()) != 1)
        return Usage();
    if (module.empty()) {
        bool enabled = true;
        if (!RegisteredModule(&module, &enabled)) {
            std::fprintf(stderr, "infostore: no scanning module is registered (Library under HKLM\\%s)\n",
                         platform::ToUtf8(kScanKey).c_str());
            return 1;
        }
        if (!enabled) {
            Print("virus scanning is off: nothing scanned");
            return 0;
        }
    }

    std::unique_ptr<infostore::ItemSource> source;
    std::string why;
    if (!fixtures.empty()) {
        auto f = std::make_unique<infostore::FixtureSource>();
        if (!f->Load(fixtures, out, &why)) {
            std::fprintf(stderr, "infostore: %s\n", why.c_str());
            return 1;
        }
        source = std::move(f);
    } else if (!maildir.empty()) {
        auto m = std::make_unique<infostore::MaildirSource>();
        if (!m->Load(maildir, &why)) {
            std::fprintf(stderr, "infostore: %s\n", why.c_str());
            return 1;
        }
        source = std::move(m);
    }

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int status = 0;
    {
        infostore::StoreHost host;
        if (!host.Load(module, &why)) {
            std::fprintf(stderr, "infostore: cannot load %s: %s\n", module.c_str(), why.c_str());
            CoUninitialize();
            return 1;
        }
        uint32_t cell = uint32_t(version);
        std::string vendor;
        VsapiHresult hr = host.Init(uint32_t(vendorSize), &vendor, &cell);
        char line[256];
        std::snprintf(line, sizeof line, "init 0x%08X version %u vendor ", unsigned(hr), unsigned(cell));
        Print(line + std::string("\"") + vendor + "\"");
        if (hr != 0) {
            CoUninitialize();
            return 1;
        }
        infostore::DovecotSource* store = nullptr;
        if (!source) {
            // The mailboxes are listed against the version the module reports: what it
            // cleared before stays cleared until the signatures change.
            dovecot.version = cell;
            dovecot.fetchThreads = options.threads;
            auto d = std::make_unique<infostore::DovecotSource>(dovecot);
            if (!d->Load(&why)) {
                std::fprintf(stderr, "infostore: %s\n", why.c_str());
                host.Term();
                CoUninitialize();
                return 1;
            }
            store = d.get();
            source = std::move(d);
        }
        bool unscanned = false;
        bool written = host.Run(
            *source, options,
            [&](const infostore::ItemRecord& record) {
                unscanned = unscanned || !record.outcome.scanned;
                Print(infostore::FormatRecord(record));
            },
            [](const std::string& note) { Print(note); });
        host.Term();
        if (store)
            for (const std::string& note : store->Notes())
                Print("note " + note);
        if (!written)
            status = 1;
        else if (unscanned)
            status = 2;
    }
    CoUninitialize();
    return status;
}
