/*
 * Keeps a table of dialog templates, builds Qt widgets from them and moves values between those
 * widgets and the members of a dialog. CreateControls looks up the template, makes one widget per
 * row and files it under its id; texts, handlers and data exchange then find it through that id.
 * Controls must therefore exist before handlers are connected or UpdateData runs, because an id
 * that is not found is passed over silently. CDialog adds the modal run and its result on top of
 * this.
 */
#include "exchange/ConsolePanel/DialogTemplate.h"

#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTreeWidget>

namespace ConsolePanel {
namespace {

constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

// A local static is built on first use, so templates can register during static initialization in
// whatever order the source files are set up. Map entries do not move, so pointers from
// FindDialogTemplate survive later registrations.
std::map<int, DialogTemplate>& Templates() {
    static std::map<int, DialogTemplate> templates;
    return templates;
}

QString ToQt(const std::wstring& text) {
    return QString::fromStdWString(text);
}

// CR LF in members, LF in the widget.
QString ToEditText(const std::wstring& text) {
    QString s = ToQt(text);
    // Pairs are replaced before single CRs; the other way round, one CR LF would turn into two
    // line breaks.
    s.replace("\r\n", "\n");
    s.replace('\r', '\n');
    return s;
}

std::wstring FromEditText(const QString& text) {
    QString s = text;
    s.replace("\n", "\r\n");
    return s.toStdWString();
}

// The parent given to each widget owns and deletes it. Position, id and the enabled and hidden
// flags are left to CreateControls.
QWidget* MakeControl(const ControlTemplate& t, QWidget* parent) {
    QString text = QString::fromWCharArray(t.text);
    switch (t.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto* button = new QPushButton(text, parent);
        // In a QDialog, push buttons are auto-default, and one with the focus would take Enter
        // away from the default button.
        button->setAutoDefault(false);
        button->setDefault(t.kind == ControlKind::DefPushButton);
        return button;
    }
    case ControlKind::AutoCheckBox:
        return new QCheckBox(text, parent);
    case ControlKind::AutoRadioButton:
        return new QRadioButton(text, parent);
    case ControlKind::Label: {
        auto* label = new QLabel(text, parent);
        label->setAlignment((t.style & kCentered ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
        return label;
    }
    case ControlKind::Icon:
        return new QLabel(parent);
    case ControlKind::GroupBox:
        return new QGroupBox(text, parent);
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, parent);
        // The validator limits typing to digits, so no sign can be entered, but an empty field is
        // allowed. Text set by code is not checked against it.
        if (t.style & kNumber)
            edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
        if (t.style & kPassword)
            edit->setEchoMode(QLineEdit::Password);
        edit->setReadOnly(t.style & kReadOnly);
        return edit;
    }
    case ControlKind::MultiLineEdit: {
        auto* edit = new QPlainTextEdit(text, parent);
        edit->setReadOnly(t.style & kReadOnly);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        return edit;
    }
    case ControlKind::DropDownList: {
        auto* combo = new QComboBox(parent);
        // The flag is only recorded as a property; the combo box does not sort its entries because
        // of it.
        combo->setProperty("sorted", bool(t.style & kSorted));
        return combo;
    }
    case ControlKind::ListView: {
        auto* list = new QTreeWidget(parent);
        list->setRootIsDecorated(false);
        // Spares Qt from measuring every row in long lists, but requires all rows to have the same
        // height.
        list->setUniformRowHeights(true);
        return list;
    }
    case ControlKind::VScrollBar: {
        auto* bar = new QScrollBar(Qt::Vertical, parent);
        bar->setRange(0, 0);
        return bar;
    }
    case ControlKind::SplitterLine:
        return new CSplitterLine(parent);
    case ControlKind::SplitterText:
        return new CSplitterText(parent);
    }
    return new QWidget(parent);
}

} // namespace

// Adding half the divisor with the sign of x rounds halves away from zero, as integer division
// alone would cut them off. 5 gives (30 + 2) / 4 = 8 and -5 gives -8.
int DluToPixelX(int x) {
    return (x * kBaseUnitX + (x >= 0 ? 2 : -2)) / 4;
}

// Same rounding with eighths: 4 gives (52 + 4) / 8 = 7, and 26 gives 342 / 8 = 42.
int DluToPixelY(int y) {
    return (y * kBaseUnitY + (y >= 0 ? 4 : -4)) / 8;
}

// Both edges are converted and the size is their difference, so neighbours meet without gap or
// overlap. x 5 with cx 5 runs from pixel 8 to 15 and is 7 wide, although 5 units alone make 8; a
// control at x 10 starts at 15.
QRect DluToPixels(int x, int y, int cx, int cy) {
    int left = DluToPixelX(x), top = DluToPixelY(y);
    return QRect(left, top, DluToPixelX(x + cx) - left, DluToPixelY(y + cy) - top);
}

