/*
 * Offers one message to a stream scanner through callbacks and gathers its answers into an
 * Outcome. Submit opens a round, starts the scan and blocks while the scanner fetches properties
 * and streams and reports stamps, changes and a verdict. The wait ends on a verdict, on the
 * release of the last connection, or when time runs out. lock_ guards the state that Submit and
 * the callbacks share. An agent serves one Submit at a time, because the outcome and both events
 * belong to the whole object.
 */
#include "Common/ScanAgent/ScanAgent.h"

#include "platform/automation/AtlTypes.h"
#include "platform/automation/ObjIdl.h"
#include "platform/base/Text.h"

#include <cstdio>

namespace scanagent {

namespace {

std::string U8(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// A null BSTR counts as an empty string, and SysStringLen keeps zero characters inside the text.
std::wstring Bstr(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// Strings are quoted and other types are not, so the text "7" and the number 7 look different in a
// trace.
std::string ValueText(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return "\"" + U8(Bstr(value.bstrVal)) + "\"";
    CComVariant copy;
    if (SUCCEEDED(VariantChangeType(&copy, &value, 0, VT_BSTR)) && copy.bstrVal)
        return U8(Bstr(copy.bstrVal));
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "<vt %u>", unsigned(value.vt));
    return buffer;
}

} // namespace

const char* ResultName(int r) {
    static const char* names[] = {"sr_clean", "sr_junk", "sr_redir", "sr_cured", "sr_block", "sr_delete"};
    return r >= 0 && r <= 5 ? names[r] : "sr_clean";
}

std::string MapText(SAFEARRAY* array) {
    if (!array)
        return "(null)";
    PropertyMap map;
    try {
        ServiceUtils::SafeArrayPtr2Map(array, map);
    } catch (...) {
        return "(not a property array)";
    }
    std::string text = "{";
    bool first = true;
    for (const auto& e : map) {
        text += (first ? "" : ", ") + U8(e.first) + " = " + ValueText(e.second);
        first = false;
    }
    return text + "}";
}

// Walks the array itself, not a map, so repeated names and their order show as sent.
std::string ArrayText(SAFEARRAY* array) {
    if (!array)
        return "(null)";
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array, 1, &lo);
    SafeArrayGetUBound(array, 1, &hi);
    std::string text = "{";
    for (LONG i = lo; i <= hi; ++i) {
        CComVariant pair, name, value;
        if (FAILED(SafeArrayGetElement(array, &i, &pair)) || pair.vt != (VT_ARRAY | VT_VARIANT))
            return "(not a property array)";
        LONG k = 0;
        SafeArrayGetElement(pair.parray, &k, &name);
        k = 1;
        SafeArrayGetElement(pair.parray, &k, &value);
        text += (i == lo ? "" : ", ") + (name.vt == VT_BSTR ? U8(Bstr(name.bstrVal)) : "?") + " = " +
                ValueText(value);
    }
    return text + "}";
}

CScanAgent::CScanAgent()
    : completed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CScanAgent::~CScanAgent() {
    CloseHandle(completed_);
    CloseHandle(released_);
}

// The returned pointer owns the object; *agent is a bare pointer, valid only while a reference
// remains. The message is kept by address, so it must outlive the callbacks that read it.
CComPtr<IUnknown> CScanAgent::Create(const Message* message, CScanAgent** agent) {
    CComObject<CScanAgent>* object = nullptr;
    if (FAILED(CComObject<CScanAgent>::CreateInstance(&object)) || !object)
        return nullptr;
    // CreateInstance returns an object with a reference count of zero; this takes the first
    // reference.
    CComPtr<IUnknown> keep(static_cast<IKRXVirusScanAgent*>(object));
    object->message_ = message;
    if (agent)
        *agent = object;
    return keep;
}

// The stamp outlives a round: Submit clears current_ but not stamp_, so GetStamp offers it in
// later rounds too.
void CScanAgent::KeepStamp(const std::wstring& stamp) {
    std::lock_guard<std::mutex> guard(lock_);
    stamp_ = stamp;
}

std::optional<std::wstring> CScanAgent::Stamp() {
    std::lock_guard<std::mutex> guard(lock_);
    return stamp_;
}

Outcome CScanAgent::Submit(IStreamScanner* scanner, Mode mode, DWORD waitMs) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Makes older connections stale: if one made in round 1 is released in round 2 and no new
        // one was made, connectedInRound_ is still 1 and released_ stays unset.
        ++round_;
        // Both events are cleared before the scan begins; doing it later could wipe out a signal
        // from an early callback.
        ResetEvent(released_);
        ResetEvent(completed_);
        current_ = Outcome();
        current_.begun = std::chrono::steady_clock::now();
    }
    // lock_ is not held here because callbacks may arrive before this returns, and they take it.
    HRESULT hr = mode == Mode::Virus ? scanner->BeginVirusScan(this) : scanner->BeginSpamCheck(this);
    Trace([&] {
        return std::string(mode == Mode::Virus ? "BeginVirusScan" : "BeginSpamCheck") + " -> " +
               (SUCCEEDED(hr) ? std::string("S_OK") : std::to_string(int(hr)));
    });
    Outcome::End end = Outcome::End::NotStarted;
    if (SUCCEEDED(hr)) {
        HANDLE ends[2] = {completed_, released_};
        // If both events are set, the lower index wins, so completed_ decides and the round ends
        // as Verdict.
        DWORD wait = WaitForMultipleObjects(2, ends, FALSE, waitMs);
        end = wait == WAIT_OBJECT_0       ? Outcome::End::Verdict
              : wait == WAIT_OBJECT_0 + 1 ? Outcome::End::Unscanned
                                          : Outcome::End::Timeout;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A verdict that came in while the release was being noticed still counts.
    if (end == Outcome::End::Unscanned && current_.verdict >= 0)
        end = Outcome::End::Verdict;
    current_.end = end;
    current_.beginResult = hr;
    // Returned as a copy, so callbacks arriving after a timeout do not alter what the caller got.
    return current_;
}

