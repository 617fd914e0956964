/*
 * Passes a message through a list of event sinks, which are COM objects, and reports what became
 * of it. ParseBindings and ParseEnvelope turn text into the sink list and an envelope; Load
 * creates each class once and keeps the objects that allow it. Run calls the inbound sinks once,
 * then the others in one or more attempts, steered by the status property the sinks leave on the
 * message. Raise makes each call, with Object supplying the instance, and RecordText prints the
 * finished Outcome. Sinks run in binding order, which matters because one can stop those after it.
 */
#include "standins/smtptransport/TransportHost.h"

#include "platform/base/Guid.h"
#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace smtptransport {
namespace {

// A string of blanks only has no first character to keep and gives an empty result. For " ab ", b
// is 1 and e is 2, so two characters are taken.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// These names are the ones ParseBindings accepts, so a record can be compared with the bindings
// text; a new event needs both places changed.
const char* EventName(Event e) {
    switch (e) {
    case Event::InCommand:
        return "OnSmtpInCommand";
    case Event::Submission:
        return "OnMessageSubmission";
    case Event::OutCommand:
        return "OnSmtpOutCommand";
    }
    return "?";
}

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

// A failed read counts as 0, so a message without a status property can be handled like one that
// has it.
DWORD Status(IMailMsgProperties* message) {
    DWORD status = 0;
    if (FAILED(message->GetDWORD(IMMPID_MP_MESSAGE_STATUS, &status)))
        status = 0;
    return status;
}

// The record of a DWORD property, and the forms other than the header fields it
// started with.
std::string PropertyText(DWORD id, const platform::smtp::MailMsgProperty& p) {
    std::string text = Hex(id);
    if (p.number)
        text += " dword=" + std::to_string(*p.number);
    if (p.wide)
        text += " unicode=" + platform::ToUtf8(*p.wide);
    if (p.bytes)
        text += " bytes=" + std::to_string(p.bytes->size());
    return text;
}

} // namespace

// Reads one binding a line, an event name and then a class, and keeps their order, which is the
// order of the calls. '#' starts a comment anywhere in the line. The first bad line throws, so a
// caller gets the whole list or none of it.
std::vector<Binding> ParseBindings(const std::string& text) {
    std::vector<Binding> out;
    std::istringstream lines(text);
    std::string line;
    unsigned number = 0;
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's place in the text.
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        size_t blank = line.find_first_of(" \t");
        std::string event = line.substr(0, blank);
        std::string cls = blank == std::string::npos ? std::string() : Trim(line.substr(blank));
        Binding b;
        if (event == "OnSmtpInCommand")
            b.event = Event::InCommand;
        else if (event == "OnMessageSubmission")
            b.event = Event::Submission;
        else if (event == "OnSmtpOutCommand")
            b.event = Event::OutCommand;
        else
            throw std::runtime_error("bindings line " + std::to_string(number) + ": unknown event " + event);
        if (cls.empty())
            throw std::runtime_error("bindings line " + std::to_string(number) + ": no class");
        b.classText = platform::FromUtf8(cls);
        // A leading brace marks a class id in text form; anything else is looked up as a program
        // id. The test for an empty class above makes cls[0] a real character.
        HRESULT hr = cls[0] == '{' ? CLSIDFromString(b.classText.c_str(), &b.clsid)
                                   : CLSIDFromProgID(b.classText.c_str(), &b.clsid);
        if (FAILED(hr))
            throw std::runtime_error("bindings line " + std::to_string(number) + ": unknown class " + cls);
        out.push_back(b);
    }
    return out;
}

// Reads lines of a key and a value. Here '#' starts a comment only at the beginning of a line, so
// one inside an address is kept. "sender" without a value gives the null sender, and a later
// sender line replaces an earlier one; "recipient" without a value falls through to the error.
platform::smtp::MailEnvelope ParseEnvelope(const std::string& text) {
    platform::smtp::MailEnvelope env;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find_first_of(" \t");
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? std::string() : Trim(line.substr(blank));
        if (key == "sender")
            env.sender = value;
        else if (key == "recipient" && !value.empty())
            env.recipients.push_back(value);
        else if (key == "local")
            env.localSubmission = true;
        else
            throw std::runtime_error("envelope: unknown line " + line);
    }
    return env;
}

const char* DeliveryName(Delivery d) {
    switch (d) {
    case Delivery::Delivered:
        return "delivered";
    case Delivery::Dropped:
        return "dropped";
    case Delivery::Refused:
        return "refused";
    case Delivery::Queued:
        return "queued";
    }
    return "?";
}

TransportHost::TransportHost(std::vector<Binding> bindings, HostOptions options) : m_options(options) {
    for (Binding& b : bindings)
        m_sinks.push_back({std::move(b), nullptr});
    if (m_options.maxAttempts == 0)
        m_options.maxAttempts = 1;
}

