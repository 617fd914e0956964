/*
 * Keeps the process's server connections and opens, hands out and closes them, with slow waits
 * kept off the user-interface thread. AddConnection, GetConnection and the two disconnect calls
 * check which thread they run on and either work in place or pass the same work to RunBlocking.
 * The variants ending in Here do the connecting under the recursive m_lock through ConnectServer,
 * which reports failure by throwing HRXEx, and turn that exception into a result. The functions at
 * the end find the computer's own name for use where no server name was given.
 */
#include "exchange/ConsoleTree/ServerConnectionImpl.h"

#include "Common/Singleton.h"
#include "exchange/ConsoleTree/ConsoleTreeModule.h"
#include "platform/registry/Registry.h"

#include <unistd.h>

#include <algorithm>

using ConsoleTree::ReadIniText;
using ConsoleTree::ShowError;
using ConsoleTree::ShowErrorMsg;

namespace {

// Kept per thread, so that an attempt by the watch thread does not overwrite the result the
// user-interface thread is about to read.
thread_local HRESULT t_lastConnectError = S_OK;

HRESULT CreateAdminLink(IKRXExchAdminLink** link) {
    return CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER, IID_IKRXExchAdminLink,
                            reinterpret_cast<void**>(link));
}

// Zeroes the characters before clear(), which by itself only resets the size and leaves the old
// text in the buffer.
void Wipe(std::vector<wchar_t>& v) {
    std::fill(v.begin(), v.end(), L'\0');
    v.clear();
}

} // namespace

CServerConnectionImpl& CServerConnectionImpl::Instance() {
    return stdex::singleton<CServerConnectionImpl>::Instance();
}

CServerConnectionImpl::~CServerConnectionImpl() {
    Wipe(m_user);
    Wipe(m_password);
}

void CServerConnectionImpl::InitGlobalTable() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_haveGlobalTable = true;
}

void CServerConnectionImpl::SetCredentials(const std::wstring& user, const std::wstring& password) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Wiping has to come before assign(): a longer text can make the vector move to a new buffer
    // and release the old one with its characters still in it.
    Wipe(m_user);
    Wipe(m_password);
    m_user.assign(user.begin(), user.end());
    m_password.assign(password.begin(), password.end());
}

void CServerConnectionImpl::SetLinkFactory(LinkFactory factory) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_factory = std::move(factory);
}

HRESULT CServerConnectionImpl::LastConnectError() {
    return t_lastConnectError;
}

std::vector<std::wstring> CServerConnectionImpl::Names() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<std::wstring> names;
    for (const auto& entry : m_table)
        names.push_back(entry.first);
    return names;
}

// The caller must hold m_lock, because the table, the factory and the credentials are used here
// without locking. The entry is made after Connect, so a failed connection is not entered.
void CServerConnectionImpl::ConnectServer(const std::wstring& name, const std::wstring& key) {
    CComPtr<IKRXExchAdminLink> link;
    HRXEx hr = m_factory ? m_factory(&link.p) : CreateAdminLink(&link.p);
    if (!m_user.empty()) {
        CComPtr<IKRXExchAdminLinkLogon> logon;
        if (SUCCEEDED(link.QueryInterface(&logon.p))) {
            CComBSTR user(std::wstring(m_user.begin(), m_user.end()).c_str());
            // The vector holds no terminating zero, so the length has to be passed explicitly.
            BSTR password = SysAllocStringLen(m_password.data(), UINT(m_password.size()));
            hr = logon->SetLogonCredentials(user, password);
            if (password) {
                std::fill(password, password + m_password.size(), L'\0');
                SysFreeString(password);
            }
        }
    }
    hr = link->Connect(CComBSTR(name.c_str()));
    m_haveGlobalTable = true;
    m_table[key] = link;
}

bool CServerConnectionImpl::AddConnection(const std::wstring& name) {
    if (!ConsoleTree::OnUiThread())
        return AddConnectionHere(name);
    bool added = false;
    HRESULT failure = S_OK;
    ConsoleTree::Ui().RunBlocking([&] {
        added = AddConnectionHere(name);
        // The attempt ran on another thread and left its result in that thread's
        // t_lastConnectError. Carrying it over in a local lets LastConnectError give the right
        // answer on the calling thread.
        failure = t_lastConnectError;
    });
    t_lastConnectError = failure;
    return added;
}

bool CServerConnectionImpl::AddConnectionHere(const std::wstring& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    t_lastConnectError = S_OK;
    // A name already in the table counts as added; its connection is not tested here.
    if (m_table.count(name))
        return true;
    std::wstring key = name;
    try {
        // An empty name is still passed to Connect as empty, but the entry goes under the
        // computer's name: on a host called "mail01" the key is "mail01". The lookup can throw
        // too, so it sits inside the try.
        if (key.empty())
            key = PhysicalComputerName();
        ConnectServer(name, key);
        return true;
    } catch (const HRXEx& e) {
        t_lastConnectError = e.GetHr();
        m_table.erase(key);
        return false;
    }
}

