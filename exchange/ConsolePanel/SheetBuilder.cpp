// What the console shows for each kind of tree node: the sheet's caption key (section
// "Sheets") and the function that adds its pages in tab order. A kind's pages are
// registered here and nowhere else.
#include "exchange/ConsolePanel/ConsolePanelCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/PP_Banner.h"
#include "exchange/ConsolePanel/PP_CuredMails.h"
#include "exchange/ConsolePanel/PP_Disclaimers.h"
#include "exchange/ConsolePanel/PP_EventLog.h"
#include "exchange/ConsolePanel/PP_Exchange.h"
#include "exchange/ConsolePanel/PP_Filtering.h"
#include "exchange/ConsolePanel/PP_Group.h"
#include "exchange/ConsolePanel/PP_Groups.h"
#include "exchange/ConsolePanel/PP_Incidents.h"
#include "exchange/ConsolePanel/PP_NotificationProtocol.h"
#include "exchange/ConsolePanel/PP_Placeholder.h"
#include "exchange/ConsolePanel/PP_Profiles.h"
#include "exchange/ConsolePanel/PP_Quarantine.h"
#include "exchange/ConsolePanel/PP_Reports.h"
#include "exchange/ConsolePanel/PP_Scanning.h"
#include "exchange/ConsolePanel/PP_ServiceAccount.h"
#include "exchange/ConsolePanel/PP_Spam.h"
#include "exchange/ConsolePanel/PP_SpamBWL.h"
#include "exchange/ConsolePanel/PP_StatSt.h"
#include "exchange/ConsolePanel/PP_Version.h"
#include "exchange/ConsolePanel/PSheetMMC.h"

#include <array>
#include <iterator>
#include <vector>

