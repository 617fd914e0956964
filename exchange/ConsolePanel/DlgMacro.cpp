/*
 * Builds two modal dialogs from templates registered at static initialization, and turns an
 * availability text into the bit mask that filters the first one. The macro picker fills its list
 * from the UI text file while it opens and, once a row is accepted, writes straight into the edit
 * given by SetTarget, so its caller reads no text back. The rename dialog returns its result
 * through m_strName and reads the calling page's live list to find a clash. Both select their
 * section on the shared CIniText instance before they ask for keys.
 */
#include "exchange/ConsolePanel/DlgMacro.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

using namespace ConsolePanel;

namespace {

enum : int { IDC_MACRO_LIST = 229, IDC_NAME = 248 };

// Runs during static initialization, so both templates are known before a constructor passes its
// IDD to CDialog. The second registration runs only when the first returns true.
const bool kTemplates = RegisterDialogTemplate({CDlgMacro::IDD,
                                                405,
                                                206,
                                                L"Macro",
                                                {
                                                    {1, ControlKind::DefPushButton, 348, 7, 50, 14},
                                                    {2, ControlKind::PushButton, 348, 24, 50, 14},
                                                    {IDC_MACRO_LIST, ControlKind::ListView, 7, 7, 332, 192},
                                                }}) &&
                        RegisterDialogTemplate({CDlgRename::IDD,
                                                186,
                                                46,
                                                L"Dialog",
                                                {
                                                    {1, ControlKind::DefPushButton, 129, 7, 50, 14},
                                                    {2, ControlKind::PushButton, 129, 24, 50, 14},
                                                    {IDC_NAME, ControlKind::Edit, 7, 7, 106, 14},
                                                }});

} // namespace

// Each digit pushes the earlier ones up a bit, so the last digit read ends in bit 0, which the
// picker takes as Macro1. "101" goes 1, 2, 5 and offers macros 1 and 3. An empty text, or one that
// starts with another character, gives 0 and offers none.
unsigned ParseMacroMask(const std::wstring& text) {
    unsigned mask = 0;
    for (wchar_t c : text) {
        if (c != L'0' && c != L'1')
            break;
        mask = (mask << 1) | (c == L'1' ? 1u : 0u);
    }
    return mask;
}

CDlgMacro::CDlgMacro(unsigned mask, QWidget* parent, int filterMacros)
    : CDialog(IDD, parent), m_mask(mask), m_filterMacros(filterMacros) {
    (void)kTemplates;
}

bool CDlgMacro::OnInitDialog() {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(m_filterMacros ? L"Dialog_Macro_Filter" : L"Dialog_Macro");
    setWindowTitle(QString::fromStdWString(ini.GetText(L"Caption")));
    SetDlgItemText(1, ini.GetText(L"ButtonSelect"));
    SetDlgItemText(2, ini.GetText(L"ButtonCancel"));
    auto* list = Item<QTreeWidget>(IDC_MACRO_LIST);
    // Rows and headings are rebuilt at each initialization, so a dialog opened again does not show
    // its rows twice.
    list->clear();
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setHeaderLabels({QString::fromStdWString(ini.GetText(L"ListCaptionName")),
                           QString::fromStdWString(ini.GetText(L"ListCaptionDescription"))});
    list->header()->resizeSection(0, 200);
    list->header()->resizeSection(1, 350);
    Guarded(
        [&] {
            // The text GetText is compared with to recognize a key that is absent.
            const std::wstring missing = ini.GetDefaultText();
            for (int i = 1; i <= 10; ++i) {
                // A masked-out macro is skipped before its key is read, so an absent text for it
                // does not end the list. With mask 5 only Macro1 and Macro3 are looked up.
                if (!(m_mask & (1u << (i - 1))))
                    continue;
                std::wstring value = ini.GetText(L"Macro" + std::to_wstring(i));
                if (value == missing)
                    break;
                // Only the first '#' separates: "a#b#c" gives macro "a" and description "b#c". A
                // value without one is all description, and accepting that row inserts an empty
                // text.
                size_t hash = value.find(L'#');
                std::wstring macro = hash == std::wstring::npos ? std::wstring() : value.substr(0, hash);
                std::wstring description = hash == std::wstring::npos ? value : value.substr(hash + 1);
                list->addTopLevelItem(new QTreeWidgetItem(
                    QStringList{QString::fromStdWString(macro), QString::fromStdWString(description)}));
            }
        },
        ShowErrorOnInitDialog);
    // A second connection would run OnOK twice for one double click.
    if (!m_doubleClickConnected) {
        m_doubleClickConnected = true;
        connect(list, &QTreeWidget::itemDoubleClicked, this, [this] { OnOK(); });
    }
    return true;
}

