// CPPageMMC: the base of every property page of the console control (the CPP_
// classes). It gives the pages
//   - one look: the sheet's background, the window-text colour;
//   - the layout rule for wide pages: from a width of 620 pixels on, moving controls keep
//     their width and their distance to the right edge, stretching controls keep the
//     distance of their right edge (distances taken from the template's layout);
//   - a tab caption: four blanks, the text, four blanks, set once;
//   - the reload and leave protocol: OnNodeSwitched reloads the visible page and its
//     initialized siblings; KillFocusNode asks "save?" when a tracked input differs,
//     Yes saves (SaveFromKillFocus), No commits without writing;
//   - the Save button (dialog item 2053), enabled exactly while a tracked input differs.
//
// A page's controls exist only once its tab was first shown: EnsureInitialized builds
// them from the template and runs OnInitDialog, where the page loads its values.
//
// A page is made of: its template table (RegisterDialogTemplate, with each control's
// dialog id), a class derived from CPPageMMC that binds its tracked inputs in
// DoDataExchange, connects its controls in OnInitDialog (OnClicked, OnChanged ->
// OnInputChanged), loads in OnInitDialog and OnNodeSwitched, saves in its Save handler
// and SaveFromKillFocus, and lists its inputs in RegisterArgs; a page taller than the
// pane calls UseScrolling in its constructor. Its node kind's entry in SheetBuilder.cpp
// adds it to the kind's sheet.
#pragma once

#include "exchange/ConsolePanel/CheckArg.h"
#include "exchange/ConsolePanel/DialogTemplate.h"
#include "exchange/ConsolePanel/PageScroll.h"

#include <QColor>

#include <functional>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CPSheetMMC;
class HRXEx;
class CServerLinkImpl;
struct IKRXExchAdminLink;

inline constexpr int kSaveButtonId = 2053;

class CPPageMMC : public ConsolePanel::CDialogBase {
    Q_OBJECT
public:
    explicit CPPageMMC(int templateId);
    ~CPPageMMC() override;

    void AddMovingControl(int id);
    void AddStretchingControl(int id);
    void SetCaption(const std::wstring& text);
    const std::wstring& GetTabCaption() const { return m_caption; }
    bool HasCaption() const { return m_captionSet; }

    void OnInputChanged();
    virtual void OnNodeSwitched();
    virtual void SaveFromKillFocus() = 0;
    virtual void RegisterArgs() = 0;
    virtual void KillFocusNode();
    virtual void SetMacroMask(const std::wstring& mask);

    // The tab of this page is left (false keeps it) or entered.
    virtual bool OnKillActive() { return true; }
    virtual void OnSetActive() {}

    bool IsInitialized() const { return m_initialized; }
    void EnsureInitialized();

    // Set by the sheet the page is added to.
    void SetSheet(CPSheetMMC* sheet) { m_sheet = sheet; }
    CPSheetMMC* GetSheet() const { return m_sheet; }
    // The server link of the control that shows the sheet.
    CServerLinkImpl& ServerLink() const;
    // Its admin link; throws HRXEx (E_POINTER) while the control has none, so a page
    // without a server reports it through its own error box.
    IKRXExchAdminLink& Client() const;

    void SetRecipientKind(const std::wstring& kind) { m_recipientKind = kind; }
    const std::wstring& GetRecipientKind() const { return m_recipientKind; }
    void SetEventName(const std::wstring& name) { m_eventName = name; }
    const std::wstring& GetEventName() const { return m_eventName; }
    void AddSibling(CPPageMMC* page) { m_siblings.push_back(page); }
    const std::vector<CPPageMMC*>& GetSiblings() const { return m_siblings; }
    const checkarg::ArgList& GetArgs() const { return m_args; }
    void SetTabLeavePrompt(bool on) { m_tabLeavePrompt = on; }
    bool GetTabLeavePrompt() const { return m_tabLeavePrompt; }
    // A page whose node changed while it was not the sheet's active page reloads when
    // its tab is entered again.
    void SetStale(bool stale) { m_stale = stale; }
    bool IsStale() const { return m_stale; }

    QColor GetBackgroundColor() const { return m_background; }
    QColor GetTextColor() const { return m_textColor; }

    // The page's own scrolling, once UseScrolling named its scroll bar and content.
    CPageScroll* Scroll() const { return m_scroll.get(); }
    void DoDataExchange(ConsolePanel::CDataExchange& dx) override;

protected:
    // The page scrolls its content with its own bar (see PageScroll.h): resizes, the
    // bar, the mouse wheel and clicks on the background are handled here.
    void UseScrolling(ScrollParams params);
    virtual bool OnInitDialog();
    virtual void OnSize(int cx, int cy);
    // After a failed load: no tracked inputs, so the Save button stays off and leaving
    // asks nothing until a load succeeds.
    void DropTrackedInputs();
    // Runs the page's load. When it fails, nothing of the node shown before may stay to
    // be saved here: empty() clears the values, the controls show them, shown() brings
    // the controls that follow a value in step, the tracked inputs go, and report tells.
    void LoadOrEmpty(const std::function<void()>& fill, const std::function<void()>& empty,
                     const std::function<void()>& shown, const std::function<void(const HRXEx&)>& report);
    // The row selected in a list of the page, -1 for none.
    int SelectedRow(int listId) const;
    // A list as tall as its rows (the page's own bar scrolls instead), and the page's
    // content ending `below` pixels under it.
    void FitListToRows(int listId, int below);
    // Gives a control the page's text colours on the window background.
    void UseWindowColors(int id);

    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

    checkarg::ArgList m_args;

private:
    CPSheetMMC* m_sheet = nullptr;
    bool m_tabLeavePrompt = true;
    QColor m_background;
    QColor m_textColor;
    std::vector<std::pair<int, int>> m_moving;
    std::vector<std::pair<int, int>> m_stretching;
    std::wstring m_recipientKind;
    std::wstring m_eventName;
    bool m_initialized = false;
    bool m_captionSet = false;
    bool m_stale = false;
    std::wstring m_caption;
    std::vector<CPPageMMC*> m_siblings;
    std::unique_ptr<CPageScroll> m_scroll;
};

// The smallest widths at which the right-edge layout applies.
inline constexpr int kAnchorMinWidth = 620;
