/*
 * Shows the server's counters as rows of labels that are made when a row first gets a text. The
 * counter's name ties the parts together: its place in Counters() gives the row, and the same name
 * is the key of the caption in the section PP_StatisticsSt. FillStat runs at the end of
 * OnInitDialog and on Refresh; it first collects the counters in a map and then writes them to the
 * rows.
 */
#include "exchange/ConsolePanel/PP_StatSt.h"

#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/Splitters.h"
#include "exchange/ConsolePanel/SystemColors.h"

#include "Common/Helpers/ServiceUtils.h"

#include <QLabel>

using namespace ConsolePanel;

namespace {

enum : int { IDC_CLEAR = 230, IDC_REFRESH = 1001, IDC_LINE = 219, IDC_SCROLLBAR = 1104 };

// Holds just the line, the buttons and the scroll bar; the counter rows are made by RowLabel and
// RowValue.
const bool kTemplate = RegisterDialogTemplate({
    CPP_StatSt::IDD,
    460,
    190,
    L"Statistics",
    {
        {IDC_LINE, ControlKind::SplitterLine, 6, 150, 438, 2},
        {IDC_REFRESH, ControlKind::PushButton, 334, 158, 50, 14},
        {IDC_CLEAR, ControlKind::PushButton, 390, 158, 50, 14},
        {IDC_SCROLLBAR, ControlKind::VScrollBar, 450, 30, 10, 150},
    },
});

// The size is in pixels because the rows stand a fixed 18 pixels apart.
QFont RowFont(bool bold) {
    QFont font("Tahoma");
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(13);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

} // namespace

// The index in this array is the row on the page, so a change of order moves the counters, and a
// further name needs a larger kRows.
const std::array<const wchar_t*, CPP_StatSt::kRows>& CPP_StatSt::Counters() {
    static const std::array<const wchar_t*, kRows> counters = {
        L"ScannedObjects",       L"InfectedObjects", L"SuspiciousObjects", L"SpamMessages",
        L"CuredObjects",         L"ClearObjects",    L"DeletedObjects",    L"QuarantinedObjects",
        L"BlockedDistributions", L"BlockedObjects",  L"FilteredObjects",   L"BadObjects"};
    return counters;
}

CPP_StatSt::CPP_StatSt() : CPPageMMC(IDD) {
    (void)kTemplate;
    UseScrolling({IDC_SCROLLBAR, ScrollMath::Layout::A, 310, {}, IDC_REFRESH});
    AddMovingControl(IDC_REFRESH);
    AddMovingControl(IDC_CLEAR);
    AddStretchingControl(IDC_LINE);
}

bool CPP_StatSt::OnInitDialog() {
    CPPageMMC::OnInitDialog();
    Guarded(
        [this] {
            CIniText& ini = CIniText::Instance();
            ini.SetSection(L"PP_StatisticsSt");
            SetDlgItemText(IDC_CLEAR, ini.GetText(L"ButtonClear"));
            SetDlgItemText(IDC_REFRESH, ini.GetText(L"ButtonRefresh"));
            Item<CSplitterLine>(IDC_LINE)->SetColor(RGB(64, 133, 8));
            OnClicked(IDC_REFRESH, [this] { OnRefresh(); });
            OnClicked(IDC_CLEAR, [this] { OnClearStat(); });
            FillStat();
        },
        ShowErrorOnInitDialog);
    return true;
}

QLabel* CPP_StatSt::RowLabel(int row) {
    QLabel*& label = m_labels[size_t(row)];
    if (!label) {
        label = new QLabel(this);
        // QRect counts its bottom right corner as inside, hence the - 1. Row 0 covers y 50 to 69
        // and row 11 y 248 to 267.
        label->setGeometry(QRect(QPoint(8, 50 + 18 * row), QPoint(190 - 1, 70 + 18 * row - 1)));
        label->setFont(RowFont(false));
        // A child made after its parent was shown stays hidden until it is shown itself.
        label->show();
    }
    return label;
}

QLabel* CPP_StatSt::RowValue(int row) {
    QLabel*& value = m_values[size_t(row)];
    if (!value) {
        value = new QLabel(this);
        value->setGeometry(QRect(QPoint(200, 50 + 18 * row), QPoint(290 - 1, 70 + 18 * row - 1)));
        value->setFont(RowFont(true));
        value->show();
    }
    return value;
}

void CPP_StatSt::FillStat() {
    PropertyMap counters;
    // A failure in this part returns before a row is touched, so the numbers shown earlier stay.
    try {
        IKRXExchAdminLinkStatistics* statistics = ServerLink().GetStatistics();
        if (!statistics)
            throw HRXEx(E_POINTER);
        SAFEARRAY* array = nullptr;
        HRXEx hr = statistics->GetStat(CComBSTR(ServerLink().GetProductRoot().c_str()), &array);
        // Destroys the array on leaving the block, also when SafeArrayPtr2Map throws.
        struct Holder {
            SAFEARRAY* p;
            ~Holder() {
                if (p)
                    SafeArrayDestroy(p);
            }
        } holder{array};
        if (array)
            ServiceUtils::SafeArrayPtr2Map(array, counters);
    } catch (const HRXEx& error) {
        ShowErrorMsg(L"Crash FillStat function( While getting info from server )", error);
        return;
    }
    try {
        CIniText& ini = CIniText::Instance();
        ini.SetSection(L"PP_StatisticsSt");
        // Goes by what the server sent: a name that is not in Counters() matches no row and is
        // left out.
        for (const auto& [name, value] : counters)
            for (int row = 0; row < kRows; ++row) {
                if (name != Counters()[size_t(row)])
                    continue;
                // Going through VT_BSTR lets one path show whatever variant type the counter has.
                // A null string shows as empty text.
                CComVariant text;
                HRXEx hr = VariantChangeType(&text, &value, 0, VT_BSTR);
                RowLabel(row)->setText(QString::fromStdWString(ini.GetText(name)));
                RowValue(row)->setText(QString::fromWCharArray(
                    text.bstrVal ? text.bstrVal : L"", text.bstrVal ? SysStringLen(text.bstrVal) : 0));
            }
    } catch (const HRXEx& error) {
        ShowErrorMsg(L"Crash FillStat function( While changing type of result )", error);
    }
}

void CPP_StatSt::OnRefresh() {
    FillStat();
}

void CPP_StatSt::OnClearStat() {
    Guarded(
        [this] {
            IKRXExchAdminLinkStatistics* statistics = ServerLink().GetStatistics();
            if (!statistics)
                throw HRXEx(E_POINTER);
            HRXEx hr = statistics->ClearStat(CComBSTR(ServerLink().GetProfileKey().c_str()));
            // The zeros are set without another GetStat; what the server has counted since shows
            // at the next Refresh.
            for (int row = 0; row < kRows; ++row)
                RowValue(row)->setText("0");
        },
        ShowErrorOnBnClicked);
}
