// A scan agent of the main service's stream scanner: the object that holds one message
// outside the service, hands it to StreamScanner (BeginVirusScan or BeginSpamCheck)
// and takes the service's callbacks: the message's properties and entries (or its
// MIME content), the stamp kept with the message, the updated properties of each
// entry, the accompanying text, the changes of a spam check and the verdict.
//
// What a caller may rely on:
// - Submit returns after the verdict (End::Verdict), after the service let go of the
//   agent without one (End::Unscanned: it could not scan the message, which stays
//   with the agent), when the wait ran out (End::Timeout) or when the Begin call
//   itself failed (End::NotStarted, with its HRESULT). Only End::Verdict means the
//   service answered.
// - A job that failed on the way still ends with a clean verdict, but without a new
//   stamp: Outcome::Scanned() tells a message the service scanned from one it only
//   passed back.
// - The stamp set by one submission is the one GetStamp returns to the next
//   submission of the same agent, as an agent that keeps it with the message does.
// - Streams of the entries are positioned at their start, or after their last byte
//   when streamsAtEnd is set. They are handed over (remote::CreateHandOverStream): the
//   service reads them from the copy that comes with their reference; what it writes
//   (a cured attachment) reaches the agent's stream.
// - A trace function, when given, receives one line per callback in the form the
//   scanagent tool prints.
#pragma once

#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"

#include "platform/com/Atl.h"
#include "platform/comremote/RemoteCom.h"
#include "platform/kernel/Sync.h"

#include "sharedtypes/SharedTypes.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scanagent {

struct Entry {
    LONG key = 0;
    std::wstring name;
    std::string bytes;
};

// What the agent hands over for one message.
struct Message {
    PropertyMap properties;
    std::vector<Entry> entries; // virus scan: the body first, then the attachments
    std::string mime;           // spam check: the whole message
};

enum class Mode { Virus, Spam };

struct Outcome {
    enum class End { Verdict, Unscanned, Timeout, NotStarted };
    End end = End::NotStarted;
    HRESULT beginResult = S_OK;
    int verdict = -1;
    // SetMessageInfo per entry key; entries given a null array are absent.
    std::map<LONG, PropertyMap> updated;
    std::vector<LONG> infoKeys; // every SetMessageInfo, in call order
    std::optional<PropertyMap> accompanyText;
    std::optional<std::wstring> stamp; // set by SetStamp in this submission
    bool changed = false;              // SetChanges was called
    std::optional<std::wstring> newSubject;
    std::vector<std::pair<std::wstring, std::wstring>> headers; // in the order given
    std::chrono::steady_clock::time_point begun, completed;

    bool Answered() const { return end == End::Verdict; }
    // The service finished the job: a new stamp, or a verdict other than clean.
    bool Scanned() const { return Answered() && (stamp.has_value() || verdict > 0); }
};

const char* ResultName(int result);
// A property array as text, "{name = value, ...}", in map order or element order.
std::string MapText(SAFEARRAY* array);
std::string ArrayText(SAFEARRAY* array);

// The service holding the agent shows as an external connection: when it lets go of
// the agent without a verdict, the message was not scanned and stays with the agent.
class CScanAgent : public CComObjectRootEx<CComMultiThreadModel>,
                   public IKRXVirusScanAgent,
                   public IKRXSpamScanAgent,
                   public IExternalConnection {
public:
    BEGIN_COM_MAP(CScanAgent)
    COM_INTERFACE_ENTRY(IKRXVirusScanAgent)
    COM_INTERFACE_ENTRY(IKRXSpamScanAgent)
    COM_INTERFACE_ENTRY2(IKRXScanAgent, IKRXVirusScanAgent)
    COM_INTERFACE_ENTRY(IExternalConnection)
    END_COM_MAP()

    CScanAgent();
    ~CScanAgent();

    // A new agent for the message (which must outlive it), held by the returned pointer.
    static CComPtr<IUnknown> Create(const Message* message, CScanAgent** agent);

    void SetTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }
    void SetStreamsAtEnd(bool atEnd) { streamsAtEnd_ = atEnd; }
    void KeepStamp(const std::wstring& stamp);
    std::optional<std::wstring> Stamp();

    Outcome Submit(IStreamScanner* scanner, Mode mode, DWORD waitMs);

    // IExternalConnection
    DWORD STDMETHODCALLTYPE AddConnection(DWORD, DWORD) override;
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD, DWORD, BOOL) override;
    // IKRXScanAgent
    HRESULT STDMETHODCALLTYPE GetStamp(BSTR* stamp) override;
    HRESULT STDMETHODCALLTYPE SetStamp(BSTR stamp) override;
    // IKRXVirusScanAgent
    HRESULT STDMETHODCALLTYPE GetMessageInfo(SAFEARRAY** props, SAFEARRAY** attachments) override;
    HRESULT STDMETHODCALLTYPE SetMessageInfo(INT key, SAFEARRAY* updated) override;
    HRESULT STDMETHODCALLTYPE AccompanyText(SAFEARRAY* text) override;
    HRESULT STDMETHODCALLTYPE ScanCompleted(ScanResult result) override;
    // IKRXSpamScanAgent
    HRESULT STDMETHODCALLTYPE GetMimeStream(VARIANT* content, SAFEARRAY** props) override;
    HRESULT STDMETHODCALLTYPE SetChanges(BSTR subject, SAFEARRAY* headers) override;

private:
    // The line is only put together when someone reads it.
    template <class Line> void Trace(Line line) {
        if (trace_)
            trace_(line());
    }
    SAFEARRAY* PropertiesArray();
    CComPtr<IStream> StreamOf(const std::string& bytes) const;

    std::mutex lock_;
    const Message* message_ = nullptr;
    CVariantArray properties_;
    std::function<void(const std::string&)> trace_;
    bool streamsAtEnd_ = false;
    std::optional<std::wstring> stamp_;
    Outcome current_;
    HANDLE completed_ = nullptr;
    HANDLE released_ = nullptr;
    DWORD connections_ = 0;
    int round_ = 0, connectedInRound_ = -1;
};

} // namespace scanagent
