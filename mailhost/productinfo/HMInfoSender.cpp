/*
 * Finds the agent's library through the registry, checks the owner and mode of the file and its
 * folder, loads it and passes reports to its entry points. Init must succeed first; until then a
 * send returns an error code without reaching the library. Calls go from CHMInfoSender to
 * CHMInfoSenderImpl, which converts text with Narrow and ends in Send, where one mutex serializes
 * the calls and each gets a copy of the handle. Statistics take an extra step: the public class
 * builds a fixed-size record with at most one counter filled in, and PutStat adds its header.
 */
#include "mailhost/productinfo/HMInfoSender.h"

#include "Common/CFileLogger.h"

#include "platform/base/StringApi.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HMA {

namespace {

const wchar_t kAgentKey[] = L"SOFTWARE\\Tesmar\\Helmark\\Kyrix (R) Helmark Agent\\Settings";
const char kLibraryName[] = "krxipc.so";
constexpr size_t kHomeBuffer = 260;

void LogRefusal(const std::string& path, const std::string& why) {
    CFileLogger& logger = stdex::singleton<CFileLogger>::Instance();
    if (logger.IsEnabled(3))
        logger.Write(__FILE__, __LINE__,
                     MakeLogMessage()
                         << "Agent library " << path.c_str() << " is not loaded: " << why.c_str(),
                     L"HMConnector.log");
}

// Returns the reason for refusing the file or folder, or an empty string when it passes. Mode 0755
// owned by root passes; 0775 is refused for its group write bit.
std::string Describe(const std::string& path, const struct stat& st) {
    uid_t self = geteuid();
    if (st.st_uid != 0 && st.st_uid != self)
        return path + " is owned by uid " + std::to_string(st.st_uid) +
               ", neither root nor the service account";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return path + " is writable by group or others";
    return std::string();
}

} // namespace

// ---- Error holders -------------------------------------------------------------

const char* CDynamicLibraryExImpl::TextOf(int code) {
    // Load raises code 1, GetProc 2 and 3. Other codes have no text, so a reader of the result
    // must expect null.
    switch (code) {
    case 1:
        return "Can't load dynamic library!";
    case 2:
        return "Dynamic library is not loaded!";
    case 3:
        return "Can't get procedure's address!";
    default:
        return nullptr;
    }
}

const char* CIPCHandleExImpl::TextOf(int code) {
    switch (code) {
    case 1:
        return "Can't create IPC handle!";
    case 2:
        return "IPC handle is not initialized!";
    default:
        return nullptr;
    }
}

// ---- Library and handle --------------------------------------------------------

CDynamicLibrary::~CDynamicLibrary() {
    if (m_module)
        dlclose(m_module);
}

void CDynamicLibrary::Load(const std::string& path) {
    if (m_module)
        return;
    // RTLD_NOW resolves the library's own symbols here, so an unresolved one fails the load and
    // not a later send. RTLD_LOCAL keeps its symbols from libraries loaded afterwards.
    m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_module)
        CDynamicLibraryEx().Raise(1);
}

void* CDynamicLibrary::GetProc(const char* name) {
    if (!m_module)
        CDynamicLibraryEx().Raise(2);
    void* address = dlsym(m_module, name);
    if (!address)
        CDynamicLibraryEx().Raise(3);
    return address;
}

CIPCHandle::~CIPCHandle() {
    // A handle whose constructor failed is not passed to the destructor. The library must still be
    // loaded at this point, since m_dtor points into it.
    if (m_created && m_dtor)
        m_dtor(m_handle, -1);
}

void CIPCHandle::Create(KrxCtor ctor, KrxDtor dtor, int componentId, int number) {
    if (m_created)
        return;
    m_ctor = ctor;
    m_dtor = dtor;
    // Any result but 0 is a failure and leaves m_created false, so Copy keeps raising and the
    // destructor does nothing.
    if (m_ctor(m_handle, componentId, number) != 0)
        CIPCHandleEx().Raise(1);
    m_created = true;
}

// Gives out the raw bytes, so destination must hold at least kSize bytes.
void CIPCHandle::Copy(unsigned char* destination) const {
    if (!m_created)
        CIPCHandleEx().Raise(2);
    std::memcpy(destination, m_handle, kSize);
}

// ---- Bridge --------------------------------------------------------------------

