#include "exchange/milter/MessagePipeline.h"

#include "exchange/milter/MilterLog.h"
#include "exchange/milter/ScanMessage.h"
#include "exchange/milter/SinkStep.h"

#include "Common/Helpers/ScanStamp.h"
#include "Common/ScanAgent/ScanAgent.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include "mailhost/KRXExchService.h"

#include <mutex>

namespace milter {

namespace {

// The stream scanner of the main service, shared by every message. A Begin call that
// fails, or a scan the service let go of, drops it: the next message activates the
// service's class again (it may have been restarted).
class ScannerLink {
public:
    CComPtr<IStreamScanner> Get(HRESULT* result) {
        std::lock_guard<std::mutex> guard(lock_);
        *result = S_OK;
        if (!scanner_) {
            HRESULT hr = CoCreateInstance(CLSID_StreamScanner, nullptr, CLSCTX_LOCAL_SERVER,
                                          IID_IStreamScanner, reinterpret_cast<void**>(&scanner_));
            if (FAILED(hr) || !scanner_) {
                scanner_.Release();
                *result = FAILED(hr) ? hr : E_NOINTERFACE;
            }
        }
        return scanner_;
    }
    void Drop(IStreamScanner* stale) {
        std::lock_guard<std::mutex> guard(lock_);
        if (scanner_ == stale)
            scanner_.Release();
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock_);
        scanner_.Release();
    }

private:
    std::mutex lock_;
    CComPtr<IStreamScanner> scanner_;
};

ScannerLink& Link() {
    static ScannerLink* link = new ScannerLink; // outlives every connection thread
    return *link;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One line of a header value: folding removed.
std::string Unfolded(const std::string& raw) {
    std::string out;
    for (char c : raw)
        if (c != '\r' && c != '\n')
            out += c;
    return Trim(out);
}

std::string DisplayName(const std::string& from) {
    std::string value = Unfolded(from);
    size_t lt = value.find('<');
    std::string name = Trim(lt == std::string::npos ? std::string() : value.substr(0, lt));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name.empty() ? BareAddress(value) : name;
}

void Put(PropertyMap& map, const wchar_t* name, const std::string& value) {
    map[name] = CComVariant(platform::FromUtf8(value).c_str());
}

// The message as the stream scanner's agents describe it. The recipients are the
// envelope's, not the To header's: a sender cannot steer the profile by the header.
PropertyMap Properties(const MilterMessage& m) {
    PropertyMap p;
    std::string id = Unfolded(m.HeaderValue("Message-ID"));
    if (!id.empty())
        Put(p, L"PR_MESSAGE_ID", id);
    Put(p, L"PR_SUBJECT", Unfolded(m.HeaderValue("Subject")));
    std::string to, display;
    for (const std::string& r : m.recipients) {
        std::string address = BareAddress(r);
        to += (to.empty() ? "" : ";") + ("[SMTP:" + address + "]");
        display += (display.empty() ? "" : ";") + address;
    }
    Put(p, L"PR_ADDR_TO", to);
    Put(p, L"PR_DISPLAY_TO", display);
    std::string from = m.HeaderValue("From");
    std::string sender = BareAddress(m.sender);
    if (sender.empty())
        sender = BareAddress(Unfolded(from));
    if (!sender.empty()) {
        Put(p, L"PR_SENDER_EMAIL_ADDRESS", sender);
        Put(p, L"PR_SENDER_ADDRTYPE", "SMTP");
        Put(p, L"PR_SENDER_NAME", from.empty() ? sender : DisplayName(from));
    }
    // Replacement texts come back without a byte order mark: they go into a UTF-8 part.
    Put(p, L"SkipFEFF", "1");
    return p;
}

void Refuse(Decision& d, Decision::Action action, const char* code, const char* xcode,
            const std::string& text) {
    d.action = action;
    d.code = code;
    d.xcode = xcode;
    d.text = ReplyText(text);
}

// True when the message was checked; otherwise the reason is in *why.
bool ScanForViruses(const MilterMessage& m, const MilterSettings& settings, Decision& d, std::string* why) {
    ScanMessage parts(d.raw, m.HeaderValue("Subject"), BareAddress(m.sender), m.HeaderValue("Date"));
    scanagent::Message message;
    message.properties = Properties(m);
    message.entries = parts.Entries();
    scanagent::Outcome outcome;
    for (int attempt = 0; attempt < 2; ++attempt) {
        HRESULT hr = S_OK;
        CComPtr<IStreamScanner> scanner = Link().Get(&hr);
        if (!scanner) {
            *why = "the main service's stream scanner is not available (" + std::to_string(int(hr)) + ")";
            return false;
        }
        scanagent::CScanAgent* agent = nullptr;
        CComPtr<IUnknown> keep = scanagent::CScanAgent::Create(&message, &agent);
        if (!keep) {
            *why = "no scan agent";
            return false;
        }
        outcome = agent->Submit(scanner, scanagent::Mode::Virus, settings.scanTimeoutMs);
        if (outcome.end == scanagent::Outcome::End::Verdict)
            break;
        Link().Drop(scanner);
        // A Begin that failed at once met a connection to a service that is gone; one
        // more try reaches the one that runs now.
        if (outcome.end != scanagent::Outcome::End::NotStarted)
            break;
    }
    switch (outcome.end) {
    case scanagent::Outcome::End::NotStarted:
        *why = "the scan could not be started (" + std::to_string(int(outcome.beginResult)) + ")";
        return false;
    case scanagent::Outcome::End::Unscanned:
        *why = "the main service gave the message back unscanned";
        return false;
    case scanagent::Outcome::End::Timeout:
        *why = "no verdict within " + std::to_string(settings.scanTimeoutMs) + " ms";
        return false;
    case scanagent::Outcome::End::Verdict:
        break;
    }
    if (!outcome.Scanned()) {
        *why = "the scan failed in the main service";
        return false;
    }
    MILTER_LOG(2, "Virus scan of " << m.queueId << ": " << scanagent::ResultName(outcome.verdict) << ", "
                                   << unsigned(outcome.updated.size()) << " entries updated");
    if (outcome.verdict == sr_block) {
        Refuse(d, Decision::Action::Reject, "550", "5.7.1", "Message refused: it carries a virus");
        return true;
    }
    if (outcome.verdict == sr_delete) {
        d.action = Decision::Action::Discard;
        return true;
    }
    if (parts.Apply(outcome.updated))
        d.raw = parts.Raw();
    return true;
}

} // namespace

const char* ActionName(Decision::Action action) {
    switch (action) {
    case Decision::Action::Accept:
        return "accept";
    case Decision::Action::Reject:
        return "reject";
    case Decision::Action::TempFail:
        return "tempfail";
    case Decision::Action::Discard:
        return "discard";
    case Decision::Action::Drop:
        return "drop";
    }
    return "?";
}

Decision RunPipeline(const MilterMessage& message, const MilterSettings& settings) {
    Decision d;
    d.raw = message.Raw();
    d.recipients = message.recipients;
    std::string why;
    bool checked = true;
    try {
        if (settings.virusScan && !ScanForViruses(message, settings, d, &why))
            checked = false;
        if (checked && d.action == Decision::Action::Accept &&
            (settings.gatewaySink || settings.footerSink) && !RunSinks(message, settings, d, &why))
            checked = false;
    } catch (const std::exception& e) {
        checked = false;
        why = e.what();
    } catch (...) {
        checked = false;
        why = "an unexpected failure";
    }
    if (checked) {
        // The store's next pass may take a sealed scan of this content as its own.
        std::string stamped;
        if (settings.virusScan && d.action == Decision::Action::Accept) {
            if (scanstamp::Stamped(d.raw, scanstamp::CurrentVersion(), &stamped))
                d.raw = std::move(stamped);
            else
                MILTER_LOG(1, "Message " << message.queueId << " goes unstamped: no seal could be made");
        }
        return d;
    }
    if (settings.acceptOnFailure) {
        MILTER_LOG(1, "Message " << message.queueId << " passed unchecked (OnFailure is accept): " << why);
        Decision pass;
        pass.raw = message.Raw();
        pass.recipients = message.recipients;
        pass.unchecked = true;
        return pass;
    }
    MILTER_LOG(1, "Message " << message.queueId << " deferred: " << why);
    Decision later;
    Refuse(later, Decision::Action::TempFail, "451", "4.3.0",
           "Message could not be checked now, try again later");
    return later;
}

void ReleaseScanner() {
    Link().Release();
}

} // namespace milter
