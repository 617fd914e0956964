// The directory layer over libldap. One connection per opened object (the catalog
// container and its search share theirs); each connection serialises its calls.
#include "platform/directory/ADs.h"

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <vector>

// Has to stand before the ldap.h include, which reads it to decide whether the old deprecated
// prototypes are declared; code below can then use the _ext and _s calls only.
#define LDAP_DEPRECATED 0
#include <ldap.h>

#ifndef ERROR_NO_SUCH_DOMAIN
#define ERROR_NO_SUCH_DOMAIN 1355L
#endif

namespace {

using platform::FromUtf8;
using platform::ToUtf8;

// ---- settings

std::wstring ReadSetting(const std::wstring& key, const wchar_t* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return std::wstring();
    DWORD type = 0, size = 0;
    std::wstring value;
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size) {
        // The first query gave the size in bytes. The buffer gets one zeroed element more than
        // that, so a value stored without its terminator still ends before assign looks for the
        // NUL.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, 0);
        if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) ==
            ERROR_SUCCESS)
            value.assign(buffer.data());
    }
    RegCloseKey(k);
    return value;
}

std::wstring Setting(const wchar_t* name) {
    return ReadSetting(platform::directory::SettingsKey, name);
}

std::string ServerUri(const std::wstring& host, bool catalog) {
    std::wstring key = std::wstring(platform::directory::SettingsKey) + L"\\Servers\\" + host;
    std::wstring uri = ReadSetting(key, catalog ? L"GlobalCatalogUri" : L"Uri");
    if (uri.empty() && catalog)
        uri = ReadSetting(key, L"Uri");
    if (!uri.empty())
        return ToUtf8(uri);
    return "ldap://" + ToUtf8(host) + (catalog ? ":3268" : ":389");
}

// ---- errors

HRESULT FromLdap(int rc) {
    switch (rc) {
    case LDAP_SUCCESS:
        return S_OK;
    case LDAP_SIZELIMIT_EXCEEDED:
    case LDAP_ADMINLIMIT_EXCEEDED:
        return HRESULT_DS_SIZELIMIT_EXCEEDED;
    case LDAP_NO_SUCH_OBJECT:
        return HRESULT_DS_NO_SUCH_OBJECT;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE:
    case LDAP_TIMEOUT:
        return HRESULT_DS_SERVER_DOWN;
    case LDAP_FILTER_ERROR:
        return HRESULT_DS_FILTER_UNKNOWN;
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INAPPROPRIATE_AUTH:
        return HRESULT_LOGON_FAILURE;
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
        return HRESULT_DS_STRONG_AUTH_REQUIRED;
    case LDAP_NO_MEMORY:
        return E_OUTOFMEMORY;
    default:
        return E_FAIL;
    }
}

// Changes A to Z only, independent of the locale. Bytes of multi-byte UTF-8 characters lie outside
// that range and stay intact. Entry::values is keyed by this form, so a lookup must lower its name
// first.
std::string Lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Tells which attributes hold raw octets; all others are treated as UTF-8 text. Expects the name
// already lowered. An attribute added here changes type for callers in both ValueVariant and
// GetColumn.
bool IsBinaryAttribute(const std::string& lowerName) {
    return lowerName == "objectguid" || lowerName == "objectsid" || lowerName == "tokengroups";
}

// A write to a connection the server has closed must fail, not end the process:
// SIGPIPE is held back on this thread while the library works, and one raised
// meanwhile is taken off again.
class NoSigPipe {
public:
    NoSigPipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Taken before blocking, to remember a SIGPIPE that was already waiting because the caller
        // had it blocked. The destructor leaves that one alone, as it belongs to the caller.
        sigpending(&m_pendingBefore);
        pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
    }
    ~NoSigPipe() {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&m_pendingBefore, SIGPIPE)) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{0, 0};
            // Removes the pending signal while it is still blocked; the zero timeout means this
            // does not wait. If the mask were restored first, the signal would be delivered at
            // that moment and could end the process.
            sigtimedwait(&pipe, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

private:
    sigset_t m_old;
    sigset_t m_pendingBefore;
};

// ---- connection

class Connection {
public:
    // Unbinding also frees the handle, so this covers a connection whose Open failed after
    // ldap_initialize as well as one in use. It can write to the socket, hence the signal guard.
    ~Connection() {
        if (m_ld) {
            NoSigPipe guard;
            ldap_unbind_ext_s(m_ld, nullptr, nullptr);
        }
    }