namespace {

// Holds plain pointers and owns nothing; clearing it leaves the pages alive.
typedef std::vector<CPPageMMC*> SiblingGroup;

// Each page of the group lists the others, in group order; the group is emptied.
void LinkSiblingPages(SiblingGroup& group) {
    // Links run in both directions: three pages make six AddSibling calls, two on each page, and a
    // group of one makes none.
    for (CPPageMMC* page : group)
        for (CPPageMMC* other : group)
            if (other != page)
                page->AddSibling(other);
    group.clear();
}

// The kind is not used; the parameter is there so that the function fits SheetEntry::addPages.
template <class Page> void OnePage(CPSheetMain& sheet, ULONG) {
    sheet.AddPage(new Page);
}

// A page captioned from a key of a section.
template <class Page> void CaptionedPage(CPSheetMain& sheet, const wchar_t* section, const wchar_t* key) {
    auto* page = new Page;
    // CIniText is one shared object with a current section, so the section is set right before the
    // lookup. Creating the page first means that a section chosen in its constructor cannot
    // disturb the caption.
    CIniText::Instance().SetSection(section);
    page->SetCaption(CIniText::Instance().GetText(key));
    sheet.AddPage(page);
}

void StatisticsPages(CPSheetMain& sheet, ULONG) {
    CaptionedPage<CPP_StatSt>(sheet, L"PP_StatisticsSt", L"PageCaption");
    CaptionedPage<CPP_Incidents>(sheet, L"PP_Incidents", L"PageCaption");
}

// All three captions come from the same section under different keys; the order of the calls is
// the tab order.
void SettingsPages(CPSheetMain& sheet, ULONG) {
    CaptionedPage<CPP_NotificationProtocol>(sheet, L"PP_NotificationProtocol", L"NotifProtocolTabName");
    CaptionedPage<CPP_ServiceAccount>(sheet, L"PP_NotificationProtocol", L"ServiceAccountTabName");
    CaptionedPage<CPP_SpamBWL>(sheet, L"PP_NotificationProtocol", L"SpamBWLTabName");
}

// What tells one mail event's pages from another's. The row is found by kind, and its other values
// are passed on to each of the three pages unchanged.
struct MailNotification {
    ULONG kind;
    const wchar_t* eventName;
    const wchar_t* macroMask;
    bool filterMacros;
};

// The event name need not match the node's name: NotCuredMails uses "Infected". The masks are
// texts, not numbers, and differ in length: nine characters for Spam, ten for Filtered. A kind
// listed here also needs a row in kSheets that points to MailNotificationPages, or its pages are
// not created.
const MailNotification kMailNotifications[] = {
    {NodeKind::NotificationSpam, L"Spam", L"101111000", true},
    {NodeKind::NotificationFiltered, L"Filtered", L"1101111111", true},
    {NodeKind::NotificationSuspicious, L"SuspiciousObject", L"111111111", false},
    {NodeKind::NotificationBadObject, L"BadObject", L"101111111", false},
    {NodeKind::CuredMails, L"Cured", L"111111111", false},
    {NodeKind::NotCuredMails, L"Infected", L"111111111", false},
};

// Three pages, one per recipient kind, siblings of each other.
void MailNotificationPages(CPSheetMain& sheet, ULONG kind) {
    const MailNotification* event = nullptr;
    // The loop does not stop at a match, so of two rows with the same kind the later would win.
    for (const MailNotification& m : kMailNotifications)
        if (m.kind == kind)
            event = &m;
    // A kind without a row leaves the sheet without pages.
    if (!event)
        return;
    struct Recipient {
        const wchar_t* captionKey;
        const wchar_t* kind;
    };
    // This order is both the tab order and the order in which siblings are linked.
    const Recipient recipients[] = {{L"PageCaptionAdm", L"Admin"},
                                    {L"PageCaptionSender", L"Sender"},
                                    {L"PageCaptionRecipient", L"Receiver"}};
    SiblingGroup group;
    // Set once for all three captions, so nothing called inside the loop may switch the shared
    // section.
    CIniText::Instance().SetSection(L"PP_Mails_Common");
    for (const Recipient& recipient : recipients) {
        auto* page = new CPP_CuredMails;
        page->SetCaption(CIniText::Instance().GetText(recipient.captionKey));
        page->SetRecipientKind(recipient.kind);
        page->SetEventName(event->eventName);
        page->SetMacroMask(event->macroMask);
        if (event->filterMacros)
            page->UseFilterMacros();
        sheet.AddPage(page);
        group.push_back(page);
    }
    // Linking waits until the loop is done, since each page needs pointers to pages created after
    // it.
    LinkSiblingPages(group);
}

// One link on an overview: the caption key in section "Sheets", the icon number and the kind of
// node the link leads to.
struct OverviewRow {
    const wchar_t* key;
    int icon;
    int kind;
};

// Here kind is the node that shows the overview, while the kind in a row is that of a child.
struct Overview {
    ULONG kind;
    std::vector<OverviewRow> rows;
};

// Rows appear in the order given. Each key equals the captionKey of the same kind in kSheets, so a
// link and the sheet it opens take their text from one entry; change both together.
const Overview kOverviews[] = {
    {NodeKind::Server,
     {{L"Profiles", 255, NodeKind::Profiles},
      {L"Groups", 254, NodeKind::Groups},
      {L"Quarantine", 256, NodeKind::Quarantine},
      {L"Statistics", 253, NodeKind::Statistics},
      {L"Reports", 272, NodeKind::Reports},
      {L"Settings", 252, NodeKind::Settings},
      {L"Version", 280, NodeKind::Version}}},
    {NodeKind::Profile,
     {{L"Notifications", 247, NodeKind::Notifications},
      {L"Scanning", 248, NodeKind::Scanning},
      {L"Spam", 251, NodeKind::Spam},
      {L"Filtering", 250, NodeKind::Filtering},
      {L"Disclaimers", 249, NodeKind::Disclaimers}}},
    {NodeKind::Notifications, {{L"Mail", 265, NodeKind::Mail}, {L"EventLog", 264, NodeKind::EventLog}}},
    {NodeKind::Mail,
     {{L"CuredMails", 261, NodeKind::CuredMails},
      {L"NotCuredMails", 258, NodeKind::NotCuredMails},
      {L"NotificationSpam", 259, NodeKind::NotificationSpam},
      {L"NotificationFiltered", 257, NodeKind::NotificationFiltered},
      {L"NotificationSuspicious", 260, NodeKind::NotificationSuspicious},
      {L"NotificationBadObject", 262, NodeKind::NotificationBadObject}}},
};

// The overview of a node that groups others: one link row per child, captioned from
// section "Sheets".
void OverviewPage(CPSheetMain& sheet, ULONG kind) {
    for (const Overview& overview : kOverviews) {
        if (overview.kind != kind)
            continue;
        std::array<std::wstring, CPP_Banner::kRows> texts;
        // The braces matter: without them the numbers of unused rows would be indeterminate.
        // Unused texts are empty by themselves.
        std::array<int, CPP_Banner::kRows> icons{};
        std::array<int, CPP_Banner::kRows> kinds{};
        CIniText::Instance().SetSection(L"Sheets");
        // Bounded by the arrays as well as by the table, so a long list cannot write past kRows.
        for (size_t r = 0; r < overview.rows.size() && r < texts.size(); ++r) {
            texts[r] = CIniText::Instance().GetText(overview.rows[r].key);
            icons[r] = overview.rows[r].icon;
            kinds[r] = overview.rows[r].kind;
        }
        auto* page = new CPP_Banner(texts);
        page->SetLinkTexts(texts);
        page->SetLinkImages(icons);
        page->SetLinkNodes(kinds);
        // The count is taken from the table, so kRows has to cover the longest list, which is the
        // server's with seven rows.
        page->SetLinkCount(static_cast<int>(overview.rows.size()));
        sheet.AddPage(page);
    }
}

// The kind is passed on to addPages so that one function can serve several kinds: OverviewPage
// serves four and MailNotificationPages six, each looking the kind up in its own table.
struct SheetEntry {
    ULONG kind;
    const wchar_t* captionKey;
    void (*addPages)(CPSheetMain& sheet, ULONG kind);
};

// A new kind needs a row here, and one in kOverviews or kMailNotifications too if its function
// looks it up there. The order of the rows has no effect on what is shown.
const SheetEntry kSheets[] = {
    {NodeKind::Exchange, L"Exchange", OnePage<CPP_Exchange>},
    {NodeKind::Server, L"Server", OverviewPage},
    {NodeKind::Profiles, L"Profiles", OnePage<CPP_Profiles>},
    {NodeKind::Profile, L"Profile", OverviewPage},
    {NodeKind::Groups, L"Groups", OnePage<CPP_Groups>},
    {NodeKind::Filtering, L"Filtering", OnePage<CPP_Filtering>},
    {NodeKind::Disclaimers, L"Disclaimers", OnePage<CPP_Disclaimers>},
    {NodeKind::Notifications, L"Notifications", OverviewPage},
    {NodeKind::Scanning, L"Scanning", OnePage<CPP_Scanning>},
    {NodeKind::Quarantine, L"Quarantine", OnePage<CPP_Quarantine>},
    {NodeKind::Statistics, L"Statistics", StatisticsPages},
    {NodeKind::Spam, L"Spam", OnePage<CPP_Spam>},
    {NodeKind::Settings, L"Settings", SettingsPages},
    {NodeKind::Version, L"Version", OnePage<CPP_Version>},
    {NodeKind::Mail, L"Mail", OverviewPage},
    {NodeKind::EventLog, L"EventLog", OnePage<CPP_EventLog>},
    {NodeKind::NotificationSpam, L"NotificationSpam", MailNotificationPages},
    {NodeKind::NotificationFiltered, L"NotificationFiltered", MailNotificationPages},
    {NodeKind::NotificationSuspicious, L"NotificationSuspicious", MailNotificationPages},
    {NodeKind::NotificationBadObject, L"NotificationBadObject", MailNotificationPages},
    {NodeKind::Reports, L"Reports", OnePage<CPP_Reports>},
    {NodeKind::CuredMails, L"CuredMails", MailNotificationPages},
    {NodeKind::NotCuredMails, L"NotCuredMails", MailNotificationPages},
    {NodeKind::Group, L"Group", OnePage<CPP_Group>},
};

} // namespace

// Builds a new sheet for the kind and returns it, never null: a kind without a row gets a sheet
// with no pages and a caption of four blanks.
CPSheetMain* CConsolePanelCtrl::CreateSheet(CConsolePanelCtrl* parent, ULONG kind) {
    CIniText& text = CIniText::Instance();
    text.SetSection(L"Sheets");
    const SheetEntry* entry = nullptr;
    for (const SheetEntry& e : kSheets)
        if (e.kind == kind)
            entry = &e;
    // Read before addPages runs, because most of the page functions switch the shared section away
    // from "Sheets".
    std::wstring caption = entry ? text.GetText(entry->captionKey) : std::wstring();
    auto* sheet = new CPSheetMain(caption + L"    ", parent, 0);
    // The pages are added to a finished sheet, in the order in which the kind's function creates
    // them.
    if (entry)
        entry->addPages(*sheet, kind);
    return sheet;
}
