// The mail message object and its recipient lists. One mutex per object guards all
// of its state; a list made by AllocNewList is an object of its own. The committed
// content shares the current one's bytes until the next write: creating a message
// and committing it copy nothing, and a write that replaces the whole content (the
// scan headers put in front) builds the new bytes once.
#include "platform/smtp/CMailMsg.h"

#include "platform/base/WinError.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace platform::smtp {
namespace {

// Both codes are HRESULT forms of Win32 errors, so FAILED is true for them. This one means the
// value exists but the caller's buffer is too short for it.
constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// ReadContent gives this for an offset beyond the end; an offset exactly at the end is a good read
// of zero bytes.
constexpr HRESULT kPastEnd = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
// The largest size a DWORD can report. CreateMailMsg and WriteContent refuse anything larger and
// SetContentSize takes a DWORD, so the casts of the content size to DWORD lose nothing.
constexpr unsigned long long kMaxContent = 0xFFFFFFFFull;

// Refuses controls, space, DEL and the listed punctuation. Bytes from 0x80 up pass, and so does
// '@'. The zero byte has to be caught by the first test, because strchr would match it against the
// terminator of its own list.
bool IsAddressByte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F)
        return false;
    return !std::strchr("<>(),;:\\\"[]", c);
}

// A plain SMTP mailbox: local part "@" domain, nothing a reply or header could be cut at.
bool IsMailbox(const char* address) {
    // A null address is simply not a mailbox. AddRecipient relies on this, as it passes names here
    // before testing them for null.
    if (!address)
        return false;
    size_t n = std::strlen(address);
    // 320 characters pass and 321 do not.
    if (n == 0 || n > 320)
        return false;
    // The last '@' divides local part and domain, as it does in Domains(), so both agree on where
    // the domain starts. With "a@b@c" the domain is "c". An '@' at either end leaves one side
    // empty and is refused.
    const char* at = std::strrchr(address, '@');
    if (!at || at == address || at[1] == '\0')
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!IsAddressByte(static_cast<unsigned char>(address[i])))
            return false;
    return true;
}

// Copies value with its terminator into a buffer of cch characters.
template <class Char> HRESULT CopyText(const std::basic_string<Char>& value, DWORD cch, Char* out) {
    // Nothing is written on failure. The size test counts the terminator: "abc" needs cch of 4,
    // and with 3 the result is kTooSmall. Unlike CopyBytes, this does not tell the caller how much
    // room is needed.
    if (!out)
        return E_POINTER;
    if (value.size() + 1 > cch)
        return kTooSmall;
    std::copy(value.begin(), value.end(), out);
    out[value.size()] = Char(0);
    return S_OK;
}

// Copies raw bytes with no terminator. The size is stored before any test, so a caller can ask for
// it first: for a 5-byte value, cb of 0 and a null buffer give *pcb = 5 and kTooSmall, and a
// second call with 5 bytes succeeds.
HRESULT CopyBytes(const std::string& value, DWORD cb, DWORD* pcb, BYTE* out) {
    if (pcb)
        *pcb = DWORD(value.size());
    if (value.size() > cb)
        return kTooSmall;
    // The order matters: a null buffer is an error only when there are bytes to copy and cb claims
    // room for them. An empty value succeeds with a null buffer.
    if (!value.empty() && !out)
        return E_POINTER;
    if (!value.empty())
        std::memcpy(out, value.data(), value.size());
    return S_OK;
}

// Property reads and writes on one table, for the message and for each recipient.
struct PropertyTable {
    // One id can hold up to four independent forms: bytes, ansi, wide and number. A put changes
    // its own form and leaves the others, and nothing converts between them, so after PutA a GetW
    // of the same id still gives STG_E_UNKNOWN.
    MailMsgPropertyMap props;

    // The value of one form of property id, or null when it was never set in that form.
    template <class T> const T* Find(DWORD id, std::optional<T> MailMsgProperty::*form) const {
        // The pointer leads into the map, so it is good only while the caller holds the lock and
        // the entry stays unchanged. Lookup uses find, not operator[], so that reading an unknown
        // id adds no empty entry.
        auto it = props.find(id);
        return it != props.end() && it->second.*form ? &*(it->second.*form) : nullptr;
    }

