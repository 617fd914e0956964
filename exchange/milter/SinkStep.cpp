#include "exchange/milter/SinkStep.h"

#include "exchange/milter/MilterLog.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/registry/Registry.h"
#include "platform/smtp/CMailMsg.h"

#include "standins/smtptransport/TransportHost.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace milter {

namespace {

// The anti-spam sink on the inbound command (it can answer the client there; raising
// its submission event as well would check the message twice), the disclaimer sink
// on the message's way out.
const wchar_t kGatewaySink[] = L"{8B14B916-98E8-4BDC-B00A-B741B38548CE}";
const wchar_t kFooterSink[] = L"{B26E4C1C-6285-423E-B8AA-5C875603807F}";

bool Registered(const wchar_t* clsid) {
    std::wstring key = std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + clsid + L"\\InprocServer32";
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// One transport host per set of switched-on sinks, its sink objects kept while they
// say they may be.
class Hosts {
public:
    smtptransport::TransportHost* Get(bool gateway, bool footer, std::string* why) {
        std::lock_guard<std::mutex> guard(lock_);
        int key = (gateway ? 1 : 0) | (footer ? 2 : 0);
        auto it = hosts_.find(key);
        if (it != hosts_.end())
            return it->second.get();
        std::string text;
        if (gateway) {
            if (Registered(kGatewaySink))
                text += "OnSmtpInCommand " + platform::ToUtf8(kGatewaySink) + "\n";
            else
                MILTER_LOG(1, "The anti-spam sink is not installed: its step is skipped");
        }
        if (footer) {
            if (Registered(kFooterSink))
                text += "OnSmtpOutCommand " + platform::ToUtf8(kFooterSink) + "\n";
            else
                MILTER_LOG(1, "The disclaimer sink is not installed: its step is skipped");
        }
        std::unique_ptr<smtptransport::TransportHost> host;
        try {
            host = std::make_unique<smtptransport::TransportHost>(smtptransport::ParseBindings(text));
        } catch (const std::exception& e) {
            *why = e.what();
            return nullptr;
        }
        std::wstring failed;
        HRESULT hr = host->Load(&failed);
        if (FAILED(hr)) {
            *why =
                "the sink " + platform::ToUtf8(failed) + " does not load (" + std::to_string(int(hr)) + ")";
            return nullptr;
        }
        return (hosts_[key] = std::move(host)).get();
    }

private:
    std::mutex lock_;
    std::map<int, std::unique_ptr<smtptransport::TransportHost>> hosts_;
};

Hosts& TheHosts() {
    static Hosts* hosts = new Hosts; // outlives every connection thread
    return *hosts;
}

void Answer(Decision& d, Decision::Action action, const std::string& code, const char* xcode,
            const std::string& text) {
    d.action = action;
    d.code = code;
    d.xcode = xcode;
    d.text = ReplyText(text);
}

} // namespace

bool RunSinks(const MilterMessage& message, const MilterSettings& settings, Decision& d, std::string* why) {
    smtptransport::TransportHost* host = TheHosts().Get(settings.gatewaySink, settings.footerSink, why);
    if (!host)
        return false;
    platform::smtp::MailEnvelope envelope;
    envelope.sender = BareAddress(message.sender);
    for (const std::string& r : d.recipients)
        envelope.recipients.push_back(BareAddress(r));
    // Mail from a client that logged on is this site's own outgoing mail.
    envelope.localSubmission = message.authenticated;
    CComPtr<IMailMsgProperties> mail;
    HRESULT hr = platform::smtp::CreateMailMsg(envelope, d.raw, &mail.p);
    if (FAILED(hr)) {
        *why = "no transport message (" + std::to_string(int(hr)) + ")";
        return false;
    }
    return ApplyOutcome(host->Run(mail), d, why);
}

bool ApplyOutcome(const smtptransport::Outcome& outcome, Decision& d, std::string* why) {
    switch (outcome.delivery) {
    case smtptransport::Delivery::Delivered:
        d.raw = outcome.content;
        if (outcome.recipientsRewritten)
            d.recipients = outcome.recipients;
        return true;
    case smtptransport::Delivery::Dropped:
        d.action = Decision::Action::Discard;
        return true;
    case smtptransport::Delivery::Queued:
        *why = "a sink asked to try the message again later (status " + std::to_string(outcome.status) + ")";
        return false;
    case smtptransport::Delivery::Refused:
        break;
    }
    // The reply line is "<code> <text>", already one safe line.
    std::string reply = outcome.reply;
    std::string code = reply.size() >= 3 ? reply.substr(0, 3) : std::string();
    std::string text = reply.size() > 4 ? reply.substr(4) : std::string();
    while (!text.empty() && (text.back() == ' '))
        text.pop_back();
    // A refusal keeps its permanent code even when the sink also ends the session: the
    // filter protocol can answer or hang up, and a hang-up would have the client retry.
    if (code.size() == 3 && code[0] == '5') {
        Answer(d, Decision::Action::Reject, code, "5.7.1", text.empty() ? "Message refused" : text);
        return true;
    }
    if (outcome.dropSession || code == "421") {
        Answer(d, Decision::Action::Drop, "421", "4.7.0", text.empty() ? "Closing the connection" : text);
        return true;
    }
    Answer(d, Decision::Action::TempFail, code.size() == 3 && code[0] == '4' ? code : "451", "4.7.1",
           text.empty() ? "Message refused for now" : text);
    return true;
}

} // namespace milter
