// The SMTP sinks' shared sources: property reads with their fall-backs, address
// extraction, header decoding and the stream over a transport message's content.
#include "Common/IIS/CMailMsgStream.h"
#include "Common/IIS/DecodeHelpers.h"
#include "Common/IIS/helpers.h"

#include "Common/HRX.h"
#include "platform/base/Text.h"
#include "platform/smtp/CMailMsg.h"

#include <gtest/gtest.h>

STRATA_EXE_MODULE(_AtlModule)

namespace {

// A failed creation is recorded by EXPECT_EQ but does not stop the calling test, which then goes
// on with whatever pointer it got.
CComPtr<IMailMsgProperties> Message(const std::string& content) {
    CComPtr<IMailMsgProperties> msg;
    EXPECT_EQ(S_OK, platform::smtp::CreateMailMsg({}, content, &msg.p));
    return msg;
}

// One message serves all three routes: the subject has an ANSI form, 0x5000 was stored as wide
// text, and 0x5001 was never set.
TEST(SafeGetString, FallsBackFromAnsiToUnicodeToTheDefault) {
    auto msg = Message("Subject: ansi \xC3\xA9\r\n\r\n");
    msg->PutStringW(0x5000, L"wide only");
    // Starts as true so that the first EXPECT_FALSE proves the function resets it.
    bool usedDefault = true;
    EXPECT_EQ(L" ansi \u00e9", helpers::SafeGetString(msg, IMMPID_MP_RFC822_MSG_SUBJECT, L"d", &usedDefault));
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(L"wide only", helpers::SafeGetString(msg, 0x5000, L"d", &usedDefault));
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(L"Unknown recipient", helpers::SafeGetString(msg, 0x5001, L"Unknown recipient", &usedDefault));
    EXPECT_TRUE(usedDefault);
    // Leaves out usedDefault, covering the null pointer, and shows that an empty default is
    // returned as it is.
    EXPECT_EQ(L"", helpers::SafeGetString(msg, 0x5001, L""));
}

TEST(SafeGetString, ReadsAHeaderOfAnyLengthWhole) {
    // The lengths surround the steps of the growing buffer, 1024 characters and then four times as
    // many each time. A header of 1022 fills the first buffer exactly with its leading blank and
    // terminating zero, while 1023 needs the second. The longest value needs five growths, up to
    // 1048576.
    for (size_t length : {1022u, 1023u, 1024u, 4096u, 9998u, 9999u, 10000u, 100000u, 1000000u}) {
        SCOPED_TRACE(length);
        std::string value(length, 'x');
        auto msg = Message("To: " + value + "\r\n\r\n");
        // The extra character is the blank after the colon, which the header property keeps. The
        // wide property below is stored without one.
        EXPECT_EQ(length + 1, helpers::SafeGetString(msg, IMMPID_MP_RFC822_TO_ADDRESS, L"").size());
        msg->PutStringW(0x5000, platform::FromUtf8(value).c_str());
        EXPECT_EQ(length, helpers::SafeGetString(msg, 0x5000, L"").size());
    }
}

// A message whose reads fail with a code other than "not there".
class RefusingMessage : public IMailMsgProperties {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The constant counts let the object live on the test's stack: no Release ever deletes it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE PutProperty(DWORD, DWORD, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperty(DWORD, DWORD, DWORD*, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit(IMailMsgNotify*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutStringA(DWORD, LPCSTR) override { return E_NOTIMPL; }
    // Differs from STG_E_UNKNOWN, so SafeGetString must throw after this first read and not fall
    // back to the wide form or the default.
    HRESULT STDMETHODCALLTYPE GetStringA(DWORD, DWORD, CHAR*) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE PutStringW(DWORD, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStringW(DWORD, DWORD, WCHAR*) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE PutDWORD(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDWORD(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutBool(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetBool(DWORD, DWORD*) override { return E_NOTIMPL; }
    // Makes the stream's constructor fall back to a size of zero.
    HRESULT STDMETHODCALLTYPE GetContentSize(DWORD*, IMailMsgNotify*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE ReadContent(DWORD, DWORD, DWORD*, BYTE*, IMailMsgNotify*) override {
        return E_FAIL;
    }
    // The error reaches the caller of the stream's Write unchanged.
    HRESULT STDMETHODCALLTYPE WriteContent(DWORD, DWORD, DWORD*, BYTE*, IMailMsgNotify*) override {
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE CopyContentToFile(FIO_CONTEXT*, IMailMsgNotify*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyContentToFileEx(FIO_CONTEXT*, BOOL, IMailMsgNotify*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ForkForRecipients(IMailMsgProperties**, IMailMsgRecipientsAdd**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CopyContentToFileAtOffset(FIO_CONTEXT*, DWORD, IMailMsgNotify*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RebindAfterFork(IMailMsgProperties*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetContentSize(DWORD, IMailMsgNotify*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE MapContent(BOOL, BYTE**, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnmapContent(BYTE*) override { return E_NOTIMPL; }
};

TEST(SafeGetString, OtherFailuresAreThrown) {
    RefusingMessage msg;
    try {
        helpers::SafeGetString(&msg, IMMPID_MP_RFC822_TO_ADDRESS, L"d");
        // Reached only when nothing was thrown; without it a silent return of the default would
        // pass.
        FAIL() << "no exception";
    } catch (const HRXEx& e) {
        EXPECT_EQ(E_ACCESSDENIED, e.GetHr());
    }
}

// Every row goes through AddressListToSet, so the rows with one address test ExtractAddress as
// well. The list is cut at commas without regard to quotes: the "Doe, John" row gives one piece
// with no "<", kept as text, and a second that yields j@x. An unclosed "<" yields an empty entry,
// while an empty list yields no entry at all.
TEST(Addresses, ExtractAndSplit) {
    struct Case {
        const wchar_t* text;
        std::set<std::wstring> set;
    } cases[] = {
        {L"Name <a@x>", {L"a@x"}},
        {L"Name <a@x", {L""}},
        {L" a @x ", {L"a@x"}},
        {L"a@x\t", {L"a@x\t"}},
        {L"a@x, b@y", {L"a@x", L"b@y"}},
        {L"a@x,a@x", {L"a@x"}},
        {L"\"Doe, John\" <j@x>", {L"\"Doe", L"j@x"}},
        {L"a@x, ", {L"a@x", L""}},
        {L"Unknown recipient", {L"Unknownrecipient"}},
        {L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        // The stale entry would show up in the comparison if the set were not cleared first.
        std::set<std::wstring> out = {L"stale"};
        EXPECT_EQ(c.set, helpers::AddressListToSet(c.text, out));
    }
    // Checks a long address on both paths, without brackets and between them.
    std::wstring longAddress(50000, L'a');
    EXPECT_EQ(longAddress, helpers::ExtractAddress(longAddress.c_str()));
    EXPECT_EQ(longAddress, helpers::ExtractAddress((L"<" + longAddress + L">").c_str()));
    EXPECT_EQ(L"", helpers::ExtractAddress(nullptr));
}

// Returns the prefill when DecodeString leaves the result alone, which tells that case apart from
// an empty decoded value. The input is copied because DecodeString changes its argument.
std::wstring Decode(const std::string& raw, const std::wstring& prefill = L"prefill") {
    std::string encoded = raw;
    std::wstring result = prefill;
    decoder::DecodeString(encoded, result);
    return result;
}

TEST(DecodeString, DecodesRfc2047) {
    struct Case {
        const char* what;
        // In the row with empty text the backslash breaks up what could be read as a trigraph; the
        // string itself holds two plain question marks.
        std::string raw;
        // Blanks vanish only between two encoded words. That is why the row with empty text
        // expects two blanks between x and y: one stood before the word and one after it, and both
        // are kept.
        std::wstring result;
    } cases[] = {
        {"too short", " a", L"prefill"},
        {"plain", " Hello", L"Hello"},
        {"no separator", "Hello", L"Hello"},
        {"folded", " Hello\r\n world", L"Hello world"},
        {"base64", " =?utf-8?B?SGVsbG8=?=", L"Hello"},
        {"quoted printable", " =?UTF-8?Q?Gr=C3=BC=C3=9Fe_dich?=", L"Gr\u00fc\u00dfe dich"},
        {"charset in capitals", " =?UTF-8?B?w6k=?=", L"\u00e9"},
        {"koi8-r", " =?koi8-r?B?8NLJ18XU?=", L"\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"latin-1", " =?ISO-8859-1?Q?caf=E9?=", L"caf\u00e9"},
        {"adjacent words, folded", " =?utf-8?B?SGVs?=\r\n\t=?utf-8?B?bG8=?=", L"Hello"},
        {"adjacent words, blank", " =?utf-8?Q?a?= =?utf-8?Q?b?=", L"ab"},
        {"text after a word", " =?utf-8?Q?Hello?= world", L"Hello world"},
        {"text between words kept", " =?utf-8?Q?a?= and =?utf-8?Q?b?=", L"a and b"},
        {"word after a prefix", " Re: =?utf-8?B?w6k=?=", L"Re: \u00e9"},
        {"language tag", " =?utf-8*en?Q?hi?=", L"hi"},
        {"unclosed word kept", " =?utf-8?B?SGVsbG8", L"=?utf-8?B?SGVsbG8"},
        {"unknown charset kept", " =?x-nothing?Q?a?=", L"=?x-nothing?Q?a?="},
        {"bad base64 kept", " =?utf-8?B?@@@@?=", L"=?utf-8?B?@@@@?="},
        {"bad q kept", " =?utf-8?Q?a=ZZ?=", L"=?utf-8?Q?a=ZZ?="},
        {"unknown encoding kept", " =?utf-8?X?a?=", L"=?utf-8?X?a?="},
        {"empty text decodes to nothing", " x =?utf-8?Q?\?= y", L"x  y"},
        {"bytes the charset rejects kept", " =?utf-8?Q?=FF?=", L"=?utf-8?Q?=FF?="},
        {"question mark between words", " =?utf-8?Q?a?= ? =?utf-8?Q?b?=", L"a ? b"},
        {"decoded zero dropped", " =?utf-8?Q?a=00b?=", L"ab"},
        {"8-bit plain text", " caf\xE9", L"caf\uFFFD"},
        {"blanks only", "   ", L"prefill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, Decode(c.raw));
    }
}

// Each of the 5000 words is preceded by one blank. The first is dropped as the separator after the
// colon and the others as white space between words, so the result is only the letters. This needs
// afterWord to carry over from step to step.
TEST(DecodeString, ManyWordsInALongHeader) {
    std::string raw;
    std::wstring expected;
    for (int i = 0; i < 5000; ++i) {
        raw += " =?utf-8?Q?w?=";
        expected += L"w";
    }
    EXPECT_EQ(expected, Decode(raw));
}

// ---- the content stream

class StreamTest : public ::testing::Test {
protected:
    void Open(const std::string& content) {
        msg_ = Message(content);
        stream_ = new CMailMsgStream(msg_);
        // The stream is created with a count of zero; this reference is the one TearDown gives
        // back.
        stream_->AddRef();
    }
    void TearDown() override {
        // The pointer is still null if a test ends before Open has made the stream.
        if (stream_)
            stream_->Release();
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* at = nullptr) {
        LARGE_INTEGER m;
        m.QuadPart = move;
        ULARGE_INTEGER pos;
        // Seek writes the position only on success, so after a failure the caller of this helper
        // sees 999, which is no position in these short contents.
        pos.QuadPart = 999;
        HRESULT hr = stream_->Seek(m, origin, &pos);
        if (at)
            *at = pos.QuadPart;
        return hr;
    }
    // A move of zero from the current position reports it without changing it.
    ULONGLONG Position() {
        ULONGLONG at = 0;
        Seek(0, STREAM_SEEK_CUR, &at);
        return at;
    }
    // Looks at the message directly, so a test can tell what was really stored from what the
    // stream reports.
    std::string Content() { return platform::smtp::MailMsgOf(msg_)->CurrentContent(); }

    CComPtr<IMailMsgProperties> msg_;
    CMailMsgStream* stream_ = nullptr;
};

TEST_F(StreamTest, SeekStaysWithinTheContent) {
    Open("0123456789");
    // With ten bytes the valid positions run from 0 to 10, the end included. The move of 1LL << 32
    // has a low half of zero and would pass as no move at all if the high half were ignored.
    // Origin 7 matches no case, so the call succeeds and the position stays at 4.
    struct Case {
        ULONGLONG from;
        LONGLONG move;
        DWORD origin;
        HRESULT hr;
        ULONGLONG at;
    } cases[] = {
        {0, 10, STREAM_SEEK_SET, S_OK, 10},
        {0, 11, STREAM_SEEK_SET, STG_E_WRITEFAULT, 0},
        {4, 6, STREAM_SEEK_CUR, S_OK, 10},
        {4, 7, STREAM_SEEK_CUR, STG_E_WRITEFAULT, 4},
        {4, 0, STREAM_SEEK_END, S_OK, 10},
        {4, 1, STREAM_SEEK_END, STG_E_WRITEFAULT, 4},
        {4, -1, STREAM_SEEK_CUR, STG_E_WRITEFAULT, 4},
        {4, -1, STREAM_SEEK_SET, STG_E_WRITEFAULT, 4},
        {4, -1, STREAM_SEEK_END, STG_E_WRITEFAULT, 4},
        {4, 1LL << 32, STREAM_SEEK_SET, STG_E_WRITEFAULT, 4},
        {4, 2, 7, S_OK, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.move) + " from " + std::to_string(c.origin));
        // Stops the test on failure, since the row's expectations depend on this starting point.
        ASSERT_EQ(S_OK, Seek(LONGLONG(c.from), STREAM_SEEK_SET));
        EXPECT_EQ(c.hr, Seek(c.move, c.origin));
        // Asked after failures too, to show that a refused seek leaves the position at its start.
        EXPECT_EQ(c.at, Position());
    }
}

TEST_F(StreamTest, ReadWriteSetSizeAndCommit) {
    // The content is 18 bytes long: 10 for the header text, 4 for the two line breaks and 4 for
    // the body.
    Open("Subject: x\r\n\r\nbody");
    char buf[64];
    ULONG n = 99;
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream_->Read(buf, 4, nullptr));
    EXPECT_EQ(S_OK, stream_->Read(buf, 64, &n));
    EXPECT_EQ(18u, n);
    // The first read stopped at the end, so this one succeeds with a count of zero.
    EXPECT_EQ(S_OK, stream_->Read(buf, 64, &n));
    EXPECT_EQ(0u, n);
    // Written at position 18, the two bytes extend the content to the 20 that Stat reports below.
    EXPECT_EQ(S_OK, stream_->Write("!!", 2, &n));
    EXPECT_EQ(2u, n);
    STATSTG st;
    EXPECT_EQ(S_OK, stream_->Stat(&st, STATFLAG_DEFAULT));
    EXPECT_EQ(20u, st.cbSize.QuadPart);
    EXPECT_EQ(0u, st.type);
    EXPECT_EQ(nullptr, st.pwcsName);
    // The halves are combined because either one alone may be zero in a valid time.
    EXPECT_NE(0u, st.mtime.dwLowDateTime | st.mtime.dwHighDateTime);
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream_->Stat(nullptr, 0));
    ULARGE_INTEGER size;
    // Seven bytes leave just "Subject", and the position, 20 after the write, has to come back
    // with the end.
    size.QuadPart = 7;
    EXPECT_EQ(S_OK, stream_->SetSize(size));
    EXPECT_EQ(7u, Position()); // pulled back to the new end
    EXPECT_EQ("Subject", Content());
    EXPECT_EQ(S_OK, stream_->Commit(0));
    EXPECT_EQ("Subject", platform::smtp::MailMsgOf(msg_)->CommittedContent());
    void* p = nullptr;
    EXPECT_EQ(E_NOINTERFACE, stream_->QueryInterface(IID_ISequentialStream, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(S_OK, stream_->QueryInterface(IID_IStream, &p));
    // Gives back the reference QueryInterface added; the fixture's own keeps the stream alive.
    static_cast<IStream*>(p)->Release();
    EXPECT_EQ(E_NOTIMPL, stream_->Revert());
    EXPECT_EQ(E_NOTIMPL, stream_->Clone(reinterpret_cast<IStream**>(&p)));
}

TEST_F(StreamTest, CopyToCopiesTheRestOnly) {
    Open("0123456789");
    ASSERT_EQ(S_OK, Seek(6, STREAM_SEEK_SET));
    CComPtr<IStream> target;
    // TRUE makes the target free its memory when its last reference goes.
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &target.p));
    ULARGE_INTEGER count, read, written;
    // Asks for more than the four bytes left after position 6, so the copy must be cut to the
    // rest.
    count.QuadPart = 100;
    EXPECT_EQ(S_OK, stream_->CopyTo(target, count, &read, &written));
    EXPECT_EQ(4u, read.QuadPart);
    EXPECT_EQ(4u, written.QuadPart);
    EXPECT_EQ(10u, Position());
    // The stream now stands at its end, yet a null target is still refused, because it is checked
    // before the amount.
    EXPECT_EQ(STG_E_INVALIDPOINTER, stream_->CopyTo(nullptr, count, &read, &written));
}

TEST(MailMsgStream, UnboundAndFailingMessages) {
    // Allocated with new because the destructor is private and the last Release deletes the
    // object.
    CMailMsgStream* unbound = new CMailMsgStream(nullptr);
    unbound->AddRef();
    EXPECT_FALSE(unbound->IsBound());
    char buf[4];
    ULONG n = 0;
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER uzero = {};
    EXPECT_EQ(E_UNEXPECTED, unbound->Read(buf, 4, &n));
    EXPECT_EQ(E_UNEXPECTED, unbound->Write(buf, 4, &n));
    EXPECT_EQ(E_UNEXPECTED, unbound->Seek(zero, STREAM_SEEK_SET, nullptr));
    EXPECT_EQ(E_UNEXPECTED, unbound->SetSize(uzero));
    EXPECT_EQ(E_UNEXPECTED, unbound->Commit(0));
    STATSTG st;
    // Stat is the exception among these calls: it reads only the cached record, so it succeeds
    // without a message.
    EXPECT_EQ(S_OK, unbound->Stat(&st, 0));
    EXPECT_EQ(0u, st.cbSize.QuadPart);
    // A returned count of zero means the stream has deleted itself and the pointer must not be
    // used again.
    EXPECT_EQ(0u, unbound->Release());

    // A message whose size cannot be read: the stream starts empty.
    RefusingMessage refusing;
    // The stream calls Release on the message when it is destroyed, so the message is declared
    // first and outlives it.
    CMailMsgStream* stream = new CMailMsgStream(&refusing);
    stream->AddRef();
    // Succeeds although ReadContent would fail: with a cached size of zero the message is not
    // asked.
    EXPECT_EQ(S_OK, stream->Read(buf, 4, &n));
    EXPECT_EQ(0u, n);
    // Write has no such shortcut for an empty stream, so the message's own error comes back.
    EXPECT_EQ(E_FAIL, stream->Write(buf, 4, &n));
    stream->Release();
}

} // namespace