    HRESULT PutBytes(DWORD id, DWORD cb, const BYTE* value) {
        // A null value is accepted only with a length of zero.
        if (!value && cb)
            return E_POINTER;
        // The length is given explicitly, so zero bytes inside the value are kept. The string
        // forms below stop at the first terminator instead.
        props[id].bytes = std::string(reinterpret_cast<const char*>(value), cb);
        return S_OK;
    }
    HRESULT GetBytes(DWORD id, DWORD cb, DWORD* pcb, BYTE* out) const {
        const std::string* value = Find(id, &MailMsgProperty::bytes);
        if (!value) {
            // The size is cleared for an unset property too, so the caller does not go on with a
            // stale count.
            if (pcb)
                *pcb = 0;
            return STG_E_UNKNOWN;
        }
        return CopyBytes(*value, cb, pcb, out);
    }
    HRESULT PutA(DWORD id, LPCSTR value) {
        if (!value)
            return E_POINTER;
        // The text is copied, so the caller's buffer may go away after the call.
        props[id].ansi = value;
        return S_OK;
    }
    HRESULT GetA(DWORD id, DWORD cch, CHAR* out) const {
        const std::string* value = Find(id, &MailMsgProperty::ansi);
        return value ? CopyText(*value, cch, out) : STG_E_UNKNOWN;
    }
    HRESULT PutW(DWORD id, LPCWSTR value) {
        if (!value)
            return E_POINTER;
        props[id].wide = value;
        return S_OK;
    }
    HRESULT GetW(DWORD id, DWORD cch, WCHAR* out) const {
        const std::wstring* value = Find(id, &MailMsgProperty::wide);
        return value ? CopyText(*value, cch, out) : STG_E_UNKNOWN;
    }
    HRESULT PutNumber(DWORD id, DWORD value) {
        props[id].number = value;
        return S_OK;
    }
    HRESULT GetNumber(DWORD id, DWORD* out) const {
        if (!out)
            return E_POINTER;
        const DWORD* value = Find(id, &MailMsgProperty::number);
        if (!value)
            return STG_E_UNKNOWN;
        *out = *value;
        return S_OK;
    }
    // Looks at the ansi form alone; an address put as wide text or bytes does not count. Null
    // means this recipient has no SMTP address, which Recipients() and Domains() both handle.
    const std::string* Address() const { return Find(IMMPID_RP_ADDRESS_SMTP, &MailMsgProperty::ansi); }
};

// The position in this vector is the recipient index that the interfaces use. Rows are only
// appended, or replaced all together by WriteList, so an index stays valid until then.
typedef std::vector<PropertyTable> RecipientTable;

// The checks a content read or write makes before it touches the content; the count
// done starts at zero.
HRESULT StartBlock(DWORD length, DWORD* done, const BYTE* block) {
    // The count pointer is required, while the block may be null when the length is zero. It looks
    // at arguments only, so callers run it before they take the mutex. With the count at zero from
    // the start, later error returns need not set it.
    if (!done)
        return E_POINTER;
    *done = 0;
    return length && !block ? E_POINTER : S_OK;
}

// Adds one recipient with its names (one per property id) to a table.
HRESULT AddRecipient(RecipientTable& table, DWORD count, LPCSTR* names, DWORD* ids, DWORD* index) {
    // At least one name is needed, but none has to be the SMTP address; a recipient without one is
    // accepted.
    if (count == 0 || !names || !ids)
        return E_INVALIDARG;
    // The row is built apart from the table and pushed last, so a bad name in the middle leaves
    // the table as it was.
    PropertyTable r;
    for (DWORD i = 0; i < count; ++i) {
        // This test comes before the null test, so a null SMTP address gives E_INVALIDARG while
        // any other null name gives E_POINTER.
        if (ids[i] == IMMPID_RP_ADDRESS_SMTP && !IsMailbox(names[i]))
            return E_INVALIDARG;
        if (!names[i])
            return E_POINTER;
        // If an id occurs twice in the call, the later name wins.
        r.props[ids[i]].ansi = names[i];
    }
    // Keeps both the row count and the new row's index within a DWORD.
    if (table.size() >= 0xFFFFFFFEu)
        return E_OUTOFMEMORY;
    // Recipients are not compared with those already there, so adding the same address twice gives
    // two rows.
    table.push_back(std::move(r));
    if (index)
        *index = DWORD(table.size() - 1);
    return S_OK;
}

