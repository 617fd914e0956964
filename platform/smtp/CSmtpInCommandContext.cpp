/*
 * Holds one inbound SMTP command for its sinks, collects what they answer, and formats such an
 * answer as a reply line. The command line is stored once, before the context is handed out, and
 * the query methods read it without the lock. The answer fields are written by sinks through the
 * COM interface and read by the transport through SmtpInCommandAccess, both under one mutex. Each
 * call locks for itself, so several reads in a row are not one snapshot. FormatSmtpReply is
 * independent of the context: the caller passes it the status and text.
 */
#include "platform/smtp/CSmtpInCommandContext.h"

#include "platform/base/WinError.h"
#include "platform/com/Atl.h"

#include <cstring>
#include <mutex>
#include <new>

namespace platform::smtp {
namespace {

constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// Takes the bytes before the first zero, or all size bytes when there is none, so a text without a
// terminator is still bounded by size. Null gives an empty string.
std::string Until0(const CHAR* text, DWORD size) {
    if (!text)
        return std::string();
    const void* zero = std::memchr(text, '\0', size);
    return std::string(text, zero ? static_cast<const CHAR*>(zero) - text : size);
}

// The size is in and out: the buffer's capacity on entry, the needed bytes with the terminating
// zero on return, on success as well. A null buffer reports the size and fails with kTooSmall, so
// a caller can ask for the size first.
HRESULT CopyOut(const std::string& value, CHAR* out, DWORD* size) {
    if (!size)
        return E_POINTER;
    DWORD need = DWORD(value.size() + 1);
    if (!out || *size < need) {
        *size = need;
        return kTooSmall;
    }
    std::memcpy(out, value.c_str(), need);
    *size = need;
    return S_OK;
}

class CSmtpInCommandContext : public CComObjectRootEx<CComMultiThreadModel>,
                              public ISmtpInCommandContext,
                              public SmtpInCommandAccess {
public:
    BEGIN_COM_MAP(CSmtpInCommandContext)
    COM_INTERFACE_ENTRY(ISmtpInCommandContext)
    END_COM_MAP()

    void Init(const std::string& command) { m_command = command; }

    HRESULT STDMETHODCALLTYPE QueryCommand(CHAR* pszCommand, DWORD* pdwCommandSize) override {
        return CopyOut(m_command, pszCommand, pdwCommandSize);
    }
    HRESULT STDMETHODCALLTYPE QueryCommandKeyword(CHAR* pszKeyword, DWORD* pdwKeywordSize) override {
        // The keyword ends at the first blank or colon: "MAIL FROM:<s@x>" gives "MAIL". With
        // neither present, find_first_of returns npos and substr keeps the whole command.
        return CopyOut(m_command.substr(0, m_command.find_first_of(" :")), pszKeyword, pdwKeywordSize);
    }
    HRESULT STDMETHODCALLTYPE AppendResponse(CHAR* pszResponse, DWORD dwSize) override {
        if (!pszResponse)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_response += Until0(pszResponse, dwSize);
        // Set even when the text is empty, so the transport can tell an empty answer from none at
        // all.
        m_responseSet = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetResponse(CHAR* pszResponse, DWORD dwSize) override {
        if (!pszResponse)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_response = Until0(pszResponse, dwSize);
        m_responseSet = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryResponseSize(DWORD* pdwSize) override {
        if (!pdwSize)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        *pdwSize = DWORD(m_response.size() + 1);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AppendNativeResponse(CHAR* pszNativeResponse, DWORD dwSize) override {
        if (!pszNativeResponse)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_native += Until0(pszNativeResponse, dwSize);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetNativeResponse(CHAR* pszNativeResponse, DWORD dwSize) override {
        if (!pszNativeResponse)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        m_native = Until0(pszNativeResponse, dwSize);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSmtpStatusCode(DWORD dwSmtpStatus) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_status = dwSmtpStatus;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetProtocolErrorFlag(DWORD dwProtocolErrorFlag) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_protocolError = dwProtocolErrorFlag;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QuerySmtpStatusCode(DWORD* pdwSmtpStatus) override {
        if (!pdwSmtpStatus)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        *pdwSmtpStatus = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCommandStatus(DWORD dwCommandStatus) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_commandStatus = dwCommandStatus;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryCommandStatus(DWORD* pdwCommandStatus) override {
        if (!pdwCommandStatus)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_mutex);
        *pdwCommandStatus = m_commandStatus;
        return S_OK;
    }

    std::string Response() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_response;
    }
    bool ResponseSet() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_responseSet;
    }
    DWORD SmtpStatusCode() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_status;
    }
    DWORD ProtocolErrorFlag() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_protocolError;
    }
    DWORD CommandStatus() const override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_commandStatus;
    }

private:
    // Mutable because the const accessors lock it too.
    mutable std::mutex m_mutex;
    std::string m_command;
    std::string m_response;
    std::string m_native;
    bool m_responseSet = false;
    DWORD m_status = 0;
    DWORD m_protocolError = 0;
    DWORD m_commandStatus = EXPE_SUCCESS;
};

// Plain ASCII comparison, independent of the locale and valid for negative char values, which
// std::isdigit does not accept.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

HRESULT CreateSmtpInCommandContext(const std::string& command, ISmtpInCommandContext** context) {
    if (!context)
        return E_POINTER;
    *context = nullptr;
    CComObject<CSmtpInCommandContext>* p = nullptr;
    HRESULT hr = CComObject<CSmtpInCommandContext>::CreateInstance(&p);
    if (FAILED(hr))
        return hr;
    try {
        p->Init(command);
    } catch (const std::bad_alloc&) {
        // The object has no reference yet, so it is deleted directly; Release would need a count
        // to drop.
        delete p;
        return E_OUTOFMEMORY;
    }
    p->AddRef();
    *context = p;
    return S_OK;
}

SmtpInCommandAccess* SmtpInCommandOf(IUnknown* context) {
    // A cross-cast from the COM side to the access side of the same object. It adds no reference,
    // so the result is valid only while the caller keeps the context alive.
    return dynamic_cast<SmtpInCommandAccess*>(context);
}

std::string FormatSmtpReply(DWORD status, const std::string& text) {
    std::string body = text;
    DWORD code = status;
    // Three digits count as a code only at the end of the text or before a blank, hyphen or line
    // break, so "5501 x" keeps its digits.
    if (body.size() >= 3 && IsDigit(body[0]) && IsDigit(body[1]) && IsDigit(body[2]) &&
        (body.size() == 3 || body[3] == ' ' || body[3] == '-' || body[3] == '\r' || body[3] == '\n')) {
        if (code == 0)
            code = DWORD((body[0] - '0') * 100 + (body[1] - '0') * 10 + (body[2] - '0'));
        // Removes the code and its separator. For "550\r\n" a line feed remains, which the steps
        // below turn into a blank and trim.
        body.erase(0, body.size() > 3 ? 4 : 3);
    }
    // Checked after the text's own code was taken, so "700 x" with status 0 also becomes "451 x".
    if (code < 200 || code > 599)
        code = 451;
    // The unsigned cast keeps bytes from 0x80 up, which would compare as negative where char is
    // signed.
    for (char& c : body)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    while (!body.empty() && body.back() == ' ')
        body.pop_back();
    std::string line = std::to_string(code);
    if (!body.empty())
        line += ' ' + body;
    // 510 bytes plus the CR LF make 512, the SMTP limit for a reply line.
    if (line.size() > 510)
        line.resize(510);
    return line;
}

} // namespace platform::smtp