TransportHost::~TransportHost() = default;

// Creates each class once to find out early whether it can be made, and stops at the first failure
// with its class text in failedClass, which may be null. Without this call the host still works,
// but Object then creates a new instance for each event.
HRESULT TransportHost::Load(std::wstring* failedClass) {
    for (Sink& s : m_sinks) {
        CComPtr<IUnknown> object;
        HRESULT hr = CoCreateInstance(s.binding.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(&object.p));
        if (FAILED(hr)) {
            if (failedClass)
                *failedClass = s.binding.classText;
            return hr;
        }
        CComPtr<IEventIsCacheable> cacheable;
        // The comparison with S_OK is deliberate in effect: S_FALSE is also a success code, and an
        // object that answers it is released here and made anew for each call.
        if (SUCCEEDED(
                object->QueryInterface(IID_IEventIsCacheable, reinterpret_cast<void**>(&cacheable.p))) &&
            cacheable->IsCacheable() == S_OK)
            s.object = object;
    }
    return S_OK;
}

// Gives the caller its own reference, to the kept object if there is one and to a new instance
// otherwise.
HRESULT TransportHost::Object(Sink& sink, CComPtr<IUnknown>& object) {
    if (sink.object) {
        object = sink.object;
        return S_OK;
    }
    return CoCreateInstance(sink.binding.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&object.p));
}

// Asks the sink's object for the interface that fits its event and makes the call. A failure to
// create the object or to find the interface comes back the same way as the sink's own result, so
// the record shows both alike. The context is used by inbound sinks only; other events get null
// for it.
HRESULT TransportHost::Raise(Sink& sink, IMailMsgProperties* message, ISmtpInCommandContext* context) {
    CComPtr<IUnknown> object;
    HRESULT hr = Object(sink, object);
    if (FAILED(hr))
        return hr;
    switch (sink.binding.event) {
    case Event::InCommand: {
        CComPtr<ISmtpInCommandSink> s;
        hr = object->QueryInterface(IID_ISmtpInCommandSink, reinterpret_cast<void**>(&s.p));
        return FAILED(hr) ? hr : s->OnSmtpInCommand(nullptr, nullptr, message, context);
    }
    case Event::Submission: {
        CComPtr<IMailTransportSubmission> s;
        hr = object->QueryInterface(IID_IMailTransportSubmission, reinterpret_cast<void**>(&s.p));
        return FAILED(hr) ? hr : s->OnMessageSubmission(message, nullptr, nullptr);
    }
    case Event::OutCommand: {
        CComPtr<ISmtpOutCommandSink> s;
        hr = object->QueryInterface(IID_ISmtpOutCommandSink, reinterpret_cast<void**>(&s.p));
        return FAILED(hr) ? hr : s->OnSmtpOutCommand(nullptr, nullptr, message, nullptr);
    }
    }
    return E_UNEXPECTED;
}

