// CServerNode: the node of one administered server (kind 1), always a child of the
// root, with the server's fixed subtree below it. Its context menu disconnects the
// server (it leaves the tree, the list and the connection table), exports the
// server's whole configuration to an XML file and imports one into the server (the
// node is then replaced by a fresh one, so the tree shows the imported profiles and
// groups). The file is written and read by the console; the server never sees its
// path.
#pragma once

#include "exchange/ConsoleTree/SnapInNode.h"

class CServerNode : public CSnapInNode {
public:
    CServerNode(CSnapInNode* parent, ULONG kind, const std::wstring& serverName);

    HRESULT Command(LONG command, IUnknown* console) override;
    void SelectChildNode(IConsole2* console, unsigned nodeKind) override;

    HRESULT OnDisconnect(IUnknown* console);
    HRESULT OnSaveConfig(IUnknown* console);
    HRESULT OnLoadConfig(IUnknown* console);

private:
    void CorruptedFile();

    std::wstring m_fileFilter;
    std::wstring m_defaultExtension;
};