DWORD CScanAgent::AddConnection(DWORD, DWORD) {
    std::lock_guard<std::mutex> guard(lock_);
    connectedInRound_ = round_;
    return ++connections_;
}

DWORD CScanAgent::ReleaseConnection(DWORD, DWORD, BOOL) {
    std::lock_guard<std::mutex> guard(lock_);
    // The first test keeps the count from dropping below zero. Going from 2 to 1 signals nothing;
    // going from 1 to 0 ends the wait early, provided the latest connection was made in this
    // round.
    if (connections_ > 0 && --connections_ == 0 && connectedInRound_ == round_)
        SetEvent(released_);
    return connections_;
}

// Without a stamp the caller gets a null BSTR and S_OK. After SetStamp(null) it gets an allocated,
// empty one, since that call stores an empty string.
HRESULT CScanAgent::GetStamp(BSTR* stamp) {
    if (!stamp)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    Trace([&] { return "GetStamp -> " + (stamp_ ? "\"" + U8(*stamp_) + "\"" : std::string("(null)")); });
    *stamp = stamp_ ? SysAllocStringLen(stamp_->data(), UINT(stamp_->size())) : nullptr;
    return S_OK;
}

HRESULT CScanAgent::SetStamp(BSTR stamp) {
    std::lock_guard<std::mutex> guard(lock_);
    stamp_ = Bstr(stamp);
    current_.stamp = stamp_;
    Trace([&] { return "SetStamp(\"" + U8(*stamp_) + "\")"; });
    return S_OK;
}

CComPtr<IStream> CScanAgent::StreamOf(const std::string& bytes) const {
    CComPtr<IStream> memory, stream;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &memory)) || !memory)
        return nullptr;
    ULONG written = 0;
    memory->Write(bytes.data(), ULONG(bytes.size()), &written);
    LARGE_INTEGER zero{};
    // Writing 10 bytes leaves the position at 10, where a reader would find nothing, hence the
    // rewind. With streamsAtEnd_ set it stays there.
    if (!streamsAtEnd_)
        memory->Seek(zero, STREAM_SEEK_SET, nullptr);
    // The agent never touches a stream it handed over, so the service may read it
    // from a copy that travels with the reference instead of calling back for it.
    if (FAILED(platform::com::remote::CreateHandOverStream(memory, &stream)))
        return nullptr;
    return stream;
}

// Built on first use and then reused, so later changes to the message's properties are not seen.
// properties_ keeps ownership, so callers hand out copies. Call with lock_ held.
SAFEARRAY* CScanAgent::PropertiesArray() {
    if (!properties_.GetArray())
        ServiceUtils::Map2SafeArray(message_->properties, properties_);
    return properties_.GetArray();
}

