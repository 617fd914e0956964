#include "exchange/ConsolePanel/DialogTemplate.h"

#include "exchange/ConsolePanel/Splitters.h"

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
    s.replace("\r\n", "\n");
    s.replace('\r', '\n');
    return s;
}

std::wstring FromEditText(const QString& text) {
    QString s = text;
    s.replace("\n", "\r\n");
    return s.toStdWString();
}

QWidget* MakeControl(const ControlTemplate& t, QWidget* parent) {
    QString text = QString::fromWCharArray(t.text);
    switch (t.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto* button = new QPushButton(text, parent);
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
    case ControlKind::DropDownList:
        return new QComboBox(parent);
    case ControlKind::ListView: {
        auto* list = new QTreeWidget(parent);
        list->setRootIsDecorated(false);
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

int DluToPixelX(int x) {
    return (x * kBaseUnitX + (x >= 0 ? 2 : -2)) / 4;
}

int DluToPixelY(int y) {
    return (y * kBaseUnitY + (y >= 0 ? 4 : -4)) / 8;
}

QRect DluToPixels(int x, int y, int cx, int cy) {
    int left = DluToPixelX(x), top = DluToPixelY(y);
    return QRect(left, top, DluToPixelX(x + cx) - left, DluToPixelY(y + cy) - top);
}

bool RegisterDialogTemplate(const DialogTemplate& dialogTemplate) {
    return Templates().emplace(dialogTemplate.id, dialogTemplate).second;
}

const DialogTemplate* FindDialogTemplate(int id) {
    auto found = Templates().find(id);
    return found == Templates().end() ? nullptr : &found->second;
}

CDialogBase::CDialogBase(int templateId, QWidget* parent) : QWidget(parent), m_templateId(templateId) {
    setFont(QFont("DejaVu Sans Condensed", 8));
}

CDialogBase::~CDialogBase() = default;

const DialogTemplate* CDialogBase::GetTemplate() const {
    return FindDialogTemplate(m_templateId);
}

void CDialogBase::CreateControls() {
    if (m_created)
        return;
    m_created = true;
    const DialogTemplate* t = GetTemplate();
    if (!t)
        return;
    if (!width() || !height())
        resize(DluToPixelX(t->cx), DluToPixelY(t->cy));
    for (const ControlTemplate& c : t->controls) {
        QWidget* control = MakeControl(c, this);
        control->setGeometry(DluToPixels(c.x, c.y, c.cx, c.cy));
        control->setObjectName(QString("dlg%1").arg(c.id));
        control->setProperty("dlgId", c.id);
        control->setEnabled(!(c.style & kDisabled));
        control->setVisible(!(c.style & kHidden));
        m_items[c.id] = control;
    }
}

QWidget* CDialogBase::GetDlgItem(int id) const {
    auto found = m_items.find(id);
    return found == m_items.end() ? nullptr : found->second;
}

int CDialogBase::GetDlgCtrlID(const QWidget* control) const {
    QVariant id = control ? control->property("dlgId") : QVariant();
    return id.isValid() ? id.toInt() : 0;
}

void CDialogBase::SetDlgItemText(int id, const std::wstring& text) {
    QWidget* item = GetDlgItem(id);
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

std::wstring CDialogBase::GetDlgItemText(int id) const {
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

void CDialogBase::EnableDlgItem(int id, bool enable) {
    if (QWidget* item = GetDlgItem(id))
        item->setEnabled(enable);
}

bool CDialogBase::UpdateData(bool saveAndValidate) {
    CDataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    return true;
}

void CDialogBase::DoDataExchange(CDataExchange&) {}

void CDialogBase::OnClicked(int id, std::function<void()> handler) {
    if (auto* button = Item<QAbstractButton>(id))
        connect(button, &QAbstractButton::clicked, this, [handler] { handler(); });
}

void CDialogBase::OnChanged(int id, std::function<void()> handler) {
    QWidget* item = GetDlgItem(id);
    if (auto* edit = qobject_cast<QLineEdit*>(item))
        connect(edit, &QLineEdit::textEdited, this, [handler] { handler(); });
    else if (auto* multi = qobject_cast<QPlainTextEdit*>(item))
        connect(multi, &QPlainTextEdit::textChanged, this, [handler] { handler(); });
    else if (auto* combo = qobject_cast<QComboBox*>(item))
        connect(combo, qOverload<int>(&QComboBox::activated), this, [handler] { handler(); });
    else if (auto* list = qobject_cast<QTreeWidget*>(item))
        connect(list, &QTreeWidget::itemSelectionChanged, this, [handler] { handler(); });
}

void DDX_Text(CDataExchange& dx, int id, std::wstring& value) {
    CDialogBase& dialog = dx.Dialog();
    if (dx.Saving()) {
        value = dialog.GetDlgItemText(id);
        return;
    }
    if (dialog.GetDlgItemText(id) != value)
        dialog.SetDlgItemText(id, value);
}

void DDX_Text(CDataExchange& dx, int id, int& value) {
    std::wstring text = std::to_wstring(value);
    DDX_Text(dx, id, text);
    if (dx.Saving()) {
        try {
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
