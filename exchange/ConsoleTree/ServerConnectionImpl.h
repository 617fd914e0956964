// CServerConnectionImpl: the process-wide table of server connections, one
// KRXExchAdminLink object per server, keyed by the server name (compared exactly).
// Nodes ask it for their server's connection; the root adds and removes servers and
// its watch thread checks them. The objects are free-threaded, so the table keeps one
// reference per server under its lock (held also while a server connects) and hands
// every caller, on any thread, a reference of its own.
//
// Connecting can take long (a server that does not answer), so on the user-interface
// thread AddConnection and GetConnection connect through IConsoleUi::RunBlocking; on
// any other thread they connect in place, and show nothing.
//
// The logon credentials that the console asked for are kept here, in memory only,
// and handed to every connection object before it connects (also when the watch
// thread reconnects a server); they are wiped when replaced and at process end.
//
// ReadUIHost gives the name under which the console reaches its own computer's
// server: HKLM "SOFTWARE\Norvane\Kyrix for Exchange\Settings" value "UIHost" (a text
// of at most 1023 characters, read without write access), else the computer's name.
#pragma once

#include "Common/HRX.h"
#include "admin/AdminLink/AdminLink.h"
#include "platform/com/Atl.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CServerConnectionImpl {
public:
    // Makes a connection object (the in-process KRXExchAdminLink unless tests replace it).
    typedef std::function<HRESULT(IKRXExchAdminLink** link)> LinkFactory;

    static CServerConnectionImpl& Instance();
    virtual ~CServerConnectionImpl();

    void InitGlobalTable();
    bool AddConnection(const std::wstring& name);
    CComPtr<IKRXExchAdminLink> GetConnection(const std::wstring& name);
    bool Disconnect(const std::wstring& name);
    void DisconnectAll();

    void SetCredentials(const std::wstring& user, const std::wstring& password);
    void SetLinkFactory(LinkFactory factory);
    // The result of the last failed connection attempt of the calling thread.
    static HRESULT LastConnectError();
    std::vector<std::wstring> Names();

private:
    // Connects a server and enters it under the key; throws HRXEx.
    void ConnectServer(const std::wstring& name, const std::wstring& key);
    bool AddConnectionHere(const std::wstring& name);
    CComPtr<IKRXExchAdminLink> GetConnectionHere(const std::wstring& name, HRESULT* failure);

    std::map<std::wstring, CComPtr<IKRXExchAdminLink>> m_table;
    bool m_haveGlobalTable = false;
    std::recursive_mutex m_lock;
    LinkFactory m_factory;
    std::vector<wchar_t> m_user, m_password;
};

std::wstring ReadUIHost();
// The computer's physical name (the key of a connection made for an empty name).
std::wstring PhysicalComputerName();
void ShowErrorConnectServer(const HRXEx& error);
