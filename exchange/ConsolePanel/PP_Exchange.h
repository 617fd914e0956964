// CPP_Exchange: the servers the console knows (the root node). Connect and Disconnect
// go to the tree; Save and Load move a server's whole configuration between the server
// and a configuration file on the console's disk, with the group list files in it.
//
// The server is reached through the control's link, which the tree switches when it
// selects the server's node. The page checks that the link now belongs to the chosen
// server before it asks anything of it: a selection that did not switch the link must
// never read another server's configuration or load a file into it.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

class QTreeWidget;
class CSplitterLine;

class CPP_Exchange : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 239 };
    CPP_Exchange();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override {}
    void RegisterArgs() override {}

    void FillServerList();
    void UpdateButtons();
    void OnConnect();
    void OnDisconnect();
    void OnSaveConfig();
    void OnLoadConfig();

protected:
    bool OnInitDialog() override;
    void OnSize(int cx, int cy) override;

private:
    QTreeWidget* List() const;
    // The selected server's name; empty (after the box) when none is selected.
    std::wstring SelectedServer(bool* selected);
    // Selects the server's node and checks that the link is now that server's.
    IKRXExchAdminLink& SwitchTo(const std::wstring& server);
    void HandNameSpaceToRoot();
    void Box(const wchar_t* key, unsigned icon);

    std::wstring m_filter;
    CSplitterLine* m_line = nullptr;
};
