// CRootNode: the root of the tree (kind 0). Its children are the administered
// servers, one CServerNode each, and it owns their names (the server list): loaded
// from the user's remembered servers when the console starts, connected one by one,
// added through its context menu or the server-list page, removed again, and written
// back when the root goes. A watch thread checks every listed server every 15 s,
// reconnects a failing one, tries once more after 5 s, and hands a server that stays
// unreachable to the user-interface thread for removal; it never touches a node.
//
// Remembered servers, per user (CUserStore): key
// "Software\Norvane\Kyrix for Exchange\UI\Tree\Servers", "ServerNumber" (DWORD n) and
// "ServerName %d" for 0..n-1. Exact duplicates are loaded once.
#pragma once

#include "exchange/ConsoleTree/SnapInNode.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CRootNode : public CSnapInNode {
public:
    explicit CRootNode(ULONG kind);
    ~CRootNode() override;

    HRESULT Command(LONG command, IUnknown* console) override;
    HRESULT OnAddServer(IUnknown* console);

    void AddChildNode(IConsole2* console, const std::wstring& name) override;
    void DeleteChildNode(IConsole2* console, const std::wstring& name) override;
    const std::vector<std::wstring>* GetServerNames() override;
    void SelectServerNode(IConsole2* console, const std::wstring& serverName) override;
    void RebuildServerNode(IConsole2* console, const std::wstring& serverName) override;
    void SetConsoleNameSpace(IConsoleNameSpace2* nameSpace) override;
    // Takes every entry of the name out of the server list.
    void RemoveServerName(const std::wstring& name);

    // The waits of the watch thread (15,000 and 5,000 ms); tests shorten them before
    // they make a root.
    static void SetWatchTimes(std::chrono::milliseconds pass, std::chrono::milliseconds retry);
    static constexpr const wchar_t* kServersKey = L"Software\\Norvane\\Kyrix for Exchange\\UI\\Tree\\Servers";

private:
    // Steps 2 to 5 of adding a server once the name is known; true when added.
    bool AddServer(const std::wstring& entered, IUnknown* console);
    void InsertServerNode(const std::wstring& name, IUnknown* console);
    void ServerNotFound(const std::wstring& name);
    void ConnectionWatchProc();
    // Sleeps up to the time; false when the stop came.
    bool WaitForStop(std::chrono::milliseconds time);
    void RemoveUnavailable(const std::wstring& name);
    void DeleteServer(IUnknown* console, const std::wstring& name);

    bool m_keyOpen = false;
    bool m_unavailable = false;
    CComPtr<IConsoleNameSpace2> m_nameSpace;
    // Guards the server list (m_texts) against the watch thread's copy.
    std::mutex m_listLock;
    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    bool m_stop = false;
    std::thread m_watch;
    // Removals handed over by the watch thread that the user-interface thread has not
    // run yet check it: after the destructor began they are dropped.
    std::shared_ptr<bool> m_alive;
};
