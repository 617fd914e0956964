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

class CDialogBase;

class CDataExchange {
public:
    CDataExchange(CDialogBase& dialog, bool saveAndValidate)
        : m_dialog(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CDialogBase& Dialog() const { return m_dialog; }
    bool Saving() const { return m_bSaveAndValidate; }

private:
    CDialogBase& m_dialog;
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

class CDialogBase : public QWidget {
    Q_OBJECT
public:
    explicit CDialogBase(int templateId, QWidget* parent = nullptr);
    ~CDialogBase() override;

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
    int m_templateId;
    bool m_created = false;
    std::map<int, QWidget*> m_items;
};

template <class T> void DDX_Control(CDataExchange& dx, int id, T*& control) {
    if (!control)
        control = dx.Dialog().template Item<T>(id);
}

// Template tables register themselves; a page names its template by id.
bool RegisterDialogTemplate(const DialogTemplate& dialogTemplate);
const DialogTemplate* FindDialogTemplate(int id);

} // namespace ConsolePanel