Outcome TransportHost::Run(IMailMsgProperties* message) {
    Outcome out;
    platform::smtp::MailMsgAccess* access = platform::smtp::MailMsgOf(message);
    // Has to be a copy taken before the first sink runs: the end of Run compares against it to
    // list what the sinks changed. If access is null, the parts of the outcome read through it
    // keep their initial values.
    const platform::smtp::MailMsgPropertyMap before =
        access ? access->Properties() : platform::smtp::MailMsgPropertyMap();

    // The inbound command: once per message, whatever the queue does later.
    for (Sink& s : m_sinks) {
        if (s.binding.event != Event::InCommand)
            continue;
        // Each sink gets a new context, so the answer read below is this sink's alone.
        CComPtr<ISmtpInCommandContext> ctx;
        if (FAILED(platform::smtp::CreateSmtpInCommandContext("DATA", &ctx.p)))
            continue;
        HRESULT hr = Raise(s, message, ctx);
        out.calls.push_back({s.binding.event, s.binding.classText, 1, hr});
        platform::smtp::SmtpInCommandAccess* answer = platform::smtp::SmtpInCommandOf(ctx);
        DWORD cs = answer->CommandStatus();
        // The record gathers the bits of all the inbound sinks that were called, but the decisions
        // below use only this sink's own cs.
        out.commandStatus |= cs;
        // A later sink that also answers replaces the reply of an earlier one.
        if (answer->ResponseSet() || answer->SmtpStatusCode()) {
            out.replied = true;
            out.reply = platform::smtp::FormatSmtpReply(answer->SmtpStatusCode(), answer->Response());
        }
        // A protocol error alone ends the session after the reply but does not refuse the message,
        // which still goes on to delivery.
        if ((cs & EXPE_DROP_SESSION) || answer->ProtocolErrorFlag())
            out.dropSession = true;
        // A refusal skips the remaining inbound sinks and the whole attempt loop below.
        if (cs & (EXPE_COMPLETE_FAILURE | EXPE_DROP_SESSION)) {
            out.delivery = Delivery::Refused;
            break;
        }
        // A result of 2 also skips the remaining inbound sinks, but the message still goes on to
        // the attempts.
        if (hr == 2)
            break;
    }

    if (out.delivery != Delivery::Refused) {
        for (unsigned attempt = 1;; ++attempt) {
            out.attempts = attempt;
            DWORD status = Status(message);
            // Retry, left by the last attempt or an inbound sink, is set back to success;
            // otherwise the test in the loop below would skip every sink. Other statuses are kept,
            // so an abort set by an inbound sink drops the message without calling any of these
            // sinks.
            if (status == MP_STATUS_RETRY) {
                message->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_SUCCESS);
                status = MP_STATUS_SUCCESS;
            }
            for (Sink& s : m_sinks) {
                if (s.binding.event == Event::InCommand || status != MP_STATUS_SUCCESS)
                    continue;
                HRESULT hr = Raise(s, message, nullptr);
                out.calls.push_back({s.binding.event, s.binding.classText, attempt, hr});
                // Read again after each call, so the first sink that sets anything but success
                // stops the later ones in this attempt.
                status = Status(message);
            }
            if (status == MP_STATUS_ABORT_DELIVERY) {
                out.delivery = Delivery::Dropped;
                break;
            }
            // Any status other than abort and retry ends in delivery.
            if (status != MP_STATUS_RETRY) {
                out.delivery = Delivery::Delivered;
                break;
            }
            // Tested before the wait, so the last attempt is not followed by a sleep: with a
            // maximum of 3, a message that keeps asking for retry is tried three times with two
            // waits and ends as queued, its status still retry.
            if (attempt >= m_options.maxAttempts) {
                out.delivery = Delivery::Queued;
                break;
            }
            std::this_thread::sleep_for(m_options.retryInterval);
        }
    }

    out.status = Status(message);
    if (access) {
        out.recipients = access->Recipients();
        out.recipientsRewritten = access->RecipientsRewritten();
        out.content = access->CommittedContent();
        out.commits = access->CommitCount();
        platform::smtp::MailMsgPropertyMap props = access->Properties();
        // Looks up each id of the reserved ranges; a range with first 100 and count 3 covers 100,
        // 101 and 102. Ids that were not set or hold no number are left out.
        for (const platform::smtp::MailMsgRange& r : access->Ranges())
            for (DWORD id = r.first; id < r.first + r.count; ++id) {
                auto it = props.find(id);
                if (it != props.end() && it->second.number)
                    out.rangeValues.push_back({id, *it->second.number});
            }
        // Lists properties that are new or differ in any of their four forms. The loop goes over
        // those present now, so one that was removed does not appear.
        for (const auto& [id, p] : props) {
            auto old = before.find(id);
            bool same = old != before.end() && old->second.number == p.number && old->second.wide == p.wide &&
                        old->second.ansi == p.ansi && old->second.bytes == p.bytes;
            if (!same)
                out.properties.push_back(PropertyText(id, p));
        }
    }
    return out;
}

// Writes one "name: value" line per fact in a fixed order, so records can be compared as text. The
// reply line appears only when a sink answered, and sinks that were skipped have no event line.
std::string RecordText(const Outcome& o) {
    std::ostringstream s;
    for (const SinkCall& c : o.calls)
        s << "event: " << EventName(c.event) << " " << platform::ToUtf8(c.classText) << " attempt "
          << c.attempt << " result " << Hex(DWORD(c.result)) << "\n";
    s << "delivery: " << DeliveryName(o.delivery) << "\n";
    s << "attempts: " << o.attempts << "\n";
    if (o.replied)
        s << "reply: " << o.reply << "\n";
    s << "command-status: " << Hex(o.commandStatus) << "\n";
    s << "session: " << (o.dropSession ? "dropped" : "kept") << "\n";
    s << "status: " << o.status << "\n";
    s << "recipients: ";
    for (size_t i = 0; i < o.recipients.size(); ++i)
        s << (i ? "," : "") << o.recipients[i];
    s << "\n";
    s << "recipients-rewritten: " << (o.recipientsRewritten ? "yes" : "no") << "\n";
    s << "commits: " << o.commits << "\n";
    for (const auto& [id, value] : o.rangeValues)
        s << "range-property: " << Hex(id) << "=" << value << "\n";
    for (const std::string& p : o.properties)
        s << "property: " << p << "\n";
    return s.str();
}

} // namespace smtptransport
