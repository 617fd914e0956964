/*
 * Sends one composed message over SMTP with a libcurl handle that lives for a single call.
 * SmtpSend builds the URL, envelope and options, and curl_easy_perform then pulls the content
 * through ReadContent, which moves the offset in Reader along the request's bytes. MapResult turns
 * curl's code, and for envelope refusals its error text, into an HRESULT. IsLoopbackServer decides
 * whether a readable password may travel without TLS.
 */
#include "platform/mail/SmtpSend.h"

#include "platform/mail/Cdo.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>

namespace CDO {
namespace {

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reader {
    const std::string* data;
    size_t offset = 0;
};

// Returning 0 marks the end of the upload, which happens once offset reaches the size. With 100
// bytes of content and a 64-byte buffer, the calls return 64, 36 and then 0.
size_t ReadContent(char* buffer, size_t size, size_t count, void* user) {
    auto* r = static_cast<Reader*>(user);
    size_t n = std::min(size * count, r->data->size() - r->offset);
    std::memcpy(buffer, r->data->data() + r->offset, n);
    r->offset += n;
    return n;
}

HRESULT MapResult(CURLcode code, const char* message) {
    switch (code) {
    case CURLE_OK:
        return S_OK;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return CDO_E_FAILED_TO_CONNECT;
    case CURLE_LOGIN_DENIED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_AUTH_ERROR:
        return CDO_E_LOGON_FAILURE;
    default:
        break;
    }
    // The step that failed is only in the message text ("MAIL failed: 530").
    if (std::strncmp(message, "MAIL failed", 11) == 0)
        return CDO_E_SENDER_REJECTED;
    if (std::strncmp(message, "RCPT failed", 11) == 0)
        return CDO_E_RECIPIENTS_REJECTED;
    // Other failures end here, for example a time-out, whose text has neither prefix.
    return CDO_E_SMTP_SEND_FAILED;
}

} // namespace

// One address outside loopback makes the answer false. A failed lookup does too, so a name that
// cannot be resolved is treated as remote.
bool IsLoopbackServer(const std::string& server) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(server.c_str(), nullptr, &hints, &list) != 0 || !list)
        return false;
    bool all = true;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            all = all && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            all = all && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        } else {
            all = false;
        }
    }
    freeaddrinfo(list);
    return all;
}

HRESULT SmtpSend(const SmtpRequest& request) {
    InitCurl();
    CURL* curl = curl_easy_init();
    if (!curl)
        return E_OUTOFMEMORY;
    std::string host = request.server;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    std::string url = "smtp://" + host + ":" + std::to_string(request.port);
    std::string from = "<" + request.sender + ">";
    curl_slist* recipients = nullptr;
    for (const std::string& r : request.recipients)
        recipients = curl_slist_append(recipients, ("<" + r + ">").c_str());
    Reader reader{&request.content};
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(request.timeoutSeconds));
    // A server that stops answering ends the send instead of holding the caller.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Aborts when the speed stays below 1 byte per second for timeoutSeconds. The total time has
    // no limit, so a long message that keeps moving can take longer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(request.timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadContent);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.content.size()));
    // TRY uses STARTTLS when the server offers it and otherwise goes on in plain text; ALL, set
    // below, fails the send instead.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    if (request.authentication != cdoAnonymous) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
        if (request.authentication == cdoNTLM) {
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=NTLM");
        } else {
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN;AUTH=PLAIN");
            // LOGIN and PLAIN carry the password readably: off the loopback interface
            // only inside TLS.
            if (!IsLoopbackServer(request.server))
                curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        }
    }
    CURLcode code = curl_easy_perform(curl);
    HRESULT hr = MapResult(code, error);
    // The list has to outlive the transfer, because curl keeps the pointer and does not copy the
    // entries.
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return hr;
}

} // namespace CDO
