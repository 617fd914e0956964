// Dialog templates and the dialog base of the console's pages and dialogs.
//
// A template is a table: the dialog's size in dialog units and one row per control
// (dialog id, kind, rectangle in dialog units, style flags, default text). CDialogBase
// builds Qt widgets from it with fixed base units of 6 x 13 pixels (x * 6 / 4,
// y * 13 / 8, rounded), the metrics the pages' pixel constants were made for, and finds
// every control by its id.
//
// Data exchange: UpdateData(save) runs the dialog's DoDataExchange, whose DDX_ calls move
// values between members and controls in one direction. Programmatic changes never
// raise change notifications: the handlers connected with OnClicked/OnChanged run for
// the user's actions only, and the pages refresh what depends on a value themselves.
// Multi-line edits hold their line breaks as CR LF in the members.
#pragma once

#include <QDialog>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QScrollBar;

namespace ConsolePanel {

enum class ControlKind {
    PushButton,
    DefPushButton,
    AutoCheckBox,
    AutoRadioButton,
    Label,
    GroupBox,
    Edit,
    MultiLineEdit,
    DropDownList,
    ListView,
    VScrollBar,
    SplitterLine,
    SplitterText,
    Icon,
};

enum ControlStyle : unsigned {
    kVisible = 0,
    kHidden = 0x1,
    kDisabled = 0x2,
    kNumber = 0x4,
    kPassword = 0x8,
    kSorted = 0x10,
    kCentered = 0x20,
    kReadOnly = 0x40,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    int x, y, cx, cy;
    unsigned style = kVisible;
    const wchar_t* text = L"";
};

struct DialogTemplate {
    int id;
    int cx, cy;
    const wchar_t* caption;
    std::vector<ControlTemplate> controls;
};

// Dialog units to pixels.
int DluToPixelX(int x);
int DluToPixelY(int y);
QRect DluToPixels(int x, int y, int cx, int cy);

class CDialogItems;

class CDataExchange {
public:
    CDataExchange(CDialogItems& dialog, bool saveAndValidate)
        : m_dialog(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CDialogItems& Dialog() const { return m_dialog; }
    bool Saving() const { return m_bSaveAndValidate; }

private:
    CDialogItems& m_dialog;
    bool m_bSaveAndValidate;
};

// Text of an edit, label or button (CR LF line breaks for multi-line edits).
void DDX_Text(CDataExchange& dx, int id, std::wstring& value);
void DDX_Text(CDataExchange& dx, int id, int& value);
// 0 clear, 1 ticked, 2 indeterminate; other values show as clear.
void DDX_Check(CDataExchange& dx, int id, int& value);
// The thumb position of a scroll bar.
void DDX_Scroll(CDataExchange& dx, int id, int& position);
// Binds a control member to the dialog's control.
template <class T> void DDX_Control(CDataExchange& dx, int id, T*& control);

// The controls of one dialog, page or modal, found by their ids.
class CDialogItems {
public:
    CDialogItems(QWidget& host, int templateId);
    virtual ~CDialogItems();

    int GetTemplateId() const { return m_templateId; }
    const DialogTemplate* GetTemplate() const;
    // True once the controls exist.
    bool HasControls() const { return m_created; }
    // Builds the controls from the template once.
    void CreateControls();

    QWidget* GetDlgItem(int id) const;
    template <class T> T* Item(int id) const { return qobject_cast<T*>(GetDlgItem(id)); }
    int GetDlgCtrlID(const QWidget* control) const;
    void SetDlgItemText(int id, const std::wstring& text);
    std::wstring GetDlgItemText(int id) const;
    void EnableDlgItem(int id, bool enable);

    bool UpdateData(bool saveAndValidate = true);
    virtual void DoDataExchange(CDataExchange& dx);

    // User-action notifications of a control: a click (buttons, check boxes), an edit
    // change, a selection change of a list.
    void OnClicked(int id, std::function<void()> handler);
    void OnChanged(int id, std::function<void()> handler);

private:
    QWidget& m_host;
    int m_templateId;
    bool m_created = false;
    std::map<int, QWidget*> m_items;
};

// A modal dialog: DoModal builds its controls, runs OnInitDialog and then the dialog
// through the modal-dialog service. The buttons IDOK (1) and IDCANCEL (2) run OnOK and
// OnCancel; OnOK reads the controls and closes with IDOK.
class CDialog : public QDialog, public CDialogItems {
    Q_OBJECT
public:
    explicit CDialog(int templateId, QWidget* parent = nullptr);
    ~CDialog() override;

    int DoModal();
    // Closes the dialog with the result; DoModal returns it.
    void EndDialog(int result);
    int GetResult() const { return m_result; }

protected:
    virtual bool OnInitDialog() { return true; }
    virtual void OnOK();
    virtual void OnCancel();
    void reject() override { OnCancel(); }

private:
    int m_result = 2;
    bool m_ended = false;
};

// A page's or sheet's dialog: a child window.
class CDialogBase : public QWidget, public CDialogItems {
    Q_OBJECT
public:
    explicit CDialogBase(int templateId, QWidget* parent = nullptr);
    ~CDialogBase() override;
};

template <class T> void DDX_Control(CDataExchange& dx, int id, T*& control) {
    if (!control)
        control = dx.Dialog().template Item<T>(id);
}

// Template tables register themselves; a page names its template by id.
bool RegisterDialogTemplate(const DialogTemplate& dialogTemplate);
const DialogTemplate* FindDialogTemplate(int id);

} // namespace ConsolePanel
