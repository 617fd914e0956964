// HMA::CHMInfoSender: the main service's one link to the local management agent.
// Init finds the agent's IPC library through the agent's registry key (value Home),
// loads it, binds its six entries and opens an IPC handle; every send then passes
// narrow texts or a 160-byte statistics record to the agent and returns the agent's
// mapped result, or one of the bridge codes:
//   -9997 the entry is not bound (no agent), -9998 a failure during the call (no IPC
//   handle included), -9999 a count that is not positive.
// Nothing here reports a failure to a caller. One exception to the silence: the
// library is loaded only when it and its folder belong to root or to the account the
// service runs under and neither is writable by group or others; otherwise the bridge
// stays unbound and says why in "HMConnector.log".
#pragma once

#include "Common/Singleton.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace HMA {

// The entries of the agent library as the bridge calls them.
typedef int (*KrxCtor)(void* handle, int componentId, int number);
typedef void (*KrxDtor)(void* handle, int how);
typedef int (*KrxPutStat)(void* handle, const void* record);
typedef int (*KrxPutCfg)(void* handle, const char* text, int length);
typedef int (*KrxVersion)(void* handle, int number, int count, const char* user);
typedef int (*KrxVirusEvent)(void* handle, const char* object, const char* infection, const char* user,
                             const char* location, int64_t infectionType, int action);

// ---- Error holders -------------------------------------------------------------

class CCommonEx {
public:
    virtual ~CCommonEx() = default;
    virtual const char* GetText() const = 0;
    virtual int GetCode() const = 0;
    [[noreturn]] virtual void Raise(int code) = 0;
};

template <class T> class CCommonExImpl : public CCommonEx {
public:
    explicit CCommonExImpl(int code = 0) : m_code(code) {}
    const char* GetText() const override {
        const char* text = T::TextOf(m_code);
        return text ? text : "Unknown error";
    }
    int GetCode() const override { return m_code; }
    [[noreturn]] void Raise(int code) override {
        m_code = code;
        throw T(code);
    }

private:
    int m_code;
};

class CDynamicLibraryExImpl : public CCommonExImpl<CDynamicLibraryExImpl> {
public:
    explicit CDynamicLibraryExImpl(int code = 0) : CCommonExImpl(code) {}
    static const char* TextOf(int code);
};
typedef CDynamicLibraryExImpl CDynamicLibraryEx;

class CIPCHandleExImpl : public CCommonExImpl<CIPCHandleExImpl> {
public:
    explicit CIPCHandleExImpl(int code = 0) : CCommonExImpl(code) {}
    static const char* TextOf(int code);
};
typedef CIPCHandleExImpl CIPCHandleEx;

// ---- Library and handle --------------------------------------------------------

class CDynamicLibrary {
public:
    CDynamicLibrary() = default;
    ~CDynamicLibrary();
    CDynamicLibrary(const CDynamicLibrary&) = delete;
    CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;
    void Load(const std::string& path);
    void* GetProc(const char* name);
    bool IsLoaded() const { return m_module != nullptr; }

private:
    void* m_module = nullptr;
};

class CIPCHandle {
public:
    static constexpr size_t kSize = 76;
    CIPCHandle() = default;
    ~CIPCHandle();
    CIPCHandle(const CIPCHandle&) = delete;
    CIPCHandle& operator=(const CIPCHandle&) = delete;
    void Create(KrxCtor ctor, KrxDtor dtor, int componentId, int number);
    void Copy(unsigned char* destination) const;
    bool IsCreated() const { return m_created; }

private:
    KrxCtor m_ctor = nullptr;
    KrxDtor m_dtor = nullptr;
    unsigned char m_handle[kSize] = {};
    bool m_created = false;
};

// ---- Bridge --------------------------------------------------------------------

constexpr int kNotBound = -9997;
constexpr int kCallFailed = -9998;
constexpr int kBadCount = -9999;
constexpr size_t kStatRecordSize = 160;

class CHMInfoSenderImpl {
public:
    // The agent library's path, or empty when there is no agent (no key, or a Home
    // value that does not fit 260 bytes).
    static std::string FindAgentLibrary();
    static int MapResult(int result);
    // Why the file or folder may not be loaded, or empty when it may.
    static std::string CheckTrusted(const std::string& path);
    // Narrow text in the system code page; what does not convert becomes "?".
    static std::string Narrow(const std::wstring& text);

    void Init(int componentId);
    int SendVersion(int number, int count, const std::wstring& user);
    int SendConfig(const std::wstring& section, const std::wstring& url);
    int SendVirusEvent(const std::wstring& object, const std::wstring& infection, int infectionType,
                       int action, const std::wstring& location, const std::wstring& user);
    int PutStat(unsigned char* record);

private:
    template <class Call> int Send(bool bound, Call call);

    KrxPutStat m_putStat = nullptr;
    KrxPutCfg m_putCfg = nullptr;
    KrxVersion m_version = nullptr;
    KrxVirusEvent m_virusEvent = nullptr;
    CDynamicLibrary m_library;
    CIPCHandle m_handle;
    std::mutex m_lock;
};

class CHMInfoSender {
public:
    virtual ~CHMInfoSender();
    void Init(int componentId);
    int SendVersion(int number, int count, const std::wstring& user);
    int SendConfig(const std::wstring& section, const std::wstring& url);
    int SendVirusEvent(const std::wstring& object, const std::wstring& infection, int infectionType,
                       int action, const std::wstring& location, const std::wstring& user);
    int AddScanned(int count);
    int AddScanResult(int code, int count);
    int AddScanAction(int code, int count);

    // The record a statistics call sends before its header (for tests): the count in
    // the field of the operation and code, and the two pseudo-random fields.
    static void BuildRecord(unsigned char* record, int offset, int count);

protected:
    CHMInfoSender();

private:
    int SendRecord(int offset, int count);
    std::unique_ptr<CHMInfoSenderImpl> m_impl;
};

} // namespace HMA