void CDlgMacro::OnOK() {
    Guarded(
        [this] {
            QList<QTreeWidgetItem*> selected = Item<QTreeWidget>(IDC_MACRO_LIST)->selectedItems();
            // Without a chosen row the dialog stays open and the target is untouched.
            if (selected.isEmpty())
                return;
            QString macro = selected.front()->text(0);
            if (auto* line = qobject_cast<QLineEdit*>(m_target)) {
                // selectionStart is -1 when nothing is selected, so the caret position stands in
                // for it.
                int start = line->hasSelectedText() ? line->selectionStart() : line->cursorPosition();
                QString text = line->text();
                // setText replaces the whole content and moves the caret to the end, which is why
                // the caret is placed again afterwards. With "Hello", start 2 and macro "XY" the
                // text becomes "HeXYllo" and the caret goes to 4.
                line->setText(text.left(start) + macro + text.mid(start));
                line->setCursorPosition(start + static_cast<int>(macro.size()));
            } else if (auto* multi = qobject_cast<QPlainTextEdit*>(m_target)) {
                QTextCursor cursor = multi->textCursor();
                int start = cursor.selectionStart();
                QString text = multi->toPlainText();
                multi->setPlainText(text.left(start) + macro + text.mid(start));
                // textCursor returns a copy, and setPlainText has reset the document, so a new
                // cursor is fetched, moved and handed back. Without setTextCursor the visible
                // caret would not move.
                cursor = multi->textCursor();
                cursor.setPosition(start + static_cast<int>(macro.size()));
                multi->setTextCursor(cursor);
                multi->ensureCursorVisible();
            }
            // Also reached when the target is null or of another widget type: both casts then give
            // null and the dialog closes with nothing inserted.
            EndDialog(1);
        },
        ShowErrorOnBnClicked);
}

// The page is held by reference and must outlive the dialog, since OnOK reads its list.
CDlgRename::CDlgRename(CDialogItems& page, int listId, QWidget* parent)
    : CDialog(IDD, parent), m_page(page), m_listId(listId) {
    (void)kTemplates;
}

void CDlgRename::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_NAME, m_strName);
}

bool CDlgRename::OnInitDialog() {
    CIniText& ini = CIniText::Instance();
    ini.SetSection(L"Dialog_Rename");
    setWindowTitle(QString::fromStdWString(ini.GetText(m_kind == 0 ? L"CaptionProfile" : L"CaptionGroup")));
    SetDlgItemText(1, ini.GetText(L"ButtonRename"));
    SetDlgItemText(2, ini.GetText(L"ButtonCancel"));
    // Kept before any typing can reach m_strName, because OnOK overwrites that member with the
    // edit's content.
    m_openedWith = m_strName;
    UpdateData(false);
    auto* edit = Item<QLineEdit>(IDC_NAME);
    edit->setFocus();
    edit->selectAll();
    // False goes with the focus having been placed here, as in the MFC convention.
    return false;
}

void CDlgRename::OnOK() {
    // Loads the typed name first. m_strName therefore changes even when the name is then refused,
    // and a caller should use it only after IDOK.
    UpdateData(true);
    bool taken = false;
    if (auto* list = m_page.Item<QTreeWidget>(m_listId))
        for (int i = 0; i < list->topLevelItemCount() && !taken; ++i)
            taken = list->topLevelItem(i)->text(0).toStdWString() == m_strName;
    // The entry being renamed is normally in the list itself, so an unchanged name is found as
    // taken and needs this exception.
    if (taken && m_strName != m_openedWith) {
        CIniText& ini = CIniText::Instance();
        ini.SetSection(L"Dialog_Rename");
        MessageBox(this, ini.GetText(m_kind == 0 ? L"MesErrorMatchProfile" : L"MesErrorMatchGroup"),
                   ini.GetText(L"MesErrorCaption"), MB_OK);
        return;
    }
    EndDialog(1);
}
