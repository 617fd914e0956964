// TransportHost: the part of the SMTP transport that hands one message to its event
// sinks and applies what they decide. The bindings name, per event, the sink classes
// in the order they run:
//
//   OnSmtpInCommand      the end of DATA of an inbound session (with a command context)
//   OnMessageSubmission  the message's submission to the queue
//   OnSmtpOutCommand     the message's way out
//
// Per message the in-command sinks run first. A sink that answers 2 has consumed the
// command: no further in-command sink runs. A command status with
// EXPE_COMPLETE_FAILURE or EXPE_DROP_SESSION refuses the message: it is answered with
// the sink's response (FormatSmtpReply) and goes no further; EXPE_DROP_SESSION (or the
// protocol-error flag) also ends the session. Otherwise the submission sinks run, then
// the out-command sinks. IMMPID_MP_MESSAGE_STATUS decides after every sink: 2 drops
// the message (not delivered), 1 puts it back in the queue, where the submission and
// out-command sinks run again on the same message after the retry interval, up to the
// attempt limit. A delivered message goes to the recipients of its delivery list with
// the content of its last commit.
//
// Sink objects are created once, with the bindings, and kept while their
// IEventIsCacheable::IsCacheable answers S_OK; otherwise each message gets new ones.
#pragma once

#include "platform/com/Atl.h"
#include "platform/smtp/CMailMsg.h"
#include "platform/smtp/CSmtpInCommandContext.h"

#include <chrono>
#include <string>
#include <vector>

namespace smtptransport {

enum class Event { InCommand, Submission, OutCommand };

struct Binding {
    Event event;
    std::wstring classText; // braced class id or ProgID, as the bindings name it
    CLSID clsid;
};

// Bindings from text: one "<event> <class id or ProgID>" per line; "#" starts a
// comment. Throws std::runtime_error naming the line of a fault.
std::vector<Binding> ParseBindings(const std::string& text);

// Envelope from text: "sender <address>" (once; absent or empty: the null sender),
// "recipient <address>" (once per recipient), "local" (a local submission).
platform::smtp::MailEnvelope ParseEnvelope(const std::string& text);

enum class Delivery { Delivered, Dropped, Refused, Queued };
const char* DeliveryName(Delivery d);

struct SinkCall {
    Event event;
    std::wstring classText;
    unsigned attempt;
    HRESULT result;
};

struct Outcome {
    Delivery delivery = Delivery::Delivered;
    unsigned attempts = 0;
    std::vector<SinkCall> calls;
    bool replied = false;     // a sink set the reply to the command
    std::string reply;        // the reply line (FormatSmtpReply)
    bool dropSession = false; // the session ends after the reply
    DWORD commandStatus = 0;
    DWORD status = 0; // IMMPID_MP_MESSAGE_STATUS at the end (0 when never set)
    std::vector<std::string> recipients;
    bool recipientsRewritten = false;
    std::string content; // the content of the last commit
    unsigned commits = 0;
    // DWORD values of the properties inside ranges the sinks allocated.
    std::vector<std::pair<DWORD, DWORD>> rangeValues;
    // Message properties the sinks wrote or that changed, as "0x1014=1" texts.
    std::vector<std::string> properties;
};

struct HostOptions {
    unsigned maxAttempts = 1;
    std::chrono::milliseconds retryInterval{1000};
};

class TransportHost {
public:
    explicit TransportHost(std::vector<Binding> bindings, HostOptions options = {});
    ~TransportHost();
    TransportHost(const TransportHost&) = delete;
    TransportHost& operator=(const TransportHost&) = delete;

    // Creates the sink objects; the failure of a class names it.
    HRESULT Load(std::wstring* failedClass = nullptr);
    // Runs one message through the sinks. The message must come from CreateMailMsg.
    Outcome Run(IMailMsgProperties* message);

private:
    struct Sink {
        Binding binding;
        CComPtr<IUnknown> object; // null when not cacheable
    };
    HRESULT Object(Sink& sink, CComPtr<IUnknown>& object);
    HRESULT Raise(Sink& sink, IMailMsgProperties* message, ISmtpInCommandContext* context);

    std::vector<Sink> m_sinks;
    HostOptions m_options;
};

// The record of an outcome, one "name: value" line each, for people and tests.
std::string RecordText(const Outcome& outcome);

} // namespace smtptransport