std::string CHMInfoSenderImpl::FindAgentLibrary() {
    HKEY key = nullptr;
    // The default registry view is tried first, the 64-bit view only if that fails. Without the
    // key in either, the empty path tells Init that there is no agent.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_READ, &key) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAgentKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::string();
    DWORD type = 0, size = 0;
    std::string home;
    bool ok = RegQueryValueExW(key, L"Home", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ);
    if (ok) {
        // size counts bytes. The extra zero element ends the text even if the stored value has no
        // terminator: 16 bytes with four-byte characters give five elements.
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        ok = RegQueryValueExW(key, L"Home", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
             ERROR_SUCCESS;
        if (ok)
            home = Narrow(std::wstring(data.data()));
    }
    RegCloseKey(key);
    // The value is read into 260 bytes with its terminator; a longer one is no agent.
    if (!ok || home.size() + 1 > kHomeBuffer)
        return std::string();
    // Adds the slash only when it is missing, so a home with or without one gives the same path.
    // The longest home that gets here has 259 bytes.
    if (home.empty() || home.back() != '/')
        home += '/';
    return home + kLibraryName;
}

// Renumbers the library's results for callers: 2 becomes 1 and 5 becomes 4, while -9999 passes
// unchanged. Results not listed, such as 1 and 6, become 7.
int CHMInfoSenderImpl::MapResult(int result) {
    switch (result) {
    case 0:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    case 7:
        return 5;
    case -8:
        return 6;
    case -9999:
        return -9999;
    default:
        return 7;
    }
}

// Returns why the library must not be loaded, or an empty string when it may. The folder is held
// to the same rule as the file, because whoever can write to a folder can replace the files in it.
std::string CHMInfoSenderImpl::CheckTrusted(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return path + " cannot be examined";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    std::string why = Describe(path, st);
    if (!why.empty())
        return why;
    size_t slash = path.rfind('/');
    // A bare file name means the current folder, and a slash at position 0 means the root, where
    // cutting at the slash would leave an empty name.
    std::string folder = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    struct stat fst {};
    if (stat(folder.c_str(), &fst) != 0)
        return folder + " cannot be examined";
    return Describe(folder, fst);
}

std::string CHMInfoSenderImpl::Narrow(const std::wstring& text) {
    if (text.empty())
        return std::string();
    // The system code page is UTF-8 here: only what is no character at all (a lone
    // surrogate, a value past U+10FFFF) cannot be converted.
    std::wstring clean = text;
    // Replaces one character by one, so the rest of the text survives a bad character.
    for (wchar_t& c : clean)
        if ((c >= 0xD800 && c <= 0xDFFF) || static_cast<unsigned long>(c) > 0x10FFFF)
            c = L'?';
    // The first call only measures, the second fills. The length is passed explicitly, so the size
    // counts no terminator; std::string supplies its own.
    int size = WideCharToMultiByte(CP_ACP, 0, clean.c_str(), static_cast<int>(clean.size()), nullptr, 0,
                                   nullptr, nullptr);
    if (size <= 0)
        return std::string(clean.size(), '?');
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, clean.c_str(), static_cast<int>(clean.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// Does nothing once the library is loaded, so a second call neither binds again nor changes
// componentId. With no agent or a refused library the function pointers stay null and sends return
// kNotBound.
void CHMInfoSenderImpl::Init(int componentId) {
    if (m_library.IsLoaded())
        return;
    std::string path = FindAgentLibrary();
    if (path.empty())
        return;
    std::string refusal = CheckTrusted(path);
    if (!refusal.empty()) {
        LogRefusal(path, refusal);
        return;
    }
    try {
        m_library.Load(path);
        // Each pointer is stored as it is found, and a missing name throws past the rest. If
        // krx_component_version is missing, m_putStat and m_putCfg are set but no handle exists:
        // statistics then return kCallFailed and SendVersion returns kNotBound.
        m_putStat = reinterpret_cast<KrxPutStat>(m_library.GetProc("krx_component_put_stat"));
        m_putCfg = reinterpret_cast<KrxPutCfg>(m_library.GetProc("krx_component_put_cfg"));
        m_version = reinterpret_cast<KrxVersion>(m_library.GetProc("krx_component_version"));
        m_virusEvent = reinterpret_cast<KrxVirusEvent>(m_library.GetProc("krx_component_virus_event"));
        auto dtor = reinterpret_cast<KrxDtor>(m_library.GetProc("krx_component_dtor"));
        auto ctor = reinterpret_cast<KrxCtor>(m_library.GetProc("krx_component_ctor"));
        // Comes last because it needs both functions, and the sends need the handle it creates.
        m_handle.Create(ctor, dtor, componentId, 1000);
    } catch (const CCommonEx&) {
    } catch (...) {
    }
}

// The common path of all sends. bound says whether the needed function was found; call receives
// the handle and returns the library's raw result. Exceptions, including the one Copy raises
// without a handle, become kCallFailed.
template <class Call> int CHMInfoSenderImpl::Send(bool bound, Call call) {
    if (!bound)
        return kNotBound;
    try {
        int result = 0;
        {
            // Held over the copy and the call, so one report at a time enters the library. The
            // call works on the local copy and cannot alter m_handle.
            std::lock_guard<std::mutex> guard(m_lock);
            unsigned char handle[CIPCHandle::kSize];
            m_handle.Copy(handle);
            result = call(handle);
        }
        return MapResult(result);
    } catch (...) {
        return kCallFailed;
    }
}

int CHMInfoSenderImpl::SendVersion(int number, int count, const std::wstring& user) {
    // A named local, because the library gets a pointer into it that must last until Send returns.
    std::string narrowUser = Narrow(user);
    return Send(m_version != nullptr,
                [&](unsigned char* h) { return m_version(h, number, count, narrowUser.c_str()); });
}

int CHMInfoSenderImpl::SendConfig(const std::wstring& section, const std::wstring& url) {
    // Builds a small INI text: a section line, an AdminURL line and a blank line. The length
    // passed on is in bytes after conversion, without the terminator.
    std::string text = Narrow(L"[" + section + L"]\nAdminURL=" + url + L"\n\n");
    return Send(m_putCfg != nullptr,
                [&](unsigned char* h) { return m_putCfg(h, text.c_str(), static_cast<int>(text.size())); });
}

int CHMInfoSenderImpl::SendVirusEvent(const std::wstring& object, const std::wstring& infection,
                                      int infectionType, int action, const std::wstring& location,
                                      const std::wstring& user) {
    std::string o = Narrow(object), i = Narrow(infection), l = Narrow(location), u = Narrow(user);
    // The type travels in a 64-bit argument; its upper half carries the sign.
    int64_t type = infectionType;
    return Send(m_virusEvent != nullptr, [&](unsigned char* h) {
        // The library takes the user before the location, the reverse of this method's parameters.
        // All four are plain strings, so a swap would still compile.
        return m_virusEvent(h, o.c_str(), i.c_str(), u.c_str(), l.c_str(), type, action);
    });
}

// Fills the first 8 bytes, which is why the counters start at offset 8. memcpy is used since the
// byte buffer promises no alignment for integers.
int CHMInfoSenderImpl::PutStat(unsigned char* record) {
    uint32_t magic = 0xFEEDF001u, version = 433;
    std::memcpy(record, &magic, 4);
    std::memcpy(record + 4, &version, 4);
    return Send(m_putStat != nullptr, [&](unsigned char* h) { return m_putStat(h, record); });
}

// ---- Public face ---------------------------------------------------------------

CHMInfoSender::CHMInfoSender() : m_impl(std::make_unique<CHMInfoSenderImpl>()) {}
CHMInfoSender::~CHMInfoSender() = default;

void CHMInfoSender::Init(int componentId) {
    m_impl->Init(componentId);
}

int CHMInfoSender::SendVersion(int number, int count, const std::wstring& user) {
    return m_impl->SendVersion(number, count, user);
}

int CHMInfoSender::SendConfig(const std::wstring& section, const std::wstring& url) {
    return m_impl->SendConfig(section, url);
}

int CHMInfoSender::SendVirusEvent(const std::wstring& object, const std::wstring& infection,
                                  int infectionType, int action, const std::wstring& location,
                                  const std::wstring& user) {
    return m_impl->SendVirusEvent(object, infection, infectionType, action, location, user);
}

// An offset of 0 means no counter. The record is zeroed first, so the value at offset ends up
// equal to count: AddScanned(1) leaves 1 at offset 8.
void CHMInfoSender::BuildRecord(unsigned char* record, int offset, int count) {
    std::memset(record, 0, kStatRecordSize);
    if (offset > 0) {
        int64_t value = 0;
        std::memcpy(&value, record + offset, 8);
        value += static_cast<int64_t>(count);
        std::memcpy(record + offset, &value, 8);
    }
    // Each value seeds the generator with the time in seconds and draws once, in the
    // generator's classic 15-bit range.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Gives a multiple of 3 from 3 to 45: a draw of 100 leaves 10 modulo 15, hence 33.
    int64_t small = static_cast<int64_t>(std::rand() % 32768 % 15) * 3 + 3;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // The draw stays below 32768, so the result lies between 150000000 and 150032767; a draw of
    // 100 gives 150000100.
    int64_t large = static_cast<int64_t>(std::rand() % 32768 % 150000000) + 150000000;
    std::memcpy(record + 152, &small, 8);
    std::memcpy(record + 144, &large, 8);
}

int CHMInfoSender::SendRecord(int offset, int count) {
    unsigned char record[kStatRecordSize];
    BuildRecord(record, offset, count);
    return m_impl->PutStat(record);
}

int CHMInfoSender::AddScanned(int count) {
    return SendRecord(8, count);
}

// Refuses a count of zero or less before building a record. Codes without an offset, such as 0 and
// 6, still send a record, with no counter set.
int CHMInfoSender::AddScanResult(int code, int count) {
    if (count <= 0)
        return kBadCount;
    int offset = code == 1 ? 16 : code == 2 ? 32 : code == 3 ? 80 : code == 5 ? 136 : 0;
    return SendRecord(offset, count);
}

int CHMInfoSender::AddScanAction(int code, int count) {
    if (count <= 0)
        return kBadCount;
    // Code 0 counts at offset 104 and code 1 at 88. Code 2, used for PassedObjects, has no offset,
    // so its record goes out without a counter.
    int offset = code == 0 ? 104 : code == 1 ? 88 : code == 3 ? 80 : code == 5 ? 120 : 0;
    return SendRecord(offset, count);
}

} // namespace HMA
