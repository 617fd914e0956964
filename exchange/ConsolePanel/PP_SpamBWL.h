// CPP_SpamBWL: the server-wide white and black list (third page of a server's
// settings node). The switch is the value GlobalBWLEnabled of the Profiles key; the
// list is the server file that GlobalBWLFile names, read with GetFileAsSetting and
// written with WriteFileContents. One set of upper-cased keys spans both lists, so an
// address stands in one list once. Lists are imported from and exported to files on
// the console's machine.
//
// The list file is written only when it was read (or does not exist yet), and only
// when GlobalBWLFile names one; the lists count as saved only after a successful write.
#pragma once

#include "exchange/ConsolePanel/PPageMMC.h"

#include <set>
#include <string>
#include <vector>

class CSplitterLine;
class QTreeWidget;

namespace BWLText {

struct Lists {
    std::vector<std::wstring> white;
    std::vector<std::wstring> black;
};

// "+entry" or "-entry" lines ended by CR LF, white entries first.
std::wstring Format(const Lists& lists);
// The lines of a list text (one leading U+FEFF skipped, any run of CR and LF ends a
// line), in order, each with its marker.
std::vector<std::wstring> Lines(const std::wstring& text);
// The bytes of a file: UTF-16LE when they carry its mark or look like it, else UTF-8
// when they are valid UTF-8, else Windows-1252.
std::wstring Decode(const std::string& bytes);

inline constexpr size_t kMaxFileSize = 4u << 20;

} // namespace BWLText

class CPP_SpamBWL : public CPPageMMC {
    Q_OBJECT
public:
    enum { IDD = 107 };
    CPP_SpamBWL();

    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;
    void OnNodeSwitched() override;
    void SaveFromKillFocus() override;
    void RegisterArgs() override;
    void KillFocusNode() override;

    void FillData();
    void OnBnClickedSave();
    void OnBnClickedImport();
    void OnBnClickedExport();
    void OnBnClickedEnable();
    BWLText::Lists GetLists() const;

protected:
    bool OnInitDialog() override;
    void OnSize(int cx, int cy) override;

private:
    // False when the entry's key is already in one of the lists.
    bool AddEntry(QTreeWidget* list, const std::wstring& text);
    void RemoveSelected(QTreeWidget* list);
    void ReadLines(const std::wstring& text);
    void OnAdd(QTreeWidget* list);
    void OnRemove(QTreeWidget* list);
    void EnableInputs();
    void UpdateButtons();
    void LayoutControls(int width);

    checkarg::Argument<int> m_enabled;
    checkarg::Argument<int> m_changes;
    QTreeWidget* m_white = nullptr;
    QTreeWidget* m_black = nullptr;
    CSplitterLine* m_line = nullptr;
    std::wstring m_address;
    bool m_layout = false;
    std::set<std::wstring> m_keys;
    std::wstring m_fileFilter;
    bool m_loaded = false;
    // The server's list file was read (or does not exist yet), so it may be written.
    bool m_listRead = false;
};