// The IMailMsgRecipientsBase reads and writes over a table that the caller locks.
// Each goes to one recipient through OnRecipient, which refuses an index past the end.
#define STRATA_RECIPIENT_TABLE_METHODS(TABLE, LOCK)                                                          \
    template <class Op> HRESULT OnRecipient(DWORD dwIndex, Op&& op) {                                        \
        LOCK;                                                                                                \
        if (dwIndex >= TABLE.size())                                                                         \
            return E_INVALIDARG;                                                                             \
        return op(TABLE[dwIndex]);                                                                           \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE Count(DWORD* pdwCount) override {                                              \
        if (!pdwCount)                                                                                       \
            return E_POINTER;                                                                                \
        LOCK;                                                                                                \
        *pdwCount = DWORD(TABLE.size());                                                                     \
        return S_OK;                                                                                         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE Item(DWORD dwIndex, DWORD dwWhichName, DWORD cchLength, CHAR* pszName)         \
        override {                                                                                           \
        return OnRecipient(dwIndex,                                                                          \
                           [&](PropertyTable& r) { return r.GetA(dwWhichName, cchLength, pszName); });       \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE PutProperty(DWORD dwIndex, DWORD dwPropID, DWORD cbLength, BYTE* pbValue)      \
        override {                                                                                           \
        return OnRecipient(dwIndex,                                                                          \
                           [&](PropertyTable& r) { return r.PutBytes(dwPropID, cbLength, pbValue); });       \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetProperty(DWORD dwIndex, DWORD dwPropID, DWORD cbLength, DWORD* pcbLength,   \
                                          BYTE* pbValue) override {                                          \
        return OnRecipient(                                                                                  \
            dwIndex, [&](PropertyTable& r) { return r.GetBytes(dwPropID, cbLength, pcbLength, pbValue); });  \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE PutStringA(DWORD dwIndex, DWORD dwPropID, LPCSTR pszValue) override {          \
        return OnRecipient(dwIndex, [&](PropertyTable& r) { return r.PutA(dwPropID, pszValue); });           \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetStringA(DWORD dwIndex, DWORD dwPropID, DWORD cchLength, CHAR* pszValue)     \
        override {                                                                                           \
        return OnRecipient(dwIndex,                                                                          \
                           [&](PropertyTable& r) { return r.GetA(dwPropID, cchLength, pszValue); });         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE PutStringW(DWORD dwIndex, DWORD dwPropID, LPCWSTR pszValue) override {         \
        return OnRecipient(dwIndex, [&](PropertyTable& r) { return r.PutW(dwPropID, pszValue); });           \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetStringW(DWORD dwIndex, DWORD dwPropID, DWORD cchLength, WCHAR* pszValue)    \
        override {                                                                                           \
        return OnRecipient(dwIndex,                                                                          \
                           [&](PropertyTable& r) { return r.GetW(dwPropID, cchLength, pszValue); });         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE PutDWORD(DWORD dwIndex, DWORD dwPropID, DWORD dwValue) override {              \
        return OnRecipient(dwIndex, [&](PropertyTable& r) { return r.PutNumber(dwPropID, dwValue); });       \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetDWORD(DWORD dwIndex, DWORD dwPropID, DWORD* pdwValue) override {            \
        return OnRecipient(dwIndex, [&](PropertyTable& r) { return r.GetNumber(dwPropID, pdwValue); });      \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE PutBool(DWORD dwIndex, DWORD dwPropID, DWORD bValue) override {                \
        return PutDWORD(dwIndex, dwPropID, bValue);                                                          \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetBool(DWORD dwIndex, DWORD dwPropID, DWORD* pbValue) override {              \
        return GetDWORD(dwIndex, dwPropID, pbValue);                                                         \
    }

// A new recipient list; WriteList takes its recipients.
class CMailMsgRecipientsAdd : public CComObjectRootEx<CComMultiThreadModel>, public IMailMsgRecipientsAdd {
public:
    // A list answers for its own interface and for the base one, whose reads and writes come from
    // the macro below.
    BEGIN_COM_MAP(CMailMsgRecipientsAdd)
    COM_INTERFACE_ENTRY(IMailMsgRecipientsAdd)
    COM_INTERFACE_ENTRY(IMailMsgRecipientsBase)
    END_COM_MAP()

    STRATA_RECIPIENT_TABLE_METHODS(m_table, std::lock_guard<std::mutex> guard(m_mutex))

    HRESULT STDMETHODCALLTYPE AddPrimary(DWORD dwCount, LPCSTR* ppszNames, DWORD* pdwPropIDs, DWORD* pdwIndex,
                                         IMailMsgRecipientsBase*, DWORD) override {
        // The source list and index that the interface passes are not used: the new row holds just
        // the names given here and takes no properties from another recipient.
        std::lock_guard<std::mutex> guard(m_mutex);
        return AddRecipient(m_table, dwCount, ppszNames, pdwPropIDs, pdwIndex);
    }
    HRESULT STDMETHODCALLTYPE AddSecondary(DWORD dwCount, LPCSTR* ppszNames, DWORD* pdwPropIDs,
                                           DWORD* pdwIndex, IMailMsgRecipientsBase* pFrom,
                                           DWORD dwFrom) override {
        // Primary and secondary recipients are treated alike. The lock is taken in AddPrimary, and
        // taking it here as well would lock the same mutex twice.
        return AddPrimary(dwCount, ppszNames, pdwPropIDs, pdwIndex, pFrom, dwFrom);
    }

    // Returns a copy, so the list keeps its recipients and can be extended and written again.
    RecipientTable Take() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_table;
    }

private:
    // Not recursive. OnRecipient holds it while its operation runs, so an operation must not call
    // a locking method of the same object.
    std::mutex m_mutex;
    RecipientTable m_table;
};

// Message properties and recipient properties share method names here and differ by their
// parameters: PutStringA(id, value) writes to the message, PutStringA(index, id, value) to one
// recipient. Commit is overloaded in the same way. Each recipient overload takes the index first
// and comes from the macro.
class CMailMsg : public CComObjectRootEx<CComMultiThreadModel>,
                 public IMailMsgProperties,
                 public IMailMsgPropertyManagement,
                 public IMailMsgRecipients,
                 public MailMsgAccess {
public:
    // MailMsgAccess is not in the map, so QueryInterface does not find it; MailMsgOf reaches it by
    // dynamic_cast.
    BEGIN_COM_MAP(CMailMsg)
    COM_INTERFACE_ENTRY(IMailMsgProperties)
    COM_INTERFACE_ENTRY(IMailMsgPropertyManagement)
    COM_INTERFACE_ENTRY(IMailMsgRecipients)
    COM_INTERFACE_ENTRY(IMailMsgRecipientsBase)
    END_COM_MAP()

    void Init(const MailEnvelope& envelope, std::string content) {
        // Runs without the mutex and must finish before the message is handed out, as
        // CreateMailMsg does. Current and committed content start as one string, so a new message
        // already has committed content while its commit count is 0.
        m_content = std::make_shared<std::string>(std::move(content));
        m_committed = m_content;
        static const struct {
            const char* name;
            DWORD id;
        } fields[] = {
            {"Message-ID", IMMPID_MP_RFC822_MSG_ID}, {"Subject", IMMPID_MP_RFC822_MSG_SUBJECT},
            {"From", IMMPID_MP_RFC822_FROM_ADDRESS}, {"To", IMMPID_MP_RFC822_TO_ADDRESS},
            {"Cc", IMMPID_MP_RFC822_CC_ADDRESS},     {"Bcc", IMMPID_MP_RFC822_BCC_ADDRESS},
        };
        // The values are stored raw, as they stand after the colon: "Subject: Hi" gives " Hi",
        // with its leading space and any folded lines. A field that is absent leaves its property
        // unset. Later content writes do not refresh these properties.
        for (const auto& f : fields)
            if (auto value = RawHeaderField(*m_content, f.name))
                m_props.props[f.id].ansi = std::move(*value);
        // Set even when the sender is empty, so reading it succeeds with an empty string and does
        // not give STG_E_UNKNOWN.
        m_props.props[IMMPID_MP_SENDER_ADDRESS_SMTP].ansi = envelope.sender;
        // For a message that was not submitted locally the property stays unset, so a read gives
        // STG_E_UNKNOWN and not 0.
        if (envelope.localSubmission)
            m_props.props[IMMPID_MP_LOCAL_SUBMISSION].number = 1;
        // Delivery recipients come from the envelope, not from the To, Cc or Bcc fields. Filling
        // the list here does not set m_rewritten, which marks a later WriteList.
        for (const std::string& r : envelope.recipients) {
            PropertyTable t;
            t.props[IMMPID_RP_ADDRESS_SMTP].ansi = r;
            m_recipients.push_back(std::move(t));
        }
    }

    // ---- IMailMsgProperties

    HRESULT STDMETHODCALLTYPE PutProperty(DWORD dwPropID, DWORD cbLength, BYTE* pbValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.PutBytes(dwPropID, cbLength, pbValue);
    }
    HRESULT STDMETHODCALLTYPE GetProperty(DWORD dwPropID, DWORD cbLength, DWORD* pcbLength,
                                          BYTE* pbValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.GetBytes(dwPropID, cbLength, pcbLength, pbValue);
    }
    HRESULT STDMETHODCALLTYPE Commit(IMailMsgNotify*) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only the pointer is copied. From here both names mean the same string, and the next
        // write has to give the current content a string of its own. Properties and recipients
        // have no committed state; this covers the content alone.
        m_committed = m_content;
        // Counts calls, including those where nothing had changed since the last one.
        ++m_commits;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PutStringA(DWORD dwPropID, LPCSTR pszValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.PutA(dwPropID, pszValue);
    }
    HRESULT STDMETHODCALLTYPE GetStringA(DWORD dwPropID, DWORD cchLength, CHAR* pszValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.GetA(dwPropID, cchLength, pszValue);
    }
    HRESULT STDMETHODCALLTYPE PutStringW(DWORD dwPropID, LPCWSTR pszValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.PutW(dwPropID, pszValue);
    }
    HRESULT STDMETHODCALLTYPE GetStringW(DWORD dwPropID, DWORD cchLength, WCHAR* pszValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.GetW(dwPropID, cchLength, pszValue);
    }
    HRESULT STDMETHODCALLTYPE PutDWORD(DWORD dwPropID, DWORD dwValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.PutNumber(dwPropID, dwValue);
    }
    HRESULT STDMETHODCALLTYPE GetDWORD(DWORD dwPropID, DWORD* pdwValue) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.GetNumber(dwPropID, pdwValue);
    }
    HRESULT STDMETHODCALLTYPE PutBool(DWORD dwPropID, DWORD bValue) override {
        // Flags share the number form, so PutBool(5) reads back as 5 from GetBool and GetDWORD.
        // The lock is taken in PutDWORD.
        return PutDWORD(dwPropID, bValue);
    }
    HRESULT STDMETHODCALLTYPE GetBool(DWORD dwPropID, DWORD* pbValue) override {
        return GetDWORD(dwPropID, pbValue);
    }
    HRESULT STDMETHODCALLTYPE GetContentSize(DWORD* pdwSize, IMailMsgNotify*) override {
        if (!pdwSize)
            return E_POINTER;
        // This is the size of the current content, which may differ from the committed one after a
        // write.
        std::lock_guard<std::mutex> guard(m_mutex);
        *pdwSize = DWORD(m_content->size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadContent(DWORD dwOffset, DWORD dwLength, DWORD* pdwLength, BYTE* pbBlock,
                                          IMailMsgNotify*) override {
        if (HRESULT hr = StartBlock(dwLength, pdwLength, pbBlock); FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::string& content = *m_content;
        // This test also keeps the subtraction below from wrapping. For 10 bytes of content,
        // offset 8 with length 5 reads 2 bytes, offset 10 reads 0 bytes with S_OK, and offset 11
        // gives kPastEnd.
        if (dwOffset > content.size())
            return kPastEnd;
        size_t n = std::min<size_t>(dwLength, content.size() - dwOffset);
        // With n of zero the block may be null, so memcpy is not called.
        if (n)
            std::memcpy(pbBlock, content.data() + dwOffset, n);
        *pdwLength = DWORD(n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteContent(DWORD dwOffset, DWORD dwLength, DWORD* pdwLength, BYTE* pbBlock,
                                           IMailMsgNotify*) override {
        if (HRESULT hr = StartBlock(dwLength, pdwLength, pbBlock); FAILED(hr))
            return hr;
        // The sum is made in 64 bits because it would wrap in a DWORD: 0xFFFFFFF0 + 0x20 would
        // become 0x10 and pass.
        if (static_cast<unsigned long long>(dwOffset) + dwLength > kMaxContent)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        const size_t end = size_t(dwOffset) + dwLength;
        try {
            // A write from offset 0 that reaches at least the old end. Going through Writable
            // would first copy bytes that are then all overwritten. If the string is shared with
            // the committed content a new one is made, otherwise it is reused. A shorter write at
            // offset 0 takes the general path, since the old tail has to stay.
            if (dwOffset == 0 && dwLength && end >= m_content->size()) {
                // Nothing of the old bytes stays.
                if (m_content == m_committed)
                    m_content = std::make_shared<std::string>(reinterpret_cast<const char*>(pbBlock), end);
                else
                    m_content->assign(reinterpret_cast<const char*>(pbBlock), end);
                *pdwLength = dwLength;
                return S_OK;
            }
            // The whole old content is kept and room is reserved up to the end of the write, so
            // the resize below does not move a fresh copy again.
            std::string& content = Writable(m_content->size(), end);
            // A gap between the old end and the offset is filled with zeros: with 10 bytes, a
            // write of 3 at offset 12 gives 15 bytes, of which 10 and 11 are zero. A write of
            // length 0 beyond the end still extends the content to its offset.
            if (end > content.size())
                content.resize(end, '\0');
            if (dwLength)
                std::memcpy(&content[dwOffset], pbBlock, dwLength);
        } catch (const std::bad_alloc&) {
            // The count is still zero from StartBlock, and the committed content has not been
            // touched.
            return E_OUTOFMEMORY;
        }
        *pdwLength = dwLength;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyContentToFile(FIO_CONTEXT*, IMailMsgNotify*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyContentToFileEx(FIO_CONTEXT*, BOOL, IMailMsgNotify*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ForkForRecipients(IMailMsgProperties** ppNewMessage,
                                                IMailMsgRecipientsAdd** ppRecipients) override {
        // Forking is not supported, but the outputs are cleared so that the caller finds null in
        // them and not an old pointer.
        if (ppNewMessage)
            *ppNewMessage = nullptr;
        if (ppRecipients)
            *ppRecipients = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CopyContentToFileAtOffset(FIO_CONTEXT*, DWORD, IMailMsgNotify*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RebindAfterFork(IMailMsgProperties*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetContentSize(DWORD dwSize, IMailMsgNotify*) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        try {
            // When the content is shared, only the bytes that survive are copied. Going from 10
            // bytes to 4 copies 4; going to 16 copies 10, reserves 16, and the resize adds 6
            // zeros. When it is not shared, Writable copies nothing and the resize does all the
            // work.
            Writable(std::min<size_t>(dwSize, m_content->size()), dwSize).resize(dwSize, '\0');
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MapContent(BOOL, BYTE** ppbContent, DWORD* pcContent) override {
        // Content cannot be mapped; callers go through ReadContent and WriteContent. The outputs
        // are cleared all the same.
        if (ppbContent)
            *ppbContent = nullptr;
        if (pcContent)
            *pcContent = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnmapContent(BYTE*) override { return E_NOTIMPL; }

    // ---- IMailMsgPropertyManagement

    HRESULT STDMETHODCALLTYPE AllocPropIDRange(GUID* rguid, DWORD cCount, DWORD* pdwStart) override {
        if (!rguid || !pdwStart)
            return E_POINTER;
        if (cCount == 0)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(m_mutex);
        // Ranges are handed out one after another from IMMPID_CP_START. The loop leaves next just
        // behind the last range, which works because m_ranges is only appended to.
        DWORD next = IMMPID_CP_START;
        for (const MailMsgRange& r : m_ranges) {
            // Asking again with the same GUID gives the same range. If the first GUID took 10 ids
            // from S, a second one asking for 5 gets S+10, and the first one asking for 4 gets S
            // again. A request larger than the recorded range is refused, because the ids behind
            // it may already belong to another GUID.
            if (IsEqualGUID(r.guid, *rguid)) {
                if (cCount > r.count)
                    return E_INVALIDARG;
                *pdwStart = r.first;
                return S_OK;
            }
            next = r.first + r.count;
        }
        // Summed in 64 bits so that the end of the range cannot wrap around to low ids.
        if (static_cast<unsigned long long>(next) + cCount > 0xFFFFFFFFull)
            return E_OUTOFMEMORY;
        m_ranges.push_back({*rguid, next, cCount});
        *pdwStart = next;
        return S_OK;
    }

    // ---- IMailMsgRecipients

    STRATA_RECIPIENT_TABLE_METHODS(m_recipients, std::lock_guard<std::mutex> guard(m_mutex))

    HRESULT STDMETHODCALLTYPE Commit(DWORD dwIndex, IMailMsgNotify*) override {
        // Only checks that the index exists. Recipient changes take effect at once, and neither
        // the committed content nor the commit count changes.
        return OnRecipient(dwIndex, [](PropertyTable&) { return S_OK; });
    }
    HRESULT STDMETHODCALLTYPE DomainCount(DWORD* pdwCount) override {
        if (!pdwCount)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        *pdwCount = DWORD(Domains().size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DomainItem(DWORD dwIndex, DWORD cchLength, CHAR* pszDomain,
                                         DWORD* pdwRecipientIndex, DWORD* pdwRecipientCount) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The runs are worked out afresh on each call, so an index from an earlier call may mean
        // another run once the recipients have changed.
        auto domains = Domains();
        if (dwIndex >= domains.size())
            return E_INVALIDARG;
        const auto& d = domains[dwIndex];
        // The position and count are stored before the name is copied, so they are valid even if
        // the result is kTooSmall. A caller that wants only these may pass a null name buffer.
        if (pdwRecipientIndex)
            *pdwRecipientIndex = d.first;
        if (pdwRecipientCount)
            *pdwRecipientCount = d.count;
        return pszDomain ? CopyText(d.name, cchLength, pszDomain) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE AllocNewList(IMailMsgRecipientsAdd** ppNewList) override {
        if (!ppNewList)
            return E_POINTER;
        *ppNewList = nullptr;
        CComObject<CMailMsgRecipientsAdd>* list = nullptr;
        // CreateInstance gives an object with no references. The AddRef below makes the single one
        // that the caller owns and must release. The message keeps no link to the list, so its
        // recipients count only once WriteList is called.
        HRESULT hr = CComObject<CMailMsgRecipientsAdd>::CreateInstance(&list);
        if (FAILED(hr))
            return hr;
        list->AddRef();
        *ppNewList = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteList(IMailMsgRecipientsAdd* pNewList) override {
        if (!pNewList)
            return E_POINTER;
        // Only a list of this class has a table to take; another implementation of the interface
        // is refused, and so is null above.
        auto* list = dynamic_cast<CMailMsgRecipientsAdd*>(pNewList);
        if (!list)
            return E_INVALIDARG;
        // The list's mutex is taken and released inside Take before the message's own is locked.
        // The two are not held together, so they cannot deadlock by order.
        RecipientTable table = list->Take();
        std::lock_guard<std::mutex> guard(m_mutex);
        // The new recipients replace the old ones and are not merged with them. An empty list
        // therefore leaves the message with no recipients.
        m_recipients = std::move(table);
        // Set by the call itself, even if the new list equals the old, and not reset afterwards.
        m_rewritten = true;
        return S_OK;
    }

    // ---- MailMsgAccess

    std::string CommittedContent() const override {
        // The string is copied while the lock is held, so the caller's result does not change with
        // later writes.
        std::lock_guard<std::mutex> guard(m_mutex);
        return *m_committed;
    }
    std::string CurrentContent() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return *m_content;
    }
    unsigned CommitCount() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_commits;
    }
    std::vector<std::string> Recipients() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> out;
        // Rows without an SMTP address are left out, so a position in this result need not be the
        // recipient index that the interfaces use.
        for (const PropertyTable& r : m_recipients)
            if (const std::string* address = r.Address())
                out.push_back(*address);
        return out;
    }
    bool RecipientsRewritten() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_rewritten;
    }
    MailMsgPropertyMap Properties() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_props.props;
    }
    std::vector<MailMsgRange> Ranges() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ranges;
    }

private:
    // The current content for a change in place (mutex held), no longer shared with the
    // committed one: a copy of its first `keep` bytes with room for `size`.
    std::string& Writable(size_t keep, size_t size) {
        // Pointer equality is the test for sharing. Only a shared string is replaced; one already
        // private is returned whole, with keep and size ignored, so callers must set the final
        // length themselves.
        if (m_content == m_committed) {
            auto own = std::make_shared<std::string>();
            // Reserving before the copy means one allocation serves both the kept bytes and the
            // growth to come.
            own->reserve(std::max(keep, size));
            own->assign(*m_content, 0, keep);
            // Done last, so if memory runs out above, the current content is still the old one.
            m_content = std::move(own);
        }
        return *m_content;
    }

    // One run: first is the recipient index where it starts and count is how many neighbours share
    // the domain.
    struct Domain {
        std::string name;
        DWORD first;
        DWORD count;
    };
    // Runs of recipients with the same domain, in list order.
    std::vector<Domain> Domains() const {
        // Must be called with the mutex held. Only neighbours are joined, so a domain can occur
        // more than once: a@x, b@x, c@y, d@x give x (first 0, count 2), y (2, 1) and x (3, 1).
        // This keeps every run a plain index range into the recipient list.
        std::vector<Domain> out;
        for (DWORD i = 0; i < m_recipients.size(); ++i) {
            // Stays empty for a recipient with no address or no '@'; neighbouring recipients of
            // that kind form a run with an empty name.
            std::string domain;
            if (const std::string* address = m_recipients[i].Address()) {
                size_t at = address->rfind('@');
                if (at != std::string::npos)
                    domain = address->substr(at + 1);
            }
            // Names are compared byte for byte, so a difference in letter case starts a new run.
            if (!out.empty() && out.back().name == domain)
                ++out.back().count;
            else
                out.push_back({domain, i, 1});
        }
        return out;
    }

    // Mutable so that the const readers can lock it. It is not recursive: Writable and Domains
    // expect it to be held already, and PutBool and GetBool leave the locking to the methods they
    // call.
    mutable std::mutex m_mutex;
    // Set by Init and not null after that. While it equals m_committed its bytes must not be
    // changed in place; writers replace the pointer first.
    std::shared_ptr<std::string> m_content;
    // Const, so that the committed bytes cannot be changed through this pointer.
    std::shared_ptr<const std::string> m_committed;
    unsigned m_commits = 0;
    PropertyTable m_props;
    RecipientTable m_recipients;
    bool m_rewritten = false;
    // Ranges without gaps or overlap, in the order they were given out; AllocPropIDRange finds the
    // next free id from the last one.
    std::vector<MailMsgRange> m_ranges;
};

// The two characters that mark a header line as a continuation of the line before.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool SameName(const std::string& a, size_t at, size_t n, const std::string& name) {
    // Comparing lengths first keeps the loop inside both strings and rules out a mere prefix:
    // "Subject" does not match "Subject-X".
    if (n != name.size())
        return false;
    // The casts matter because tolower is undefined for negative values, which bytes from 0x80 up
    // would be where char is signed.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[at + i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

// Returns the first field with this name, in any letter case, as the raw text after the colon.
// "Subject: a\r\n b\r\n" gives " a\r\n b": the colon is at 7, the folded line moves fieldEnd to
// 14, and 6 characters from 8 are taken. A field with nothing after the colon gives an empty
// string, while a missing one gives nullopt.
std::optional<std::string> RawHeaderField(const std::string& content, const std::string& name) {
    size_t pos = 0;
    const size_t size = content.size();
    while (pos < size) {
        size_t eol = content.find('\n', pos);
        size_t lineEnd = eol == std::string::npos ? size : eol;
        // A line may end in CRLF or a bare LF, or at the end of the content; the CR is not part of
        // the text.
        size_t textEnd = lineEnd > pos && content[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
        if (textEnd == pos)
            return std::nullopt; // the blank line that ends the header
        // The search is not limited to this line and may find a colon in a later one, which is why
        // the match also requires colon < textEnd.
        size_t colon = content.find(':', pos);
        bool match =
            colon != std::string::npos && colon < textEnd && SameName(content, pos, colon - pos, name);
        // The field runs on over every following line that starts with a blank.
        size_t fieldEnd = textEnd;
        size_t next = eol == std::string::npos ? size : eol + 1;
        // This runs for fields that do not match too. It carries pos past their continuation
        // lines, so a folded line such as " Subject: x" is not taken for a field of its own.
        while (next < size && IsBlank(content[next])) {
            size_t e = content.find('\n', next);
            size_t le = e == std::string::npos ? size : e;
            fieldEnd = le > next && content[le - 1] == '\r' ? le - 1 : le;
            next = e == std::string::npos ? size : e + 1;
        }
        // Tested only after the folded lines have been gathered, so that fieldEnd covers the whole
        // field.
        if (match)
            return content.substr(colon + 1, fieldEnd - colon - 1);
        // A line without a colon is passed over like a field with another name; it does not end
        // the search.
        pos = next;
    }
    return std::nullopt;
}

HRESULT CreateMailMsg(const MailEnvelope& envelope, std::string content, IMailMsgProperties** message) {
    if (!message)
        return E_POINTER;
    *message = nullptr;
    // A larger size would not fit the DWORD sizes and offsets of the interface.
    if (content.size() > kMaxContent)
        return E_INVALIDARG;
    CComObject<CMailMsg>* msg = nullptr;
    // The new object has no reference yet, so the failure path below deletes it directly and has
    // no reference to release.
    HRESULT hr = CComObject<CMailMsg>::CreateInstance(&msg);
    if (FAILED(hr))
        return hr;
    try {
        msg->Init(envelope, std::move(content));
    } catch (const std::bad_alloc&) {
        delete msg;
        return E_OUTOFMEMORY;
    }
    // The one reference that the caller receives and must release.
    msg->AddRef();
    *message = msg;
    return S_OK;
}

// Builds the message text from separate headers and a body, then hands it to the overload above,
// which reads the header properties back out of that text.
HRESULT CreateMailMsg(const MailEnvelope& envelope,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, IMailMsgProperties** message) {
    std::string text;
    try {
        for (const auto& h : headers) {
            text += h.first;
            text += ':';
            // A value that already starts with a blank, as one from RawHeaderField usually does,
            // gets no second one: "Hi" and " Hi" both give "Subject: Hi". An empty value gives the
            // name, a colon and a space.
            if (h.second.empty() || !IsBlank(h.second[0]))
                text += ' ';
            text += h.second;
            text += "\r\n";
        }
        // The blank line that ends the header. It is written even when there are no headers, so
        // that the start of the body is not read as header fields.
        text += "\r\n";
        text += body;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return CreateMailMsg(envelope, std::move(text), message);
}

// Gives null for a null pointer or for an object of another class. No reference is added, so the
// result is good only as long as the caller holds the message.
MailMsgAccess* MailMsgOf(IUnknown* message) {
    return dynamic_cast<MailMsgAccess*>(message);
}

} // namespace platform::smtp
