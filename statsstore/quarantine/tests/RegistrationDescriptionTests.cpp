// The descriptions that the registration's quarantine job writes.
#include "statsstore/quarantine/QuarantineSupport.h"

#include "mailhost/registration/QuarantineWorker.h"

#include <gtest/gtest.h>

namespace {

// A missing name or a variant that is not a string gives a bracketed marker instead of a failure,
// so the mismatch shows up in the comparison that called this. The length is passed on because a
// BSTR may hold embedded nulls.
std::wstring Text(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end())
        return L"<absent>";
    if (it->second.vt != VT_BSTR)
        return L"<vt " + std::to_wstring(it->second.vt) + L">";
    return std::wstring(it->second.bstrVal, SysStringLen(it->second.bstrVal));
}

// The text that the registration's quarantine job hands to StoreToQuarantine.
TEST(RegistrationDescriptionTest, ReadsWhatTheQuarantineJobWrites) {
    PropertyMap infected, message, viruses, when;
    infected[L"FileName"] = L"invoice.pdf.exe";
    // Present only so that the count of zero below proves the body is left out of the text.
    infected[L"FileBody"] = L"never listed";
    infected[L"Size"] = CComVariant(LONG(68));
    message[L"PR_SUBJECT"] = L"Your invoice";
    message[L"PR_SENDER_ADDRTYPE"] = L"SMTP";
    message[L"PR_SENDER_EMAIL_ADDRESS"] = L"mallory@example.org";
    message[L"PR_DISPLAY_TO"] = L"bob@example.com";
    viruses[L"invoice.pdf.exe"] = L"EICAR-Test-File";
    // Day 41312 plus 11/24, which is 11:00.
    when[L"DateTime"] = CComVariant(41312.458333333336);
    std::wstring text = MakeQuarantineDescription(infected, message, viruses, when);

    AddInfoMap map;
    CQuarantineSupport::ParseAddInfo(text, map);
    EXPECT_EQ(Text(map[L"Infected"], L"FileName"), L"invoice.pdf.exe");
    EXPECT_EQ(Text(map[L"Infected"], L"Size"), L"68");
    EXPECT_EQ(map[L"Infected"].count(L"FileBody"), 0u);
    EXPECT_EQ(Text(map[L"MsgProps"], L"PR_SUBJECT"), L"Your invoice");
    EXPECT_EQ(Text(map[L"Viruses"], L"invoice.pdf.exe"), L"EICAR-Test-File");
    // No input map has a Macroses section: its three entries are derived from the message's
    // subject, sender address and display recipients.
    EXPECT_EQ(Text(map[L"Macroses"], L"MessageSubject"), L"Your invoice");
    EXPECT_EQ(Text(map[L"Macroses"], L"MessageSender"), L"mallory@example.org");
    EXPECT_EQ(Text(map[L"Macroses"], L"MessageRecipients"), L"bob@example.com");

    PropertyMap incident;
    CQuarantineSupport::MakeIncident(incident, map, L"Cured");
    EXPECT_EQ(Text(incident, L"VirusName"), L"EICAR-Test-File");
    EXPECT_EQ(Text(incident, L"FileName"), L"invoice.pdf.exe");
    // The time passed through text and must be a double again before dblVal may be read. The
    // tolerance of 1e-9 days is under a tenth of a millisecond.
    ASSERT_EQ(incident[L"DateTime"].vt, VT_R8);
    EXPECT_NEAR(incident[L"DateTime"].dblVal, 41312.458333333336, 1e-9);
}

} // namespace
