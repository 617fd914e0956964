// The message object, its body parts and its configuration fields. The message
// keeps what the caller set as plain values and attachment parts; the MIME text is
// composed from them whenever it is written (MimeCompose), so a later loader of
// existing messages can fill the same values from a parsed tree.
#include "platform/mail/Cdo.h"

#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/file/File.h"
#include "platform/automation/ObjIdl.h"
#include "platform/mail/MimeBodyEdit.h"
#include "platform/mail/MimeCompose.h"
#include "platform/mail/MimeLoaded.h"
#include "platform/mail/SmtpSend.h"

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>

namespace CDO {
namespace {

// Copies a BSTR by its stored length, so embedded NUL characters survive. A null BSTR becomes an
// empty string, which is why the setters below need no null check.
std::wstring Text(BSTR b) {
    return b ? std::wstring(b, SysStringLen(b)) : std::wstring();
}

// Hands text to a caller as a new BSTR that the caller frees. Empty text still gives a non-null,
// zero-length BSTR, so a null result can only mean that the allocation failed.
HRESULT Out(const std::wstring& text, BSTR* out) {
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(text.data(), UINT(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

bool HasLineBreak(const std::wstring& text) {
    return text.find_first_of(L"\r\n") != std::wstring::npos;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

// The media type a file gets from its extension.
std::wstring MediaTypeOf(const std::wstring& fileName) {
    static const struct {
        const wchar_t* extension;
        const wchar_t* type;
    } table[] = {
        {L".txt", L"text/plain"},      {L".log", L"text/plain"},     {L".htm", L"text/html"},
        {L".html", L"text/html"},      {L".xml", L"text/xml"},       {L".csv", L"text/csv"},
        {L".mht", L"message/rfc822"},  {L".eml", L"message/rfc822"}, {L".gif", L"image/gif"},
        {L".jpg", L"image/jpeg"},      {L".png", L"image/png"},      {L".pdf", L"application/pdf"},
        {L".zip", L"application/zip"},
    };
    // Only the last dot counts and the match ignores case: "Report.v2.PDF" gives ".PDF", lowered
    // to ".pdf", hence application/pdf. A name without a dot, or with an extension not in the
    // table, falls through to application/octet-stream. New table rows must be written in lower
    // case with the dot.
    size_t dot = fileName.rfind(L'.');
    if (dot != std::wstring::npos) {
        std::wstring ext = Lower(fileName.substr(dot));
        for (const auto& row : table)
            if (ext == row.extension)
                return row.type;
    }
    return L"application/octet-stream";
}

// ---- field collection

struct FieldSpec {
    const wchar_t* name;
    VARTYPE defaultType; // VT_EMPTY: no default
    LONG defaultNumber;
};
// The order of the rows is the position a caller can pass to get_Item, so inserting a row shifts
// the later ones. Names must be lower case, because get_Item lowers the requested name before
// comparing. Only the port, authentication and timeout rows start with a value.
const FieldSpec kFieldSpecs[] = {
    {L"sendusing", VT_EMPTY, 0},           {L"smtpserver", VT_EMPTY, 0},
    {L"smtpserverport", VT_I4, 25},        {L"smtpauthenticate", VT_I4, cdoAnonymous},
    {L"sendusername", VT_EMPTY, 0},        {L"sendpassword", VT_EMPTY, 0},
    {L"smtpconnectiontimeout", VT_I4, 30},
};

class CFields;

// A light handle on one entry of a CFields: it stores no value itself, only the owner and the
// entry's index. Two handles for the same index therefore see each other's writes.
class CField : public CComObjectRootEx<CComMultiThreadModel>, public Field {
public:
    BEGIN_COM_MAP(CField)
    COM_INTERFACE_ENTRY(Field)
    END_COM_MAP()

    void Bind(CFields* owner, size_t index);
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* pbstr) override;
    HRESULT STDMETHODCALLTYPE get_Value(VARIANT* pvar) override;
    HRESULT STDMETHODCALLTYPE put_Value(VARIANT value) override;

private:
    CFields* m_owner = nullptr;
    size_t m_index = 0;
};

// Holds two values for each setting, the committed one and one written but not yet confirmed.
// Handles read and write through ValueAt and Write, while CMessage::Send reads through Committed.
// With the default port 25, writing 587 makes get_Value answer 587 at once, but Send still uses 25
// until Update; CancelUpdate brings get_Value back to 25.
class CFields : public CComObjectRootEx<CComMultiThreadModel>, public Fields {
public:
    BEGIN_COM_MAP(CFields)
    COM_INTERFACE_ENTRY(Fields)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        for (const FieldSpec& spec : kFieldSpecs) {
            Entry e;
            e.name = spec.name;
            if (spec.defaultType == VT_I4)
                e.value = CComVariant(LONG(spec.defaultNumber));
            m_entries.push_back(e);
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        if (!count)
            return E_POINTER;
        *count = LONG(m_entries.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** ppField) override {
        if (!ppField)
            return E_POINTER;
        *ppField = nullptr;
        // One past the last entry stands for "not found"; both branches leave it so when nothing
        // matches, and a position that is too large fails the same test below.
        size_t at = m_entries.size();
        if (index.vt == VT_BSTR) {
            std::wstring name = Text(index.bstrVal);
            // Cuts a namespace prefix at the last slash, so "a/b/SMTPServer" is looked up as
            // "smtpserver". A string is always taken as a name: the text "2" does not select
            // position 2.
            size_t slash = name.rfind(L'/');
            if (slash != std::wstring::npos)
                name = name.substr(slash + 1);
            name = Lower(name);
            for (size_t i = 0; i < m_entries.size(); ++i)
                if (m_entries[i].name == name)
                    at = i;
        } else {
            CComVariant number;
            // Any variant that converts to a 32-bit integer works as a position. Negative numbers
            // are refused here, before the cast to size_t would turn them into huge ones.
            if (SUCCEEDED(VariantChangeType(&number, &index, 0, VT_I4)) && number.lVal >= 0)
                at = size_t(number.lVal);
        }
        if (at >= m_entries.size())
            return ADO_E_ITEM_NOT_FOUND;
        CComObject<CField>* field = nullptr;
        HRESULT hr = CComObject<CField>::CreateInstance(&field);
        if (FAILED(hr))
            return hr;
        // CreateInstance returns an object with a reference count of zero. The handle is bound to
        // this collection first, then gets the one reference that belongs to the caller.
        field->Bind(this, at);
        field->AddRef();
        *ppField = field;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Update() override {
        Lock();
        for (Entry& e : m_entries) {
            // Only entries written since the last Update are touched, so committing one field
            // leaves the others at their committed values.
            if (e.dirty) {
                e.value = e.pending;
                e.pending.Clear();
                e.dirty = false;
            }
        }
        Unlock();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CancelUpdate() override {
        Lock();
        for (Entry& e : m_entries) {
            e.pending.Clear();
            e.dirty = false;
        }
        Unlock();
        return S_OK;
    }

    // Needs no lock, since the names and the number of entries do not change after FinalConstruct.
    // The index comes from a handle that get_Item has already range-checked.
    const std::wstring& NameAt(size_t i) const { return m_entries[i].name; }
    HRESULT ValueAt(size_t i, VARIANT* out) {
        Lock();
        const Entry& e = m_entries[i];
        // A pending value hides the committed one, so a caller reads back what it just wrote even
        // before Update.
        HRESULT hr = VariantCopy(out, e.dirty ? &e.pending : &e.value);
        Unlock();
        return hr;
    }
    HRESULT Write(size_t i, const VARIANT& value) {
        Lock();
        Entry& e = m_entries[i];
        HRESULT hr = e.pending.Copy(&value);
        // The entry is marked only after the copy succeeded, so a failed copy is not what makes
        // Update commit a value.
        if (SUCCEEDED(hr))
            e.dirty = true;
        Unlock();
        return hr;
    }
    // The committed value of a field, converted; false when it is empty or does not
    // convert.
    bool Committed(const wchar_t* name, VARTYPE type, CComVariant& out) {
        Lock();
        bool ok = false;
        for (const Entry& e : m_entries) {
            // Pending values are ignored here. The conversion lets a caller store a port as the
            // text "587" and have it read as VT_I4 587, while text that is no number gives false,
            // just as an empty or null field does.
            if (e.name == name && e.value.vt != VT_EMPTY && e.value.vt != VT_NULL)
                ok = SUCCEEDED(VariantChangeType(&out, &e.value, 0, type)) && out.vt == type;
        }
        Unlock();
        return ok;
    }

private:
    struct Entry {
        std::wstring name;
        CComVariant value;
        CComVariant pending;
        bool dirty = false;
    };
    // Filled once in FinalConstruct and never resized, which keeps the indexes held by CField
    // handles valid for the life of the collection.
    std::vector<Entry> m_entries;
};

void CField::Bind(CFields* owner, size_t index) {
    m_owner = owner;
    // The handle holds a reference on the collection, so m_owner stays valid even if the caller
    // releases the collection first. The collection keeps no pointer back, so no reference cycle
    // arises. FinalRelease gives the reference back.
    m_owner->GetUnknown()->AddRef();
    m_index = index;
}
void CField::FinalRelease() {
    if (m_owner)
        m_owner->GetUnknown()->Release();
}
HRESULT CField::get_Name(BSTR* pbstr) {
    return Out(m_owner->NameAt(m_index), pbstr);
}
HRESULT CField::get_Value(VARIANT* pvar) {
    if (!pvar)
        return E_POINTER;
    // VariantCopy clears its destination before writing. The caller's variant may be
    // uninitialised, so it is made empty first; otherwise stray bits could be freed as a string or
    // an object.
    VariantInit(pvar);
    return m_owner->ValueAt(m_index, pvar);
}
HRESULT CField::put_Value(VARIANT value) {
    return m_owner->Write(m_index, value);
}

class CConfiguration : public CComObjectRootEx<CComMultiThreadModel>, public IConfiguration {
public:
    BEGIN_COM_MAP(CConfiguration)
    COM_INTERFACE_ENTRY(IConfiguration)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // The collection is made together with the configuration and never replaced, so get_Fields
        // can hand it out without a lock or a null check.
        CComObject<CFields>* fields = nullptr;
        HRESULT hr = CComObject<CFields>::CreateInstance(&fields);
        if (FAILED(hr))
            return hr;
        m_fields = fields;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Fields(Fields** ppFields) override {
        if (!ppFields)
            return E_POINTER;
        *ppFields = m_fields;
        (*ppFields)->AddRef();
        return S_OK;
    }
    CFields* Impl() { return static_cast<CFields*>(static_cast<Fields*>(m_fields.p)); }

private:
    CComPtr<Fields> m_fields;
};

// ---- body parts

class CBodyPart : public CComObjectRootEx<CComMultiThreadModel>, public IBodyPart {
public:
    BEGIN_COM_MAP(CBodyPart)
    COM_INTERFACE_ENTRY(IBodyPart)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE get_Charset(BSTR* pbstr) override { return Out(Get(m_part.charset), pbstr); }
    HRESULT STDMETHODCALLTYPE put_Charset(BSTR charset) override {
        std::wstring text = Text(charset);
        // Refuses an empty name and the characters that would break or extend a header parameter:
        // line breaks, space, semicolon and quote. A refused value leaves the old charset in
        // place.
        if (text.empty() || HasLineBreak(text) || text.find_first_of(L" ;\"") != std::wstring::npos)
            return E_INVALIDARG;
        return Set(m_part.charset, text);
    }
    HRESULT STDMETHODCALLTYPE get_ContentMediaType(BSTR* pbstr) override {
        return Out(Get(m_part.mediaType), pbstr);
    }
    HRESULT STDMETHODCALLTYPE put_ContentMediaType(BSTR mediaType) override {
        std::wstring text = Text(mediaType);
        size_t slash = text.find(L'/');
        // Asks for text on both sides of the first slash, so "text/" and "/html" fail. Parameters
        // are refused as well: "text/html; charset=x" fails on the semicolon, since the charset
        // has its own property.
        if (slash == std::wstring::npos || slash == 0 || slash + 1 == text.size() || HasLineBreak(text) ||
            text.find_first_of(L" ;\"") != std::wstring::npos)
            return E_INVALIDARG;
        return Set(m_part.mediaType, text);
    }
    HRESULT STDMETHODCALLTYPE get_FileName(BSTR* pbstr) override { return Out(Get(m_part.fileName), pbstr); }

    // Copies the whole part under its lock, so a message can be composed from a consistent state
    // while other threads still change the part.
    MimePart Snapshot() {
        Lock();
        MimePart copy = m_part;
        Unlock();
        return copy;
    }
    // Gives direct access without the lock. The callers here use it only while a part is being set
    // up, before any other code can hold it; later changes go through Set.
    MimePart& Part() { return m_part; }

private:
    std::wstring Get(const std::wstring& field) {
        Lock();
        std::wstring copy = field;
        Unlock();
        return copy;
    }
    HRESULT Set(std::wstring& field, const std::wstring& text) {
        Lock();
        field = text;
        Unlock();
        return S_OK;
    }
    MimePart m_part;
};

// Creates an object and lets the smart pointer take its first reference. On failure, out is left
// as it was.
template <class T> HRESULT Make(CComPtr<T>& out) {
    CComObject<T>* p = nullptr;
    HRESULT hr = CComObject<T>::CreateInstance(&p);
    if (SUCCEEDED(hr))
        out = p;
    return hr;
}

// The bytes of an attachment file; the path may be a file:// URL.
HRESULT ReadAttachment(const std::wstring& url, std::string& bytes) {
    std::wstring path = url;
    if (path.compare(0, 7, L"file://") == 0)
        path = path.substr(7);
    if (path.empty())
        return E_INVALIDARG;
    std::ifstream in(platform::ToLinuxPath(path), std::ios::binary);
    // A refused access is reported as such; every other reason for a failed open comes back as
    // file not found.
    if (!in)
        return HRESULT_FROM_WIN32(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    return S_OK;
}

std::wstring BaseName(const std::wstring& path) {
    // Accepts both kinds of separator, so "C:\mail\a.pdf" and "/mail/a.pdf" both give "a.pdf". A
    // path that ends in a separator gives an empty name, which AddAttachment refuses.
    size_t cut = path.find_last_of(L"/\\");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

} // namespace

// ---- the message

class CMessage : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CMessage, &CLSID_Message>,
                 public IMessage,
                 public IDataSource {
public:
    DECLARE_REGISTRY_CLASS(L"Message", L"CDO.Message.1", L"CDO.Message", L"Both", nullptr, false)
    DECLARE_NOT_AGGREGATABLE(CMessage)
    BEGIN_COM_MAP(CMessage)
    COM_INTERFACE_ENTRY(IMessage)
    COM_INTERFACE_ENTRY(IDataSource)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // The root part and the configuration exist from creation on, so the rest of the class
        // uses them without null checks. A failure here makes the creation of the message fail.
        HRESULT hr = Make(m_root);
        if (SUCCEEDED(hr)) {
            Root()->Part().charset = L"utf-8";
            Root()->Part().mediaType = L"text/plain";
            CComPtr<CConfiguration> config;
            hr = Make(config);
            m_config = config.p;
        }
        return hr;
    }

    HRESULT STDMETHODCALLTYPE get_From(BSTR* pbstr) override { return GetHeader(m_from, "From", pbstr); }
    HRESULT STDMETHODCALLTYPE put_From(BSTR from) override { return SetHeader(m_from, "From", from); }
    HRESULT STDMETHODCALLTYPE get_To(BSTR* pbstr) override { return GetHeader(m_to, "To", pbstr); }
    HRESULT STDMETHODCALLTYPE put_To(BSTR to) override { return SetHeader(m_to, "To", to); }
    HRESULT STDMETHODCALLTYPE get_CC(BSTR* pbstr) override { return GetHeader(m_cc, "Cc", pbstr); }
    HRESULT STDMETHODCALLTYPE put_CC(BSTR cc) override { return SetHeader(m_cc, "Cc", cc); }
    HRESULT STDMETHODCALLTYPE get_Subject(BSTR* pbstr) override {
        return GetHeader(m_subject, "Subject", pbstr);
    }
    HRESULT STDMETHODCALLTYPE put_Subject(BSTR subject) override {
        return SetHeader(m_subject, "Subject", subject);
    }
    HRESULT STDMETHODCALLTYPE get_TextBody(BSTR* pbstr) override { return GetBody(m_text, false, pbstr); }
    HRESULT STDMETHODCALLTYPE put_TextBody(BSTR text) override { return SetBody(m_text, text); }
    HRESULT STDMETHODCALLTYPE get_HTMLBody(BSTR* pbstr) override { return GetBody(m_html, true, pbstr); }
    HRESULT STDMETHODCALLTYPE put_HTMLBody(BSTR html) override { return SetBody(m_html, html); }
    HRESULT STDMETHODCALLTYPE get_DataSource(IDataSource** ppSource) override {
        // The data source is this same object seen through another interface, so the reference
        // given out keeps the whole message alive.
        if (!ppSource)
            return E_POINTER;
        *ppSource = static_cast<IDataSource*>(this);
        (*ppSource)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenObject(IUnknown* source, BSTR interfaceName) override;
    HRESULT STDMETHODCALLTYPE Save() override;
    HRESULT STDMETHODCALLTYPE get_BodyPart(IBodyPart** ppPart) override {
        if (!ppPart)
            return E_POINTER;
        *ppPart = m_root;
        (*ppPart)->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Configuration(IConfiguration** ppConfig) override {
        if (!ppConfig)
            return E_POINTER;
        Lock();
        *ppConfig = m_config;
        (*ppConfig)->AddRef();
        Unlock();
        return S_OK;
    }
    // The user name and password arguments are ignored. The file is read and the part completely
    // filled before it joins the list, so every failure leaves the message unchanged. The caller
    // may pass a null ppPart when it does not want the part.
    HRESULT STDMETHODCALLTYPE AddAttachment(BSTR url, BSTR, BSTR, IBodyPart** ppPart) override {
        if (ppPart)
            *ppPart = nullptr;
        std::wstring path = Text(url);
        std::string bytes;
        HRESULT hr = ReadAttachment(path, bytes);
        if (FAILED(hr))
            return hr;
        CComPtr<CBodyPart> part;
        hr = Make(part);
        if (FAILED(hr))
            return hr;
        MimePart& p = Part(part);
        p.fileName = BaseName(path);
        if (p.fileName.empty() || HasLineBreak(p.fileName))
            return E_INVALIDARG;
        p.mediaType = MediaTypeOf(p.fileName);
        p.content = std::move(bytes);
        // The lock covers only the list. The part itself needed none until now, because no other
        // thread could reach it.
        Lock();
        m_attachments.push_back(part);
        Unlock();
        if (ppPart) {
            *ppPart = static_cast<IBodyPart*>(part.p);
            (*ppPart)->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Send() override;
    HRESULT STDMETHODCALLTYPE GetMessageText(BSTR* pbstr) override {
        if (!pbstr)
            return E_POINTER;
        *pbstr = nullptr;
        std::string text;
        HRESULT hr = WholeText(text);
        if (FAILED(hr))
            return hr;
        *pbstr = SysAllocStringByteLen(text.data(), UINT(text.size()));
        return *pbstr ? S_OK : E_OUTOFMEMORY;
    }

private:
    static MimePart& Part(CComPtr<CBodyPart>& p) { return static_cast<CBodyPart*>(p.p)->Part(); }
    CBodyPart* Root() { return static_cast<CBodyPart*>(m_root.p); }

    std::wstring Get(const std::wstring& field) {
        Lock();
        std::wstring copy = field;
        Unlock();
        return copy;
    }
    // An opened message has its header read from its own bytes by name; a new one answers from the
    // stored field. The copy is made under the lock and the BSTR allocated after it.
    HRESULT GetHeader(const std::wstring& field, const char* name, BSTR* out) {
        Lock();
        std::wstring copy = m_loaded ? LoadedHeader(m_source, name) : field;
        Unlock();
        return Out(copy, out);
    }
    HRESULT SetHeader(std::wstring& field, const char* name, BSTR value) {
        std::wstring text = Text(value);
        // Checked before the two cases split, so neither a new nor an opened message can take a
        // value that would start another header line.
        if (HasLineBreak(text))
            return E_INVALIDARG;
        Lock();
        HRESULT hr = S_OK;
        if (m_loaded)
            hr = SetLoadedHeader(m_source, name, text);
        else
            field = text;
        Unlock();
        return hr;
    }
    HRESULT GetBody(const std::wstring& body, bool html, BSTR* out) {
        Lock();
        std::wstring copy = body;
        if (m_loaded) {
            const std::optional<std::wstring>& pending = html ? m_pendingHtml : m_pendingText;
            // A body set since the last write wins over the one parsed from the bytes, so a caller
            // reads back its own change before Save.
            copy = pending ? *pending : html ? Bodies().html : Bodies().text;
        }
        Unlock();
        return Out(copy, out);
    }
    HRESULT SetBody(std::wstring& body, BSTR value) {
        Lock();
        HRESULT hr = S_OK;
        if (m_loaded) {
            // The address tells which body is meant, so callers must pass m_text or m_html itself
            // and not a copy.
            bool html = &body == &m_html;
            // A body in a signed or encrypted part stays as it is.
            if (html ? Bodies().htmlProtected : Bodies().textProtected)
                hr = S_FALSE;
            else
                (html ? m_pendingHtml : m_pendingText) = Text(value);
        } else {
            body = Text(value);
        }
        Unlock();
        return hr;
    }
    // The bodies of the opened message, read once (the same parts a body edit writes).
    const MimeBodies& Bodies() {
        // Parses on first use and keeps the result. Callers hold the lock, and the reference is
        // good only while they do. Code that replaces the message's bytes must clear m_bodiesRead,
        // as OpenObject and ApplyBodies do.
        if (!m_bodiesRead) {
            ReadMimeBodies(m_source, m_bodies);
            m_bodiesRead = true;
        }
        return m_bodies;
    }
    // Writes the bodies set since the last write into the opened message's bytes, both
    // in one rewrite; called with the lock held.
    HRESULT ApplyBodies() {
        if (!m_pendingText && !m_pendingHtml)
            return S_OK;
        std::string edited;
        // A null pointer means that this body was not set, which differs from a body set to empty
        // text. The result goes to a separate string, so on failure the bytes and the pending
        // bodies both remain and a later call can try again.
        HRESULT hr = EditMimeBodies(m_source, m_pendingText ? &*m_pendingText : nullptr,
                                    m_pendingHtml ? &*m_pendingHtml : nullptr, edited);
        if (FAILED(hr))
            return hr;
        m_source = std::move(edited);
        m_pendingText.reset();
        m_pendingHtml.reset();
        m_bodiesRead = false;
        return S_OK;
    }
    // The whole message: the opened one as it stands, or a new one composed.
    HRESULT WholeText(std::string& text) {
        Lock();
        // The mode is read once under the lock, so the choice between the opened bytes and
        // composing stays the same after the unlock.
        bool loaded = m_loaded;
        HRESULT hr = loaded ? ApplyBodies() : S_OK;
        if (loaded && SUCCEEDED(hr))
            text = m_source;
        Unlock();
        return loaded ? hr : Compose(text);
    }
    HRESULT Compose(std::string& text) {
        MimeMessage m;
        Lock();
        m.from = m_from;
        m.to = m_to;
        m.cc = m_cc;
        m.subject = m_subject;
        m.text = m_text;
        m.html = m_html;
        // Snapshot takes the part's own lock while the message lock is held. Code that needs both
        // must take them in this order, message first, or two threads could block each other.
        m.root = Root()->Snapshot();
        for (CComPtr<CBodyPart>& a : m_attachments)
            m.attachments.push_back(static_cast<CBodyPart*>(a.p)->Snapshot());
        Unlock();
        // Works on copies only, so encoding large attachments does not hold up other users of the
        // message.
        return ComposeMime(m, text);
    }

    // The values of a new message. Once m_loaded is set, the property getters and setters work on
    // m_source and the pending bodies instead and leave these untouched.
    std::wstring m_from, m_to, m_cc, m_subject, m_text, m_html;
    // A message opened from a data source: its bytes, edits applied, and the stream
    // that Save writes back to.
    bool m_loaded = false;
    // Its bodies as read, and the bodies set since, written on Save.
    bool m_bodiesRead = false;
    MimeBodies m_bodies;
    // An empty optional means "not set since the last write"; an optional holding an empty string
    // is a real change to an empty body.
    std::optional<std::wstring> m_pendingText, m_pendingHtml;
    std::string m_source;
    CComPtr<IStream> m_sourceStream;
    CComPtr<CBodyPart> m_root;
    std::vector<CComPtr<CBodyPart>> m_attachments;
    CComPtr<IConfiguration> m_config;
};

HRESULT CMessage::Send() {
    SmtpRequest request;
    {
        Lock();
        CComPtr<IConfiguration> config = m_config;
        Unlock();
        CFields* fields = nullptr;
        {
            CComPtr<Fields> f;
            if (FAILED(config->get_Fields(&f)))
                return E_UNEXPECTED;
            // The cast holds because the configuration is always one built in FinalConstruct, with
            // no setter to replace it. The raw pointer outlives f because config keeps the
            // collection alive to the end of this block.
            fields = static_cast<CFields*>(f.p);
        }
        CComVariant v;
        // This field has no default, so a caller must write 2 and call Update before the first
        // Send, or the call ends here.
        if (!fields->Committed(L"sendusing", VT_I4, v) || v.lVal != cdoSendUsingPort)
            return CDO_E_INVALID_SEND_OPTION;
        if (!fields->Committed(L"smtpserver", VT_BSTR, v) || SysStringLen(v.bstrVal) == 0)
            return CDO_E_SERVER_MISSING;
        request.server = platform::ToUtf8(Text(v.bstrVal));
        // The port starts at 25, so this fails only when a caller committed something that is not
        // a number from 1 to 65535.
        if (!fields->Committed(L"smtpserverport", VT_I4, v) || v.lVal <= 0 || v.lVal > 65535)
            return E_INVALIDARG;
        request.port = int(v.lVal);
        LONG auth = cdoAnonymous;
        if (fields->Committed(L"smtpauthenticate", VT_I4, v))
            auth = v.lVal;
        if (auth != cdoAnonymous && auth != cdoBasic && auth != cdoNTLM)
            return E_INVALIDARG;
        request.authentication = int(auth);
        if (fields->Committed(L"sendusername", VT_BSTR, v))
            request.user = platform::ToUtf8(Text(v.bstrVal));
        if (fields->Committed(L"sendpassword", VT_BSTR, v))
            request.password = platform::ToUtf8(Text(v.bstrVal));
        // A timeout that is zero, negative or not a number is no error; the request then keeps the
        // value it was constructed with.
        if (fields->Committed(L"smtpconnectiontimeout", VT_I4, v) && v.lVal > 0)
            request.timeoutSeconds = int(v.lVal);
    }
    Lock();
    std::wstring from = m_from, to = m_to, cc = m_cc;
    Unlock();
    request.sender = EnvelopeAddress(from);
    if (request.sender.empty())
        return CDO_E_FROM_MISSING;
    // Goes through To first and then Cc, adding one entry for each address. An address found in
    // both lists is added twice, as nothing here removes duplicates.
    for (const std::wstring* list : {&to, &cc})
        for (const std::wstring& address : SplitAddressList(*list))
            request.recipients.push_back(EnvelopeAddress(address));
    if (request.recipients.empty())
        return CDO_E_NO_RECIPIENTS;
    // The text is built only after the settings and addresses have passed, so a configuration
    // mistake is reported without the cost of encoding attachments.
    HRESULT hr = WholeText(request.content);
    if (FAILED(hr))
        return hr;
    hr = SmtpSend(request);
    // The password is not kept longer than the call.
    std::fill(request.password.begin(), request.password.end(), '\0');
    return hr;
}

namespace {
constexpr size_t kMaxOpenedMessage = 256u * 1024 * 1024;
} // namespace

HRESULT CMessage::OpenObject(IUnknown* source, BSTR interfaceName) {
    if (!source)
        return E_POINTER;
    // The name must match exactly, including case: "istream" is refused.
    if (Text(interfaceName) != L"IStream")
        return E_INVALIDARG;
    CComPtr<IStream> stream;
    HRESULT hr = source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream.p));
    if (FAILED(hr))
        return hr;
    LARGE_INTEGER start = {};
    // The stream may be positioned anywhere when it arrives, so it is rewound to read the message
    // from its first byte.
    hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ULONG n = 0;
        hr = stream->Read(chunk, sizeof chunk, &n);
        if (FAILED(hr))
            return hr;
        // A short read does not end the loop, only one that gives no bytes. If each read fills the
        // buffer, 150000 bytes arrive as 65536, 65536 and 18928, and a fourth read gives 0.
        if (n == 0)
            break;
        // Tested before appending, so the buffer never grows past the limit; a message of exactly
        // 256 MiB is still accepted.
        if (bytes.size() + n > kMaxOpenedMessage)
            return E_OUTOFMEMORY;
        bytes.append(chunk, n);
    }
    // Members change only after the whole stream was read, so a failed open leaves an earlier
    // message intact. Cached and pending bodies belong to the old bytes and are dropped together
    // with them.
    Lock();
    m_source = std::move(bytes);
    m_sourceStream = stream;
    m_loaded = true;
    m_bodiesRead = false;
    m_pendingText.reset();
    m_pendingHtml.reset();
    Unlock();
    return S_OK;
}

HRESULT CMessage::Save() {
    Lock();
    CComPtr<IStream> stream = m_sourceStream;
    // Pending bodies are merged and the bytes copied under one lock, so the slow stream calls
    // below run without it. The merged edits stay in m_source, so a Save that fails while writing
    // can be repeated without setting the bodies again.
    HRESULT applied = stream ? ApplyBodies() : S_OK;
    std::string bytes = m_source;
    Unlock();
    if (!stream)
        return E_UNEXPECTED;
    if (FAILED(applied))
        return applied;
    // Write takes a 32-bit count; this bound keeps the cast of the remaining length from cutting
    // it off.
    if (bytes.size() > 0xFFFFFFFFu)
        return E_OUTOFMEMORY;
    LARGE_INTEGER start = {};
    HRESULT hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
    size_t done = 0;
    while (SUCCEEDED(hr) && done < bytes.size()) {
        ULONG n = 0;
        hr = stream->Write(bytes.data() + done, ULONG(bytes.size() - done), &n);
        // A write that succeeds without taking any bytes would repeat for ever, so it is turned
        // into a medium-full error. A partial write simply continues from where it stopped.
        if (SUCCEEDED(hr) && n == 0)
            hr = STG_E_MEDIUMFULL;
        done += n;
    }
    if (SUCCEEDED(hr)) {
        ULARGE_INTEGER size;
        // Cuts off the tail of a longer old text: if 800 bytes replace 1000, the last 200 go. It
        // runs only after every byte was written, and a failure up to here also skips the Commit.
        size.QuadPart = bytes.size();
        hr = stream->SetSize(size);
    }
    if (SUCCEEDED(hr))
        hr = stream->Commit(STGC_DEFAULT);
    return hr;
}

HRESULT CreateMessage(IMessage** message) {
    if (!message)
        return E_POINTER;
    *message = nullptr;
    CComObject<CMessage>* p = nullptr;
    HRESULT hr = CComObject<CMessage>::CreateInstance(&p);
    if (FAILED(hr))
        return hr;
    // The new object starts with no references; this one belongs to the caller, who must release
    // it.
    p->AddRef();
    *message = p;
    return S_OK;
}

// Enters the class in ATL's object map, through which the class factory finds it when a client
// asks for CLSID_Message.
OBJECT_ENTRY_AUTO(CLSID_Message, CMessage)

} // namespace CDO
