// The disclaimer road: messages per second that FooterSink signs (a transport message
// object made from the bytes, the marker read, the message opened from its content,
// the sender's profile and three settings read from the settings component in
// process, both bodies rewritten, the message saved and marked), for a 10 KB and a
// 1 MB message (text and HTML bodies and an attachment), with 1 and 8 senders, each
// with a sink object of its own or all sharing one as the transport keeps it;
// against the reference, a plain GMime parse and write of the same bytes in the same
// senders. The floor row is what every sink that rewrites a message pays to the
// transport: the message object made from the bytes, its content read whole through
// the content stream, written back and committed.
#include "Common/HRX.h"
#include "Common/IIS/CMailMsgStream.h"
#include "Common/Settings/SettingNames.h"
#include "Common/Settings/SettingsHelpers.h"
#include "exchange/FooterSink/AddDisclaimer.h"
#include "platform/smtp/CMailMsg.h"
#include "testsupport/InstallMachine.h"
#include "testsupport/TestMachine.h"

#include <gmime/gmime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

STRATA_EXE_MODULE(_AtlModule)

namespace {

typedef std::chrono::steady_clock Clock;
const std::wstring kDefault = std::wstring(SettingNames::AppRoot) + L"$Default";

void LookupSettings(const wchar_t*, IUnknown** answer) {
    CComPtr<IConfStore> store;
    HRXEx hr;
    hr = SettingsHelpers::GetSettingsInterface(&store.p);
    IStream* stream = nullptr;
    hr = CoMarshalInterThreadInterfaceInStream(IID_IConfStore, store, &stream);
    *answer = stream;
}

// A message of about the given size: text and HTML bodies and one attachment.
std::string Message(size_t size) {
    std::string text, html;
    for (int i = 0; i < 20; ++i) {
        text += "Line " + std::to_string(i) + " of the quarterly report, with figures and remarks.\r\n";
        html +=
            "<p>Line " + std::to_string(i) + " of the quarterly report, with figures and remarks.</p>\r\n";
    }
    std::string head = "From: Ann Sender <ann@example.test>\r\nTo: bob@example.test\r\nSubject: Report\r\n"
                       "Message-ID: <bench@example.test>\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                       "--mix\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
                       "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                       text + "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
                       "--alt--\r\n--mix\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                       "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string line(76, 'A');
    std::string body;
    while (head.size() + body.size() + 12 < size)
        body += line + "\r\n";
    return head + body + "--mix--\r\n";
}

// Messages per second of all senders together, each running count calls of work.
double Rate(int senders, int count, const std::function<bool(int)>& work) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < count; ++i)
                if (!work(s))
                    failed = true;
            CoUninitialize();
        });
    for (std::thread& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1 : senders * count / seconds;
}

bool ParseAndWrite(const std::string& bytes) {
    GMimeStream* in = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(in);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    bool ok = message != nullptr;
    if (message) {
        GMimeStream* out = g_mime_stream_mem_new();
        ok = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, out) > 0;
        g_object_unref(out);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(in);
    return ok;
}

CComPtr<IAddDisclaimer> NewSink() {
    CComObject<CAddDisclaimer>* object = nullptr;
    CComObject<CAddDisclaimer>::CreateInstance(&object);
    return CComPtr<IAddDisclaimer>(object);
}

} // namespace

int main() {
    testsupport::TestMachine machine;
    std::string out;
    if (!testsupport::InstallMachine(&out)) {
        std::fprintf(stderr, "installation failed: %s\n", out.c_str());
        return 1;
    }
    g_mime_init();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ServiceUtils::SetInProcessHost(&LookupSettings, nullptr);
    SettingsHelpers::SetSetting(kDefault, SettingNames::DisclaimerEnabled, CComVariant(LONG(1)));
    SettingsHelpers::SetSetting(kDefault, SettingNames::DisclaimerText,
                                CComVariant(L"Confidential \u2013 for the addressee only."));
    SettingsHelpers::SetSetting(kDefault, SettingNames::DisclaimerHTML,
                                CComVariant(L"<p><i>Confidential \u2013 for the addressee only.</i></p>"));
    platform::smtp::MailEnvelope envelope;
    envelope.sender = "ann@example.test";
    envelope.recipients = {"bob@example.test"};

    std::printf("%-10s %8s %-22s %12s %14s %8s\n", "message", "senders", "sink objects", "sink msg/s",
                "GMime msg/s", "ratio");
    struct Size {
        const char* name;
        size_t bytes;
        int count;
    } sizes[] = {{"10 KB", 10 * 1024, 400}, {"1 MB", 1024 * 1024, 12}};
    for (const Size& size : sizes) {
        std::string bytes = Message(size.bytes);
        for (int senders : {1, 8}) {
            std::vector<CComPtr<IAddDisclaimer>> own;
            for (int s = 0; s < senders; ++s)
                own.push_back(NewSink());
            CComPtr<IAddDisclaimer> shared = NewSink();
            auto sign = [&](IAddDisclaimer* sink) {
                CComPtr<IMailMsgProperties> message;
                if (FAILED(platform::smtp::CreateMailMsg(envelope, bytes, &message.p)) ||
                    FAILED(sink->SignMailMessage(message)))
                    return false;
                DWORD marker = 0;
                return SUCCEEDED(message->GetDWORD(47047, &marker));
            };
            double reference = Rate(senders, size.count, [&](int) { return ParseAndWrite(bytes); });
            double floor = Rate(senders, size.count, [&](int) {
                CComPtr<IMailMsgProperties> message;
                if (FAILED(platform::smtp::CreateMailMsg(envelope, bytes, &message.p)))
                    return false;
                CComPtr<IStream> stream(new CMailMsgStream(message));
                std::string content(bytes.size(), '\0');
                ULONG n = 0;
                if (FAILED(stream->Read(content.data(), ULONG(content.size()), &n)))
                    return false;
                LARGE_INTEGER start = {};
                ULARGE_INTEGER size = {};
                size.QuadPart = n;
                return SUCCEEDED(stream->Seek(start, STREAM_SEEK_SET, nullptr)) &&
                       SUCCEEDED(stream->Write(content.data(), n, &n)) && SUCCEEDED(stream->SetSize(size)) &&
                       SUCCEEDED(stream->Commit(0));
            });
            std::printf("%-10s %8d %-22s %12.1f %14.1f %8.2f\n", size.name, senders, "floor: stream only",
                        floor, reference, reference / floor);
            double each = Rate(senders, size.count, [&](int s) { return sign(own[size_t(s)]); });
            std::printf("%-10s %8d %-22s %12.1f %14.1f %8.2f\n", size.name, senders, "one per sender", each,
                        reference, reference / each);
            if (senders > 1) {
                double one = Rate(senders, size.count, [&](int) { return sign(shared); });
                std::printf("%-10s %8d %-22s %12.1f %14.1f %8.2f\n", size.name, senders,
                            "one shared (cached)", one, reference, reference / one);
            }
        }
    }
    ServiceUtils::SetInProcessHost(nullptr, nullptr);
    CoUninitialize();
    return 0;
}