CComPtr<IKRXExchAdminLink> CServerConnectionImpl::GetConnectionHere(const std::wstring& name,
                                                                    HRESULT* failure) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    *failure = S_OK;
    // With an empty table nothing is connected on demand. The result is null with S_OK, so
    // GetConnection shows no error and callers must test the pointer themselves.
    if (m_table.empty())
        return nullptr;
    if (!m_table.count(name)) {
        try {
            ConnectServer(name, name);
        } catch (const HRXEx& e) {
            *failure = e.GetHr();
            m_table.erase(name);
            return nullptr;
        }
    }
    return m_table[name];
}

CComPtr<IKRXExchAdminLink> CServerConnectionImpl::GetConnection(const std::wstring& name) {
    HRESULT failure = S_OK;
    CComPtr<IKRXExchAdminLink> link;
    if (!ConsoleTree::OnUiThread())
        return GetConnectionHere(name, &failure);
    // A connection in the table is handed out at once, unless the watch thread holds the
    // table while it reconnects a server: then, as for a server to connect, the wait
    // runs off the user-interface thread.
    bool done = false;
    {
        // GetConnectionHere locks again on this thread, which works because the mutex is
        // recursive. If the name is not in the table, the lock is released at the end of this
        // block, before RunBlocking; holding it longer would leave the other thread waiting for a
        // lock that this one keeps.
        std::unique_lock<std::recursive_mutex> lock(m_lock, std::try_to_lock);
        if (lock.owns_lock() && m_table.count(name)) {
            link = GetConnectionHere(name, &failure);
            done = true;
        }
    }
    if (!done)
        ConsoleTree::Ui().RunBlocking([&] { link = GetConnectionHere(name, &failure); });
    // Only the user-interface thread gets here, after the wait is over; other threads returned
    // above without a message.
    if (FAILED(failure)) {
        try {
            throw HRXEx(failure);
        } catch (const HRXEx& e) {
            ShowErrorConnectServer(e);
        }
    }
    return link;
}

bool CServerConnectionImpl::Disconnect(const std::wstring& name) {
    CComPtr<IKRXExchAdminLink> link;
    bool found = false;
    auto take = [&] {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        auto entry = m_table.find(name);
        if (entry == m_table.end())
            return;
        found = true;
        link = entry->second;
        // Once the entry is gone no other caller can be handed this link, while the local
        // reference keeps the object alive for DisConnect.
        m_table.erase(entry);
    };
    // Outside the lock: a server that takes its time to release the parked call must
    // not hold up the other servers' users. On the user-interface thread both the
    // table (which a reconnection may hold) and the release wait off it.
    if (ConsoleTree::OnUiThread()) {
        ConsoleTree::Ui().RunBlocking([&] {
            take();
            if (link)
                link->DisConnect();
        });
    } else {
        take();
        if (link)
            link->DisConnect();
    }
    return found;
}

void CServerConnectionImpl::DisconnectAll() {
    std::map<std::wstring, CComPtr<IKRXExchAdminLink>> table;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Swapping empties the shared table in one step under the lock, so the slow DisConnect
        // calls can run on the local copy without holding up other threads.
        table.swap(m_table);
        m_haveGlobalTable = false;
    }
    auto disconnect = [&] {
        for (auto& entry : table)
            if (entry.second)
                entry.second->DisConnect();
    };
    if (ConsoleTree::OnUiThread())
        ConsoleTree::Ui().RunBlocking(disconnect);
    else
        disconnect();
}

// "mail01.lan" gives "mail01"; a name without a dot is kept whole, since find then returns npos.
// The buffer's last byte is never offered to gethostname, so the text always ends in a zero.
std::wstring PhysicalComputerName() {
    char name[1024] = {0};
    if (::gethostname(name, sizeof name - 1) != 0)
        throw HRXEx(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
    std::string n = name;
    // The NetBIOS form: the first label.
    n = n.substr(0, n.find('.'));
    return std::wstring(n.begin(), n.end());
}

std::wstring ReadUIHost() {
    HKEY key = nullptr;
    // Read access is enough to read it; asking for write access as well would give
    // every user without it the fallback name.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Norvane\\Kyrix for Exchange\\Settings", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        wchar_t value[1024] = {0};
        DWORD type = 0, size = sizeof value;
        LONG read = RegQueryValueExW(key, L"UIHost", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
        RegCloseKey(key);
        // The registry does not guarantee a terminator, so the last character stored must be zero.
        // For "mx1" the size covers four characters and value[3] is checked; a size that is not a
        // whole number of characters falls through to the computer's name.
        if (read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t) &&
            size % sizeof(wchar_t) == 0 && value[size / sizeof(wchar_t) - 1] == L'\0')
            return value;
    }
    try {
        return PhysicalComputerName();
    } catch (const HRXEx&) {
        return L"localhost";
    }
}

void ShowErrorConnectServer(const HRXEx& error) {
    ShowError(L"ShowErrorConnectServer", error);
}
