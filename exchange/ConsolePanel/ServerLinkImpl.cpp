/*
 * Keeps the interfaces, names and node that one console control works with; Setup takes them in
 * and ReleaseInterfaces drops the counted ones.
 */
#include "exchange/ConsolePanel/ServerLinkImpl.h"

#include "Common/HRX.h"

CServerLinkImpl::~CServerLinkImpl() = default;

std::wstring CServerLinkImpl::MakeProfileKey(const std::wstring& profile) {
    return std::wstring(kProductRoot) + L"$" + profile;
}

void CServerLinkImpl::Setup(IUnknown* connection, const std::wstring& host, const std::wstring& profile,
                            const std::wstring& group, IUnknown* console, INodeIntf* node) {
    if (node)
        m_node = node;
    HRXEx hr;
    if (!host.empty() && connection) {
        CComPtr<IKRXExchAdminLink> link;
        CComPtr<IKRXExchAdminLinkStatistics> statistics;
        // Both queries fill locals first: a failed one throws from the assignment to hr while the
        // members still describe the previous server.
        hr = connection->QueryInterface(IID_IKRXExchAdminLink, reinterpret_cast<void**>(&link.p));
        hr = link->QueryInterface(IID_IKRXExchAdminLinkStatistics, reinterpret_cast<void**>(&statistics.p));
        m_link = link;
        m_statistics = statistics;
        m_productRoot = kProductRoot;
        m_groupName = group;
        m_profileKey = MakeProfileKey(profile);
        m_hostName = host;
    }
    m_console.Release();
    if (console)
        hr = console->QueryInterface(IID_IConsole2, reinterpret_cast<void**>(&m_console.p));
}

void CServerLinkImpl::ReleaseInterfaces() {
    // m_node is a plain pointer without a reference of its own, so it stays, as do the names.
    m_link.Release();
    m_console.Release();
    m_statistics.Release();
}