// The first template with an id wins; a later one is not stored and the call returns false.
bool RegisterDialogTemplate(const DialogTemplate& dialogTemplate) {
    return Templates().emplace(dialogTemplate.id, dialogTemplate).second;
}

const DialogTemplate* FindDialogTemplate(int id) {
    auto found = Templates().find(id);
    return found == Templates().end() ? nullptr : &found->second;
}

CDialogItems::CDialogItems(QWidget& host, int templateId) : m_host(host), m_templateId(templateId) {
    // Set on the host, so the controls created later as its children inherit it.
    host.setFont(QFont("DejaVu Sans Condensed", 8));
}

CDialogItems::~CDialogItems() = default;

CDialogBase::CDialogBase(int templateId, QWidget* parent)
    : QWidget(parent), CDialogItems(*this, templateId) {}

CDialogBase::~CDialogBase() = default;

CDialog::CDialog(int templateId, QWidget* parent) : QDialog(parent), CDialogItems(*this, templateId) {}

CDialog::~CDialog() = default;

// The dialog can be run again: controls and button handlers are set up on the first call only,
// since a second connection would run OnOK twice per click. The result state is reset and
// OnInitDialog runs on every call.
int CDialog::DoModal() {
    if (!HasControls()) {
        CreateControls();
        if (const DialogTemplate* t = GetTemplate()) {
            setFixedSize(DluToPixelX(t->cx), DluToPixelY(t->cy));
            setWindowTitle(QString::fromWCharArray(t->caption));
        }
        OnClicked(1, [this] { OnOK(); });
        OnClicked(2, [this] { OnCancel(); });
    }
    m_result = 2;
    m_ended = false;
    OnInitDialog();
    int result = RunModal(*this);
    // If the modal run ends without EndDialog, the value of RunModal is passed on instead.
    return m_ended ? m_result : result;
}

// Qt is told only accepted or rejected, while the full code is kept for DoModal: EndDialog(7)
// closes as rejected and DoModal still returns 7.
void CDialog::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    done(result == 1 ? QDialog::Accepted : QDialog::Rejected);
}

// The controls are read before closing, so the members are current when DoModal returns. An
// override that returns without EndDialog keeps the dialog open.
void CDialog::OnOK() {
    UpdateData(true);
    EndDialog(1);
}

// Escape and the window's close button arrive here too, through reject. The controls are not read,
// so the members keep their earlier values.
void CDialog::OnCancel() {
    EndDialog(2);
}

const DialogTemplate* CDialogItems::GetTemplate() const {
    return FindDialogTemplate(m_templateId);
}

void CDialogItems::CreateControls() {
    if (m_created)
        return;
    // Set before the template is looked up: with an unknown id HasControls is true although no
    // control exists.
    m_created = true;
    const DialogTemplate* t = GetTemplate();
    if (!t)
        return;
    if (!m_host.width() || !m_host.height())
        m_host.resize(DluToPixelX(t->cx), DluToPixelY(t->cy));
    for (const ControlTemplate& c : t->controls) {
        QWidget* control = MakeControl(c, &m_host);
        control->setGeometry(DluToPixels(c.x, c.y, c.cx, c.cy));
        control->setObjectName(QString("dlg%1").arg(c.id));
        control->setProperty("dlgId", c.id);
        control->setEnabled(!(c.style & kDisabled));
        // A child added to a host already on screen stays hidden unless shown explicitly; under a
        // hidden host it appears together with the host.
        control->setVisible(!(c.style & kHidden));
        // If rows share an id, the last one is found by it; the earlier widgets stay visible but
        // cannot be reached by id.
        m_items[c.id] = control;
    }
}

QWidget* CDialogItems::GetDlgItem(int id) const {
    auto found = m_items.find(id);
    return found == m_items.end() ? nullptr : found->second;
}

// Reads the id from the widget itself, not from m_items; null or a widget not built by
// CreateControls gives 0.
int CDialogItems::GetDlgCtrlID(const QWidget* control) const {
    QVariant id = control ? control->property("dlgId") : QVariant();
    return id.isValid() ? id.toInt() : 0;
}

void CDialogItems::SetDlgItemText(int id, const std::wstring& text) {
    QWidget* item = GetDlgItem(id);
    // QPlainTextEdit reports textChanged for changes by code as well, which would run an OnChanged
    // handler. The blocker accepts a null item.
    const QSignalBlocker block(item);
    if (auto* button = qobject_cast<QAbstractButton*>(item))
        button->setText(ToQt(text));
    else if (auto* label = qobject_cast<QLabel*>(item))
        label->setText(ToQt(text));
    else if (auto* box = qobject_cast<QGroupBox*>(item))
        box->setTitle(ToQt(text));
    else if (auto* edit = qobject_cast<QLineEdit*>(item))
        edit->setText(ToQt(text));
    else if (auto* multi = qobject_cast<QPlainTextEdit*>(item))
        multi->setPlainText(ToEditText(text));
    else if (auto* splitter = qobject_cast<CSplitterText*>(item))
        splitter->SetText(text);
}