    // Initialises the handle, secures the link where needed and binds, in that order, so the
    // password is not sent before encryption is up. It takes no lock: ADsOpenObject calls it once,
    // before the connection is shared with an object. After a failure the connection is simply
    // dropped.
    HRESULT Open(const std::string& uri, const std::wstring& user, const std::wstring& password) {
        NoSigPipe guard;
        int rc = ldap_initialize(&m_ld, uri.c_str());
        if (rc != LDAP_SUCCESS)
            return E_ADS_BAD_PATHNAME;
        int version = LDAP_VERSION3;
        ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        // With referrals on, the library would itself contact other servers named in an answer.
        // Off, the search stays on the connection that was secured and bound here.
        ldap_set_option(m_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        timeval timeout{10, 0};
        ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
        const bool local = uri.compare(0, 8, "ldapi://") == 0;
        const bool tls = uri.compare(0, 8, "ldaps://") == 0;
        if (!local && !tls) {
            // The password never crosses the network in clear.
            std::wstring ca = Setting(L"CACertFile");
            if (!ca.empty()) {
                std::string file = ToUtf8(ca);
                ldap_set_option(m_ld, LDAP_OPT_X_TLS_CACERTFILE, file.c_str());
                // The value 0 asks for a client context, whatever the variable's name suggests. A
                // new context is needed for this handle to take up the certificate file set just
                // above.
                int yes = 0;
                ldap_set_option(m_ld, LDAP_OPT_X_TLS_NEWCTX, &yes);
            }
            int demand = LDAP_OPT_X_TLS_DEMAND;
            ldap_set_option(m_ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
            rc = ldap_start_tls_s(m_ld, nullptr, nullptr);
            // Connection trouble is reported as a server that is down. Any other StartTLS failure,
            // such as a server that refuses it or a certificate that does not verify, becomes the
            // strong-authentication error. Either way the function returns before the bind.
            if (rc != LDAP_SUCCESS)
                return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR ? HRESULT_DS_SERVER_DOWN
                                                                          : HRESULT_DS_STRONG_AUTH_REQUIRED;
        }
        std::string dn = BindName(user);
        // A server may answer a simple bind that has a name but an empty password with success and
        // without checking anything, so a success from FromLdap would prove nothing about the
        // user.
        if (dn.empty() || password.empty())
            return HRESULT_LOGON_FAILURE; // no anonymous or unauthenticated binds
        std::string secret = ToUtf8(password);
        // The berval points into secret without copying, so secret must stay alive and unchanged
        // until the bind has returned.
        berval cred{static_cast<ber_len_t>(secret.size()), secret.data()};
        rc = ldap_sasl_bind_s(m_ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
        std::fill(secret.begin(), secret.end(), '\0');
        return FromLdap(rc);
    }

    // Tests the socket without sending anything. It waits for the connection's lock, so a search
    // running on another thread delays the answer. Without a handle or an open descriptor the
    // result is false.
    bool Alive() {
        std::lock_guard<std::mutex> lock(m_lock);
        int fd = -1;
        if (!m_ld || ldap_get_option(m_ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0)
            return false;
        // Nothing to read and no error flag is the normal state of an idle connection.
        if (n == 0)
            return true;
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return false;
        char c;
        // The socket is readable, which means either waiting data or an orderly close by the
        // server. Peeking tells them apart: recv returns 0 for a close and 1 for data, and
        // MSG_PEEK leaves the byte in place for the library to read.
        return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    struct Entry {
        std::string dn;
        std::map<std::string, std::vector<std::string>> values; // lower-case names
    };

    // A subtree/base search that pages through every result.
    HRESULT Search(const std::string& base, int scope, const std::string& filter,
                   const std::vector<std::string>& attributes, std::vector<Entry>& out) {
        // Held across all pages, so calls from several threads run one after another on the single
        // handle. The lock is not recursive: nothing called from here may call Search or Alive on
        // the same connection.
        std::lock_guard<std::mutex> lock(m_lock);
        NoSigPipe guard;
        std::vector<char*> attrs;
        for (const auto& a : attributes)
            attrs.push_back(const_cast<char*>(a.c_str()));
        // In LDAP an empty attribute list means all user attributes. RequestedAttributes can
        // return an empty list, for instance when only distinguishedName was asked for, and the
        // special no-attributes name then keeps the answer down to the DNs.
        if (attrs.empty())
            attrs.push_back(const_cast<char*>(LDAP_NO_ATTRS));
        attrs.push_back(nullptr);
        berval* cookie = nullptr;
        HRESULT result = S_OK;
        // Each round asks for up to 200 entries and passes back the cookie of the previous answer;
        // the first round has none. With 450 matches and full pages, the rounds bring 200, 200 and
        // 50 entries, and the third answer carries an empty cookie, which ends the loop.
        for (;;) {
            LDAPControl* page = nullptr;
            // The control is sent as not critical, so a server without paging may ignore it and
            // answer in one go. No response control comes back then, and the loop ends after that
            // round. The cookie is encoded into the control, which is why it can be freed right
            // after.
            int rc = ldap_create_page_control(m_ld, 200, cookie, 0, &page);
            ber_bvfree(cookie);
            cookie = nullptr;
            if (rc != LDAP_SUCCESS)
                return FromLdap(rc);
            LDAPControl* controls[] = {page, nullptr};
            LDAPMessage* res = nullptr;
            rc = ldap_search_ext_s(m_ld, base.c_str(), scope, filter.c_str(), attrs.data(), 0, controls,
                                   nullptr, nullptr, 0, &res);
            ldap_control_free(page);
            // No message at all means the request failed on the client side or the connection
            // broke. When there is a message, the server's own result code is read from it further
            // down and takes the place of rc.
            if (rc != LDAP_SUCCESS && !res) {
                return FromLdap(rc);
            }
            int code = rc;
            LDAPControl** returned = nullptr;
            if (res) {
                for (LDAPMessage* e = ldap_first_entry(m_ld, res); e; e = ldap_next_entry(m_ld, e))
                    out.push_back(ReadEntry(e));
                ldap_parse_result(m_ld, res, &code, nullptr, nullptr, nullptr, &returned, 0);
                ldap_msgfree(res);
            }
            if (code != LDAP_SUCCESS) {
                ldap_controls_free(returned);
                // A cut answer is an error, never a short list.
                result = FromLdap(code);
                out.clear();
                break;
            }
            LDAPControl* response =
                returned ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr) : nullptr;
            berval next{0, nullptr};
            ber_int_t estimate = 0;
            bool more = false;
            if (response &&
                ldap_parse_pageresponse_control(m_ld, response, &estimate, &next) == LDAP_SUCCESS) {
                more = next.bv_len > 0;
                // The cookie is duplicated because next is released two lines below, while the
                // copy is needed in the following round.
                if (more)
                    cookie = ber_bvdup(&next);
                ber_memfree(next.bv_val);
            }
            ldap_controls_free(returned);
            if (!more)
                break;
        }
        ber_bvfree(cookie);
        return result;
    }

private:
    // Copies one entry out of the library's message, so it stays valid after ldap_msgfree. Names
    // are lowered on the way in. Values are copied by length rather than up to a NUL, because SIDs
    // and GUIDs can contain zero bytes.
    Entry ReadEntry(LDAPMessage* e) {
        Entry entry;
        char* dn = ldap_get_dn(m_ld, e);
        if (dn) {
            entry.dn = dn;
            ldap_memfree(dn);
        }
        BerElement* ber = nullptr;
        for (char* a = ldap_first_attribute(m_ld, e, &ber); a; a = ldap_next_attribute(m_ld, e, ber)) {
            berval** vals = ldap_get_values_len(m_ld, e, a);
            auto& list = entry.values[Lower(a)];
            for (int i = 0; vals && vals[i]; ++i)
                list.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        // The second argument is 0 because the element's buffer belongs to the message, which
        // Search frees itself.
        if (ber)
            ber_free(ber, 0);
        return entry;
    }

    // Turns an account name into a bind DN. A name with an equals sign is taken as a DN, and
    // without a usable format the name is passed on as it is. Otherwise special characters get a
    // backslash: with the format cn=%s,dc=x the name a,b becomes cn=a\,b,dc=x. Without that, a
    // comma in the name would start a new DN component. Spaces are escaped only at the two ends.
    static std::string BindName(const std::wstring& user) {
        std::string name = ToUtf8(user);
        if (name.empty() || name.find('=') != std::string::npos)
            return name;
        std::string format = ToUtf8(Setting(L"BindDnFormat"));
        size_t at = format.find("%s");
        if (at == std::string::npos)
            return name;
        std::string escaped;
        for (size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (std::strchr(",+\"\\<>;=#", c) || (c == ' ' && (i == 0 || i + 1 == name.size())))
                escaped += '\\';
            escaped += c;
        }
        return format.substr(0, at) + escaped + format.substr(at + 2);
    }

    LDAP* m_ld = nullptr;
    std::mutex m_lock;
};

// The value of the first RDN of a DN ("cn=Alice\, A,ou=x" -> "Alice, A").
std::string FirstRdnValue(const std::string& dn) {
    LDAPDN parsed = nullptr;
    // Parsing can succeed and still give no RDN, as for an empty DN, so the result is checked as
    // well as the code. The fallback cuts the text between the first equals sign and the first
    // comma, or to the end when there is no comma, and returns a text without an equals sign
    // whole.
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed || !parsed[0]) {
        if (parsed)
            ldap_dnfree(parsed);
        size_t eq = dn.find('='), comma = dn.find(',');
        return eq == std::string::npos
                   ? dn
                   : dn.substr(eq + 1, comma == std::string::npos ? comma : comma - eq - 1);
    }
    // First RDN, first attribute of it: cn=a+uid=b,ou=c gives a. The parser has already undone the
    // escapes.
    LDAPAVA* ava = parsed[0][0];
    std::string value(ava->la_value.bv_val, ava->la_value.bv_len);
    ldap_dnfree(parsed);
    return value;
}

// The DN with its attribute types in upper case ("CN=a,OU=b,DC=c"), as the
// directory's clients expect it.
std::string UpperTypes(const std::string& dn) {
    std::string out = dn;
    bool inType = true;
    for (size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (inType) {
            if (c == '=')
                inType = false;
            else if (c >= 'a' && c <= 'z')
                out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == ',' || c == '+') {
            inType = true;
        }
    }
    return out;
}

// Adds the values the layer builds itself.
void AddBuiltValues(Connection::Entry& entry) {
    entry.values["distinguishedname"] = {UpperTypes(entry.dn)};
    entry.values["name"] = {FirstRdnValue(entry.dn)};
}

// Leaves out the names the layer fills in itself; the rest keep their spelling and order. The
// result may be empty, a case Search handles separately.
std::vector<std::string> RequestedAttributes(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        std::string lower = Lower(n);
        if (lower == "distinguishedname" || lower == "name" || lower == "tokengroups")
            continue;
        out.push_back(n);
    }
    return out;
}

// "(name=" is the RDN attribute here; everything else goes to the server as given.
std::string ServerFilter(const std::string& filter) {
    std::string out;
    for (size_t i = 0; i < filter.size();) {
        if (filter[i] == '(' && i + 6 <= filter.size() && Lower(filter.substr(i + 1, 5)) == "name=") {
            out += "(cn=";
            i += 6;
        } else {
            out += filter[i++];
        }
    }
    // Covers a filter given without its outer parentheses. The loop copied its first five
    // characters unchanged, so name=Al becomes cn=Al.
    if (Lower(filter.substr(0, 5)) == "name=")
        out = "cn=" + out.substr(5);
    return out;
}

BSTR Bstr(const std::string& utf8) {
    std::wstring w = FromUtf8(utf8);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// Builds a byte array VARIANT that the caller must clear. An empty value gives an array with no
// elements rather than an error; memcpy is skipped then.
HRESULT OctetVariant(const std::string& bytes, VARIANT* out) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array)
        return E_OUTOFMEMORY;
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(array);
    out->vt = VT_ARRAY | VT_UI1;
    out->parray = array;
    return S_OK;
}

HRESULT ValueVariant(const std::string& lowerName, const std::string& value, VARIANT* out) {
    VariantInit(out);
    if (IsBinaryAttribute(lowerName))
        return OctetVariant(value, out);
    out->vt = VT_BSTR;
    out->bstrVal = Bstr(value);
    return out->bstrVal ? S_OK : E_OUTOFMEMORY;
}

// A single value comes back as a plain VARIANT and several as an array of VARIANTs. With
// alwaysArray set, one value or none also becomes an array, so those callers need to handle one
// shape only.
HRESULT ValuesVariant(const std::string& lowerName, const std::vector<std::string>& values, bool alwaysArray,
                      VARIANT* out) {
    if (values.size() == 1 && !alwaysArray)
        return ValueVariant(lowerName, values[0], out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    if (!array)
        return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        VARIANT v;
        HRESULT hr = ValueVariant(lowerName, values[i], &v);
        if (SUCCEEDED(hr))
            hr = SafeArrayPutElement(array, &i, &v);
        // The array holds its own copy of the element, so the local one is cleared whether the
        // store worked or not. If any element fails, the whole array is destroyed and out receives
        // nothing.
        VariantClear(&v);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
}

std::string HexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// "<GUID=...>" text to the 16 octets as stored: 32 digits are the octets in order;
// the dashed form is a GUID text, whose first three groups are little-endian.
bool GuidOctets(const std::wstring& text, std::string& octets) {
    std::wstring digits;
    if (text.size() == 36) {
        for (size_t i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (text[i] == L'-'))
                return false;
            if (!dash)
                digits += text[i];
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return false;
    }
    std::string bytes;
    for (size_t i = 0; i < 32; i += 2) {
        int hi = platform::HexDigitValue(digits[i]), lo = platform::HexDigitValue(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    if (text.size() == 36) {
        std::reverse(bytes.begin(), bytes.begin() + 4);
        std::reverse(bytes.begin() + 4, bytes.begin() + 6);
        std::reverse(bytes.begin() + 6, bytes.begin() + 8);
    }
    octets = bytes;
    return true;
}

// Writes each byte as a backslash and two digits, the form a filter needs for binary values; the
// 16 octets of a GUID become 48 characters.
std::string EscapeOctets(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += '\\';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Gives the base for subtree searches. Without the setting it asks the server's root entry, which
// costs a search; namingContexts is requested by name because servers need not return it
// otherwise. A failed search is not reported: the result is then an empty string.
std::string ForestRoot(Connection& connection) {
    std::wstring configured = Setting(L"ForestRoot");
    if (!configured.empty())
        return ToUtf8(configured);
    std::vector<Connection::Entry> root;
    if (SUCCEEDED(connection.Search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"namingContexts"}, root)) &&
        !root.empty()) {
        auto it = root[0].values.find("namingcontexts");
        if (it != root[0].values.end() && !it->second.empty())
            return it->second[0];
    }
    return std::string();
}

// IDispatch for the directory objects: callers use the vtable only.
template <class Base> class NoDispatch : public Base {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count)
            *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
};

// Holds the one reference count behind AddRef and Release. An object starts with a count of 1 that
// belongs to its creator, which has to release it after handing out an interface.
class RefCounted {
public:
    // Drop deletes through a RefCounted pointer, so the destructor must be virtual for the derived
    // object to be destroyed completely. The interfaces cannot do this, as their destructors are
    // protected and not virtual.
    virtual ~RefCounted() = default;
    ULONG Add() { return ++m_refs; }
    ULONG Drop() {
        ULONG n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// ---- one object

class DirectoryObject : public NoDispatch<IADs>, public RefCounted {
public:
    // Works on a snapshot: the entry was read in full before construction, and later reads are
    // answered from it without the server. The connection is kept for LoadTokenGroups, the one
    // step that searches again.
    DirectoryObject(std::shared_ptr<Connection> connection, Connection::Entry entry, std::wstring path)
        : m_connection(std::move(connection)), m_entry(std::move(entry)), m_path(std::move(path)) {
        AddBuiltValues(m_entry);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IADs) {
            *ppv = static_cast<IADs*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* retval) override { return Text("name", retval); }
    HRESULT STDMETHODCALLTYPE get_Class(BSTR* retval) override { return Text("objectclass", retval); }
    HRESULT STDMETHODCALLTYPE get_GUID(BSTR* retval) override {
        if (!retval)
            return E_POINTER;
        auto it = m_entry.values.find("objectguid");
        if (it == m_entry.values.end() || it->second.empty())
            return E_ADS_PROPERTY_NOT_FOUND;
        *retval = Bstr(HexOf(it->second[0]));
        return *retval ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* retval) override {
        if (!retval)
            return E_POINTER;
        *retval = SysAllocString(m_path.c_str());
        return *retval ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_Parent(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Schema(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInfo() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetInfo() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Put(BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutEx(LONG, BSTR, VARIANT) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE Get(BSTR name, VARIANT* out) override { return GetValues(name, out, false); }
    HRESULT STDMETHODCALLTYPE GetEx(BSTR name, VARIANT* out) override { return GetValues(name, out, true); }

    // Takes one name or an array of VARIANTs, in which elements that are not strings are skipped.
    // Only tokenGroups causes any work; other names return S_OK without a new read, since the
    // attributes were loaded when the object was opened.
    HRESULT STDMETHODCALLTYPE GetInfoEx(VARIANT properties, LONG) override {
        std::vector<std::wstring> names;
        if (properties.vt == VT_BSTR) {
            names.emplace_back(properties.bstrVal ? properties.bstrVal : L"");
        } else if (properties.vt == (VT_ARRAY | VT_VARIANT) && properties.parray) {
            // The upper bound starts below the lower one, so if the bounds cannot be read the loop
            // does not run.
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(properties.parray, 1, &lo);
            SafeArrayGetUBound(properties.parray, 1, &hi);
            for (LONG i = lo; i <= hi; ++i) {
                VARIANT v;
                VariantInit(&v);
                if (SUCCEEDED(SafeArrayGetElement(properties.parray, &i, &v)) && v.vt == VT_BSTR && v.bstrVal)
                    names.emplace_back(v.bstrVal);
                VariantClear(&v);
            }
        } else {
            return E_INVALIDARG;
        }
        for (const auto& n : names)
            if (Lower(ToUtf8(n)) == "tokengroups") {
                HRESULT hr = LoadTokenGroups();
                if (FAILED(hr))
                    return hr;
            }
        return S_OK;
    }

private:
    HRESULT Text(const char* lowerName, BSTR* retval) {
        if (!retval)
            return E_POINTER;
        auto it = m_entry.values.find(lowerName);
        if (it == m_entry.values.end() || it->second.empty())
            return E_ADS_PROPERTY_NOT_FOUND;
        *retval = Bstr(it->second[0]);
        return *retval ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetValues(BSTR name, VARIANT* out, bool alwaysArray) {
        if (!out)
            return E_POINTER;
        std::string lower = Lower(ToUtf8(name ? name : L""));
        auto it = m_entry.values.find(lower);
        // An object in no group has an empty token list, which is still a value.
        if (it == m_entry.values.end() || (it->second.empty() && lower != "tokengroups"))
            return E_ADS_PROPERTY_NOT_FOUND;
        // Frees what the caller's VARIANT held, so it must have been initialised before the call.
        // The error returns above leave it untouched.
        VariantClear(out);
        return ValuesVariant(lower, it->second, alwaysArray || lower == "tokengroups", out);
    }

    // The objectSid of every group reached through memberOf, each group once.
    HRESULT LoadTokenGroups() {
        std::vector<std::string> sids;
        std::set<std::string> seen;
        std::deque<std::string> pending;
        auto push = [&](const Connection::Entry& e) {
            auto it = e.values.find("memberof");
            if (it == e.values.end())
                return;
            for (const auto& dn : it->second)
                if (seen.insert(Lower(dn)).second)
                    pending.push_back(dn);
        };
        std::vector<Connection::Entry> self;
        HRESULT hr = m_connection->Search(m_entry.dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"memberOf"}, self);
        if (FAILED(hr))
            return hr;
        if (!self.empty())
            push(self[0]);
        while (!pending.empty()) {
            std::string dn = pending.front();
            pending.pop_front();
            std::vector<Connection::Entry> group;
            hr = m_connection->Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"memberOf", "objectSid"},
                                      group);
            // A group that memberOf still names but the server cannot find is passed over. Other
            // errors end the walk, so a partial list is not stored.
            if (hr == HRESULT_DS_NO_SUCH_OBJECT)
                continue;
            if (FAILED(hr))
                return hr;
            if (group.empty())
                continue;
            auto sid = group[0].values.find("objectsid");
            if (sid != group[0].values.end() && !sid->second.empty())
                sids.push_back(sid->second[0]);
            push(group[0]);
        }
        // Stored only after the whole walk, even when empty: the key's presence is what lets
        // GetValues tell an object in no group from one whose groups were not loaded.
        m_entry.values["tokengroups"] = sids;
        return S_OK;
    }

    std::shared_ptr<Connection> m_connection;
    Connection::Entry m_entry;
    std::wstring m_path;
};

// ---- the catalog: a container with a search

struct SearchState {
    // The complete result, held in memory from ExecuteSearch until CloseSearchHandle.
    std::vector<Connection::Entry> rows;
    size_t next = 0; // index of the row GetNextRow makes current, plus one
    std::vector<std::unique_ptr<ADSVALUE[]>> values;
};

// Owns the memory a returned column points into. It travels in hReserved and is deleted by
// FreeColumn, so a caller must not change that field. Being a copy, the column stays valid after
// the search handle is closed.
struct ColumnData {
    std::wstring name;
    std::vector<std::wstring> texts;
    std::vector<std::string> bytes;
};

// Both interfaces share one count and one connection. ExecuteSearch fetches everything into a
// SearchState, and the row and column methods then work on that state alone, with no further
// traffic to the server.
class Catalog : public NoDispatch<IADsContainer>, public IDirectorySearch, public RefCounted {
public:
    Catalog(std::shared_ptr<Connection> connection, std::string base)
        : m_connection(std::move(connection)), m_base(std::move(base)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // IUnknown is always answered through the IADsContainer side. The class contains two
        // IUnknown bases, and COM callers compare these pointers to tell whether two interfaces
        // belong to one object.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IADsContainer)
            *ppv = static_cast<IADsContainer*>(this);
        else if (riid == IID_IDirectorySearch)
            *ppv = static_cast<IDirectorySearch*>(this);
        else if (riid == IID_NULL)
            // The cheap liveness probe: a usable connection answers E_NOINTERFACE.
            return m_connection->Alive() ? E_NOINTERFACE : HRESULT_DS_SERVER_DOWN;
        if (!*ppv)
            return E_NOINTERFACE;
        Add();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return Drop(); }

    HRESULT STDMETHODCALLTYPE get_Count(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObject(BSTR, BSTR, IDispatch**) override { return E_NOTIMPL; }

    // Only the search scope has an effect, and it stays set for later searches on this object.
    // Other preferences are accepted with status 0; pages keep the size used by
    // Connection::Search.
    HRESULT STDMETHODCALLTYPE SetSearchPreference(PADS_SEARCHPREF_INFO prefs, DWORD count) override {
        for (DWORD i = 0; prefs && i < count; ++i) {
            prefs[i].dwStatus = 0;
            if (prefs[i].dwSearchPref == ADS_SEARCHPREF_SEARCH_SCOPE)
                m_scope = static_cast<int>(prefs[i].vValue.Integer);
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ExecuteSearch(LPWSTR filter, LPWSTR* attributes, DWORD count,
                                            PADS_SEARCH_HANDLE handle) override {
        if (!handle || !filter)
            return E_POINTER;
        *handle = nullptr;
        std::vector<std::string> names;
        for (DWORD i = 0; attributes && i < count; ++i)
            names.push_back(ToUtf8(attributes[i] ? attributes[i] : L""));
        auto state = std::make_unique<SearchState>();
        // A scope other than base or one level is taken as subtree, which is also the starting
        // value.
        int scope = m_scope == ADS_SCOPE_BASE       ? LDAP_SCOPE_BASE
                    : m_scope == ADS_SCOPE_ONELEVEL ? LDAP_SCOPE_ONELEVEL
                                                    : LDAP_SCOPE_SUBTREE;
        HRESULT hr = m_connection->Search(m_base, scope, ServerFilter(ToUtf8(filter)),
                                          RequestedAttributes(names), state->rows);
        if (FAILED(hr))
            return hr;
        for (auto& row : state->rows)
            AddBuiltValues(row);
        *handle = state.release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AbandonSearch(ADS_SEARCH_HANDLE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetFirstRow(ADS_SEARCH_HANDLE handle) override {
        auto* state = static_cast<SearchState*>(handle);
        if (!state)
            return E_HANDLE;
        state->next = 0;
        return GetNextRow(handle);
    }
    // With two rows, next goes from 0 to 1 and 2, and GetColumn reads rows[next - 1]. Before the
    // first row next is 0, which GetColumn rejects.
    HRESULT STDMETHODCALLTYPE GetNextRow(ADS_SEARCH_HANDLE handle) override {
        auto* state = static_cast<SearchState*>(handle);
        if (!state)
            return E_HANDLE;
        if (state->next >= state->rows.size()) {
            // Moves past the last row, so GetColumn stops answering with its values and further
            // calls end here again. The code returned has the success bit, so a loop must compare
            // with S_OK; SUCCEEDED would accept it for ever.
            state->next = state->rows.size() + 1;
            return S_ADS_NOMORE_ROWS;
        }
        ++state->next;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPreviousRow(ADS_SEARCH_HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNextColumnName(ADS_SEARCH_HANDLE, LPWSTR*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetColumn(ADS_SEARCH_HANDLE handle, LPWSTR name,
                                        PADS_SEARCH_COLUMN column) override {
        auto* state = static_cast<SearchState*>(handle);
        if (!state)
            return E_HANDLE;
        if (!name || !column)
            return E_POINTER;
        std::memset(column, 0, sizeof(*column));
        if (state->next == 0 || state->next > state->rows.size())
            return E_ADS_COLUMN_NOT_SET;
        const auto& row = state->rows[state->next - 1];
        std::string lower = Lower(ToUtf8(name));
        auto it = row.values.find(lower);
        // An attribute the entry lacks, and one that was not requested, give the same error as
        // having no current row.
        if (it == row.values.end() || it->second.empty())
            return E_ADS_COLUMN_NOT_SET;
        auto data = std::make_unique<ColumnData>();
        data->name = name;
        const bool binary = IsBinaryAttribute(lower);
        // Both vectors are filled completely before any pointer into them is taken below. Short
        // strings keep their characters inside the string object, so a vector that grew later
        // would move them and leave the pointers dangling.
        for (const auto& v : it->second) {
            data->bytes.push_back(v);
            data->texts.push_back(binary ? FromUtf8(HexOf(v)) : FromUtf8(v));
        }
        const DWORD n = static_cast<DWORD>(it->second.size());
        auto* values = new ADSVALUE[n];
        const ADSTYPE type = binary                         ? ADSTYPE_OCTET_STRING
                             : lower == "distinguishedname" ? ADSTYPE_DN_STRING
                                                            : ADSTYPE_CASE_IGNORE_STRING;
        for (DWORD i = 0; i < n; ++i) {
            values[i].dwType = type;
            if (binary) {
                values[i].OctetString.dwLength = static_cast<DWORD>(data->bytes[i].size());
                values[i].OctetString.lpValue = reinterpret_cast<LPBYTE>(data->bytes[i].data());
            } else {
                // Also serves the DN type, because the text members of the union share the same
                // storage.
                values[i].CaseIgnoreString = data->texts[i].data();
            }
        }
        column->pszAttrName = data->name.data();
        column->dwADsType = type;
        column->pADsValues = values;
        column->dwNumValues = n;
        column->hReserved = data.release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreeColumn(PADS_SEARCH_COLUMN column) override {
        if (!column)
            return E_POINTER;
        // Values and texts were allocated separately in GetColumn and are freed separately.
        // Clearing the column afterwards makes a second call harmless, since it then deletes null
        // pointers.
        delete[] column->pADsValues;
        delete static_cast<ColumnData*>(column->hReserved);
        std::memset(column, 0, sizeof(*column));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CloseSearchHandle(ADS_SEARCH_HANDLE handle) override {
        delete static_cast<SearchState*>(handle);
        return S_OK;
    }

private:
    std::shared_ptr<Connection> m_connection;
    std::string m_base;
    int m_scope = ADS_SCOPE_SUBTREE;
};

} // namespace

namespace platform::directory {

// Meant for a single value, before it is joined into a filter; on a whole filter it would destroy
// the structure. For example a*(b becomes a\2a\28b. Other characters, including non-ASCII ones,
// pass through unchanged.
std::wstring EscapeFilterValue(const std::wstring& value) {
    static const wchar_t* digits = L"0123456789abcdef";
    std::wstring out;
    for (wchar_t c : value) {
        if (c == L'*' || c == L'(' || c == L')' || c == L'\\' || c == L'\0') {
            out += L'\\';
            out += digits[(c >> 4) & 15];
            out += digits[c & 15];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace platform::directory

// Splits the path, connects and binds, then returns either the catalog or one object. A catalog
// path that names an object opens that object over the catalog address, and an LDAP path without
// one is rejected. The two prefixes are matched with exact letter case.
HRESULT ADsOpenObject(LPCWSTR path, LPCWSTR user, LPCWSTR password, DWORD, REFIID riid, void** ppObject) {
    if (!ppObject)
        return E_POINTER;
    *ppObject = nullptr;
    if (!path)
        return E_ADS_BAD_PATHNAME;
    std::wstring text = path;
    bool catalog;
    size_t rest;
    if (text.compare(0, 5, L"GC://") == 0) {
        catalog = true;
        rest = 5;
    } else if (text.compare(0, 7, L"LDAP://") == 0) {
        catalog = false;
        rest = 7;
    } else {
        return E_ADS_BAD_PATHNAME;
    }
    size_t slash = text.find(L'/', rest);
    std::wstring host = text.substr(rest, slash == std::wstring::npos ? std::wstring::npos : slash - rest);
    std::wstring object = slash == std::wstring::npos ? std::wstring() : text.substr(slash + 1);
    if (host.empty())
        return E_ADS_BAD_PATHNAME;
    auto connection = std::make_shared<Connection>();
    HRESULT hr = connection->Open(ServerUri(host, catalog), user ? user : L"", password ? password : L"");
    if (FAILED(hr))
        return hr;
    if (catalog && object.empty()) {
        auto* c = new Catalog(connection, ForestRoot(*connection));
        hr = c->QueryInterface(riid, ppObject);
        // Drops the creator's reference. After a successful QueryInterface the caller's reference
        // remains; after a failed one this deletes the catalog and, with it, the connection.
        c->Release();
        return hr;
    }
    std::vector<Connection::Entry> found;
    if (object.compare(0, 6, L"<GUID=") == 0 && object.size() > 7 && object.back() == L'>') {
        std::string octets;
        // Takes off the 6 characters of the prefix and the closing bracket, 7 in all: a text of 39
        // characters leaves 32 digits and one of 43 leaves the dashed form of 36.
        if (!GuidOctets(object.substr(6, object.size() - 7), octets))
            return E_ADS_BAD_PATHNAME;
        hr = connection->Search(ForestRoot(*connection), LDAP_SCOPE_SUBTREE,
                                "(objectGUID=" + EscapeOctets(octets) + ")", {"*", "memberOf"}, found);
    } else if (!object.empty()) {
        // The star stands for user attributes only, and some servers treat memberOf as
        // operational, so it is named as well.
        hr = connection->Search(ToUtf8(object), LDAP_SCOPE_BASE, "(objectClass=*)", {"*", "memberOf"}, found);
    } else {
        return E_ADS_BAD_PATHNAME;
    }
    if (FAILED(hr))
        return hr;
    if (found.empty())
        return HRESULT_DS_NO_SUCH_OBJECT;
    auto* o = new DirectoryObject(connection, std::move(found[0]), text);
    hr = o->QueryInterface(riid, ppObject);
    o->Release();
    return hr;
}

// Answers from the machine's settings alone and contacts no server. A catalog request without a
// GlobalCatalog setting falls back to DomainController.
DWORD DsGetDcNameW(LPCWSTR, LPCWSTR, GUID*, LPCWSTR, ULONG flags, PDOMAIN_CONTROLLER_INFOW* info) {
    if (!info)
        return ERROR_INVALID_PARAMETER;
    *info = nullptr;
    std::wstring host;
    if (flags & DS_GC_SERVER_REQUIRED)
        host = Setting(L"GlobalCatalog");
    if (host.empty())
        host = Setting(L"DomainController");
    if (host.empty())
        return ERROR_NO_SUCH_DOMAIN;
    std::wstring name = L"\\\\" + host;
    std::wstring forest = Setting(L"ForestRoot");
    // One block: the record followed by its texts.
    size_t bytes =
        sizeof(DOMAIN_CONTROLLER_INFOW) + (2 * (name.size() + 1) + 2 * (forest.size() + 1)) * sizeof(wchar_t);
    // The size counts name and forest twice, each with its terminator, to match the four put calls
    // below; another text needs room added here. Zeroed memory leaves the fields not set below
    // null or zero, while an unset forest root still gives empty strings.
    auto* block = static_cast<unsigned char*>(calloc(1, bytes));
    if (!block)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* record = reinterpret_cast<DOMAIN_CONTROLLER_INFOW*>(block);
    auto* texts = reinterpret_cast<wchar_t*>(block + sizeof(DOMAIN_CONTROLLER_INFOW));
    // Copies a text with its terminator to the next free place in the block, moves the position on
    // and returns where the copy starts.
    auto put = [&](const std::wstring& s) {
        wchar_t* at = texts;
        std::memcpy(at, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
        texts += s.size() + 1;
        return at;
    };
    record->DomainControllerName = put(name);
    record->DomainControllerAddress = put(name);
    record->DomainName = put(forest);
    record->DnsForestName = put(forest);
    record->Flags = (flags & DS_GC_SERVER_REQUIRED) ? 0x4 : 0;
    *info = record;
    return ERROR_SUCCESS;
}

// Matches the calloc in DsGetDcNameW. The texts lie in the same block as the record, so one call
// frees everything and the string pointers must not be freed singly. Null is allowed.
DWORD NetApiBufferFree(void* buffer) {
    free(buffer);
    return ERROR_SUCCESS;
}