// Element i of the attachment list is a nested pair, {key, {name, stream}}. Exceptions while
// building it become E_OUTOFMEMORY, so they do not cross the COM boundary.
HRESULT CScanAgent::GetMessageInfo(SAFEARRAY** props, SAFEARRAY** attachments) {
    if (!props || !attachments)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    try {
        Trace([&] {
            return "GetMessageInfo -> properties " + MapText(PropertiesArray()) + ", " +
                   std::to_string(message_->entries.size()) + " entries";
        });
        CVariantArray list;
        list.CreateArray(VT_VARIANT, ULONG(message_->entries.size()));
        for (size_t i = 0; i < message_->entries.size(); ++i) {
            const Entry& e = message_->entries[i];
            CVariantArray pair, item;
            pair.CreateArray(VT_VARIANT, 2);
            pair.PutElement(0, CComVariant(e.name.c_str()));
            CComPtr<IStream> stream = StreamOf(e.bytes);
            if (!stream)
                return E_OUTOFMEMORY;
            pair.PutElement(1, CComVariant(static_cast<IUnknown*>(stream.p)));
            item.CreateArray(VT_VARIANT, 2);
            item.PutElement(0, CComVariant(e.key));
            item.PutElement(1, pair);
            list.PutElement(LONG(i), item);
            Trace([&] {
                return "  entry " + std::to_string(e.key) + ": \"" + U8(e.name) + "\", " +
                       std::to_string(e.bytes.size()) + " bytes";
            });
        }
        HRESULT hr = SafeArrayCopy(PropertiesArray(), props);
        return FAILED(hr) ? hr : SafeArrayCopy(list.GetArray(), attachments);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CScanAgent::SetMessageInfo(INT key, SAFEARRAY* updated) {
    std::lock_guard<std::mutex> guard(lock_);
    Trace([&] { return "SetMessageInfo(" + std::to_string(key) + ", " + MapText(updated) + ")"; });
    // Recorded before the array is checked, so a null or unreadable one still leaves its key. Two
    // good calls for key 3 leave 3 here twice, but only the later map in updated.
    current_.infoKeys.push_back(key);
    if (updated) {
        PropertyMap map;
        try {
            ServiceUtils::SafeArrayPtr2Map(updated, map);
        } catch (...) {
            return E_INVALIDARG;
        }
        current_.updated[key] = std::move(map);
    }
    return S_OK;
}

HRESULT CScanAgent::AccompanyText(SAFEARRAY* text) {
    std::lock_guard<std::mutex> guard(lock_);
    Trace([&] { return "AccompanyText(" + MapText(text) + ")"; });
    // Filled apart from current_, so a bad array leaves the earlier text in place; a null array
    // stores an empty map.
    PropertyMap map;
    if (text) {
        try {
            ServiceUtils::SafeArrayPtr2Map(text, map);
        } catch (...) {
            return E_INVALIDARG;
        }
    }
    current_.accompanyText = std::move(map);
    return S_OK;
}

HRESULT CScanAgent::GetMimeStream(VARIANT* content, SAFEARRAY** props) {
    if (!content || !props)
        return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    try {
        Trace([&] {
            return "GetMimeStream -> " + std::to_string(message_->mime.size()) + " bytes, properties " +
                   MapText(PropertiesArray());
        });
        CComPtr<IStream> stream = StreamOf(message_->mime);
        if (!stream)
            return E_OUTOFMEMORY;
        content->vt = VT_UNKNOWN;
        // Detach passes the stream's reference to the caller, so it is not released on return.
        content->punkVal = stream.Detach();
        return SafeArrayCopy(PropertiesArray(), props);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// A null subject leaves newSubject alone, while a non-null empty one sets it to an empty string.
HRESULT CScanAgent::SetChanges(BSTR subject, SAFEARRAY* headers) {
    std::lock_guard<std::mutex> guard(lock_);
    Trace([&] {
        return "SetChanges(subject " + (subject ? "\"" + U8(Bstr(subject)) + "\"" : std::string("(null)")) +
               ", headers " + ArrayText(headers) + ")";
    });
    current_.changed = true;
    if (subject)
        current_.newSubject = Bstr(subject);
    if (headers) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(headers, 1, &lo);
        SafeArrayGetUBound(headers, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
            CComVariant pair, name, value;
            if (FAILED(SafeArrayGetElement(headers, &i, &pair)) || pair.vt != (VT_ARRAY | VT_VARIANT))
                return E_INVALIDARG;
            LONG k = 0;
            SafeArrayGetElement(pair.parray, &k, &name);
            k = 1;
            SafeArrayGetElement(pair.parray, &k, &value);
            if (name.vt != VT_BSTR || value.vt != VT_BSTR)
                return E_INVALIDARG;
            // Appending keeps repeated header names, in the order sent.
            current_.headers.emplace_back(Bstr(name.bstrVal), Bstr(value.bstrVal));
        }
    }
    return S_OK;
}

HRESULT CScanAgent::ScanCompleted(ScanResult result) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        current_.completed = std::chrono::steady_clock::now();
        // The verdict must be stored before the event is set, or Submit could wake and find none.
        current_.verdict = int(result);
        Trace([&] { return std::string("ScanCompleted(") + ResultName(int(result)) + ")"; });
    }
    SetEvent(completed_);
    return S_OK;
}

} // namespace scanagent