// An unknown id and a control without text handling, such as a combo box, both give an empty
// string, the same as an empty edit.
std::wstring CDialogItems::GetDlgItemText(int id) const {
    QWidget* item = GetDlgItem(id);
    if (auto* button = qobject_cast<QAbstractButton*>(item))
        return button->text().toStdWString();
    if (auto* label = qobject_cast<QLabel*>(item))
        return label->text().toStdWString();
    if (auto* box = qobject_cast<QGroupBox*>(item))
        return box->title().toStdWString();
    if (auto* edit = qobject_cast<QLineEdit*>(item))
        return edit->text().toStdWString();
    if (auto* multi = qobject_cast<QPlainTextEdit*>(item))
        return FromEditText(multi->toPlainText());
    if (auto* splitter = qobject_cast<CSplitterText*>(item))
        return splitter->GetText();
    return std::wstring();
}

void CDialogItems::EnableDlgItem(int id, bool enable) {
    if (QWidget* item = GetDlgItem(id))
        item->setEnabled(enable);
}

bool CDialogItems::UpdateData(bool saveAndValidate) {
    CDataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    return true;
}

void CDialogItems::DoDataExchange(CDataExchange&) {}

// Every call adds another handler. The host is the connection's context, so the handler is cut off
// when the host is destroyed. clicked is not raised by setChecked, which keeps changes by code
// quiet.
void CDialogItems::OnClicked(int id, std::function<void()> handler) {
    if (auto* button = Item<QAbstractButton>(id))
        QObject::connect(button, &QAbstractButton::clicked, &m_host, [handler] { handler(); });
}

// textEdited and activated report the user's actions only. textChanged and itemSelectionChanged
// also fire for changes by code, so such changes need a signal blocker, as in SetDlgItemText.
void CDialogItems::OnChanged(int id, std::function<void()> handler) {
    QWidget* item = GetDlgItem(id);
    if (auto* edit = qobject_cast<QLineEdit*>(item))
        QObject::connect(edit, &QLineEdit::textEdited, &m_host, [handler] { handler(); });
    else if (auto* multi = qobject_cast<QPlainTextEdit*>(item))
        QObject::connect(multi, &QPlainTextEdit::textChanged, &m_host, [handler] { handler(); });
    else if (auto* combo = qobject_cast<QComboBox*>(item))
        QObject::connect(combo, qOverload<int>(&QComboBox::activated), &m_host, [handler] { handler(); });
    else if (auto* list = qobject_cast<QTreeWidget*>(item))
        QObject::connect(list, &QTreeWidget::itemSelectionChanged, &m_host, [handler] { handler(); });
}

void DDX_Text(CDataExchange& dx, int id, std::wstring& value) {
    CDialogItems& dialog = dx.Dialog();
    if (dx.Saving()) {
        value = dialog.GetDlgItemText(id);
        return;
    }
    // An equal text is not written again, because setting it would move the cursor of an edit the
    // user is in.
    if (dialog.GetDlgItemText(id) != value)
        dialog.SetDlgItemText(id, value);
}

void DDX_Text(CDataExchange& dx, int id, int& value) {
    std::wstring text = std::to_wstring(value);
    DDX_Text(dx, id, text);
    if (dx.Saving()) {
        try {
            // stoi reads leading digits, so "12ab" gives 12; an empty, non-numeric or too large
            // text throws and stores 0 instead of keeping the old value.
            value = std::stoi(text);
        } catch (const std::exception&) {
            value = 0;
        }
    }
}

void DDX_Check(CDataExchange& dx, int id, int& value) {
    auto* box = dx.Dialog().Item<QCheckBox>(id);
    if (!box)
        return;
    if (dx.Saving()) {
        value = box->checkState() == Qt::Checked ? 1 : box->checkState() == Qt::PartiallyChecked ? 2 : 0;
        return;
    }
    const QSignalBlocker block(box);
    if (value == 2)
        box->setTristate(true);
    box->setCheckState(value == 1 ? Qt::Checked : value == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}

// setValue clamps to the bar's range, so the range must be set before loading: with the initial 0
// to 0, a position of 40 would become 0. Without the bar, position is left untouched.
void DDX_Scroll(CDataExchange& dx, int id, int& position) {
    auto* bar = dx.Dialog().Item<QScrollBar>(id);
    if (!bar)
        return;
    if (dx.Saving()) {
        position = bar->value();
        return;
    }
    const QSignalBlocker block(bar);
    bar->setValue(position);
}

} // namespace ConsolePanel
