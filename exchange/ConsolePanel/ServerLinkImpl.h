// CServerLinkImpl: where the pages of one console control work. It holds the admin
// link of the server whose node is shown (IKRXExchAdminLink and
// IKRXExchAdminLinkStatistics of one AdminLink object), the registry key of the current
// profile ("<product root>$<profile>"), the current group, the console and the tree's
// node object. Setup3 refreshes it on every call; the pages read it when they load or
// save.
//
// Each control has its own link, so two result views of one console process (two
// windows, two servers) never save through each other's server or profile.
//
// Setup switches the server only when a host name and a connection are given; the node
// (when given) and the console are always refreshed. It queries every interface first
// and stores nothing of a server switch unless all queries succeeded, so a failed
// switch leaves the link on the previous server, profile key and group.
#pragma once

#include "admin/AdminLink/AdminLink.h"
#include "exchange/ConsoleApi/IConsole2.h"
#include "exchange/ConsoleApi/INodeIntf.h"

#include "platform/com/Atl.h"

#include <string>

inline constexpr const wchar_t* kProductRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
inline constexpr const wchar_t* kProductLineRoot = L"SOFTWARE\\Norvane\\Strata Suite";

class CServerLinkImpl {
public:
    CServerLinkImpl() = default;
    virtual ~CServerLinkImpl();
    CServerLinkImpl(const CServerLinkImpl&) = delete;
    CServerLinkImpl& operator=(const CServerLinkImpl&) = delete;

    // Throws HRXEx when the connection offers no admin link or statistics interface,
    // or the console no IConsole2.
    void Setup(IUnknown* connection, const std::wstring& host, const std::wstring& profile,
               const std::wstring& group, IUnknown* console, INodeIntf* node);

    // Borrowed pointers; null before the first successful set-up.
    IKRXExchAdminLink* GetClient() const { return m_link; }
    IKRXExchAdminLinkStatistics* GetStatistics() const { return m_statistics; }
    IConsole2* GetConsole() const { return m_console; }
    INodeIntf* GetNode() const { return m_node; }
    const std::wstring& GetProfileKey() const { return m_profileKey; }
    const std::wstring& GetProductRoot() const { return m_productRoot; }
    const std::wstring& GetGroupName() const { return m_groupName; }
    const std::wstring& GetHostName() const { return m_hostName; }
    void SetGroupName(const std::wstring& name) { m_groupName = name; }
    static std::wstring MakeProfileKey(const std::wstring& profile);

    // Releases the link, the console and the statistics interface; a later Setup may
    // take new ones.
    void ReleaseInterfaces();

private:
    CComPtr<IKRXExchAdminLink> m_link;
    CComPtr<IKRXExchAdminLinkStatistics> m_statistics;
    CComPtr<IConsole2> m_console;
    INodeIntf* m_node = nullptr;
    std::wstring m_profileKey;
    std::wstring m_productRoot;
    std::wstring m_groupName;
    std::wstring m_hostName;
};
