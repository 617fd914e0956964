// strata-milter: the mail filter between Postfix and the system. Postfix hands it
// every message it receives (envelope, headers, body); the filter has it checked
// (MessagePipeline) and gives Postfix the outcome: the changed headers and body, the
// new recipients, or the reply that refuses, defers or discards the message.
//
//   strata-milter                    runs as the service (started by the service manager)
//   strata-milter -install [-auto]   registers the service "strata-milter"
//   strata-milter -uninstall         removes it
//   strata-milter -console           serves in the foreground until SIGINT or SIGTERM
//
// Postfix's side (main.cf), with the default socket of the machine /var/lib/strata:
//   smtpd_milters = unix:/var/lib/strata/run/milter/milter.sock
//   milter_default_action = tempfail
// The socket is made for root and the group of SocketGroup (0660, in a folder of the
// same group, 0750), so that only Postfix's account and root can connect.
//
// Exit status: 0, or the low byte of the failing code (1 when that byte is 0).
#include "exchange/milter/MessagePipeline.h"
#include "exchange/milter/MilterLog.h"
#include "exchange/milter/MilterMessage.h"
#include "exchange/milter/MilterSettings.h"

#include "Common/GetDefaultLogFileName.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/service/Service.h"

#include <libmilter/mfapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

STRATA_EXE_MODULE(_AtlModule)

namespace {

const wchar_t kServiceName[] = L"strata-milter";

void EnsureCom() {
    thread_local bool initialised = false;
    if (!initialised) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        initialised = true;
    }
}

// ---- the filter's callbacks

struct Connection {
    milter::MilterMessage message;
    unsigned long steps = 0; // the SMFIP_NR_ steps Postfix sends without waiting for an answer
};

Connection* Of(SMFICTX* ctx) {
    return static_cast<Connection*>(smfi_getpriv(ctx));
}

// What a step before the end of the message answers: nothing, when Postfix agreed not
// to wait for it. Only the end of the message decides; a step that went wrong (no
// connection state) is answered there with a deferral.
sfsistat Continue(Connection* c, unsigned long step) {
    return c && (c->steps & step) ? SMFIS_NOREPLY : SMFIS_CONTINUE;
}

const unsigned long kActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY | SMFIF_ADDRCPT | SMFIF_DELRCPT;

// Every step but the end of the message costs a round trip to Postfix when it waits for
// the answer: the filter asks it not to wait (each step Postfix offers that), and not to
// send the steps it has no use for.
sfsistat OnNegotiate(SMFICTX* ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                     unsigned long* wantedActions, unsigned long* wantedSteps, unsigned long* more,
                     unsigned long* evenMore) {
    if ((actions & kActions) != kActions)
        return SMFIS_REJECT;
    auto* c = Of(ctx);
    if (!c) {
        c = new (std::nothrow) Connection;
        if (!c)
            return SMFIS_REJECT;
        smfi_setpriv(ctx, c);
    }
    const unsigned long noReply =
        SMFIP_NR_CONN | SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;
    const unsigned long unused = SMFIP_NOHELO | SMFIP_NOUNKNOWN | SMFIP_NODATA;
    c->steps = steps & noReply;
    *wantedActions = kActions;
    *wantedSteps = (steps & noReply) | (steps & unused);
    *more = *evenMore = 0;
    return SMFIS_CONTINUE;
}

std::string Symbol(SMFICTX* ctx, const char* name) {
    const char* value = smfi_getsymval(ctx, const_cast<char*>(name));
    return value ? value : "";
}

sfsistat OnConnect(SMFICTX* ctx, char* host, _SOCK_ADDR*) {
    auto* c = Of(ctx);
    if (!c) {
        c = new (std::nothrow) Connection;
        if (!c)
            return SMFIS_TEMPFAIL;
        smfi_setpriv(ctx, c);
    }
    c->message.client = host ? host : "";
    return Continue(c, SMFIP_NR_CONN);
}

sfsistat OnEnvFrom(SMFICTX* ctx, char** argv) {
    Connection* c = Of(ctx);
    if (!c)
        return SMFIS_TEMPFAIL;
    c->message.Reset();
    c->message.sender = argv && argv[0] ? argv[0] : "<>";
    c->message.authenticated = !Symbol(ctx, "{auth_authen}").empty();
    return Continue(c, SMFIP_NR_MAIL);
}

sfsistat OnEnvRcpt(SMFICTX* ctx, char** argv) {
    Connection* c = Of(ctx);
    if (!c)
        return SMFIS_TEMPFAIL;
    if (argv && argv[0])
        c->message.recipients.push_back(argv[0]);
    return Continue(c, SMFIP_NR_RCPT);
}

sfsistat OnHeader(SMFICTX* ctx, char* name, char* value) {
    Connection* c = Of(ctx);
    if (!c)
        return SMFIS_TEMPFAIL;
    c->message.AddHeader(name ? name : "", value ? value : "");
    return Continue(c, SMFIP_NR_HDR);
}

sfsistat OnEndOfHeaders(SMFICTX* ctx) {
    Connection* c = Of(ctx);
    if (!c)
        return SMFIS_TEMPFAIL;
    c->message.queueId = Symbol(ctx, "i");
    return Continue(c, SMFIP_NR_EOH);
}

sfsistat OnBody(SMFICTX* ctx, unsigned char* bytes, size_t size) {
    Connection* c = Of(ctx);
    if (!c)
        return SMFIS_TEMPFAIL;
    c->message.AppendBody(bytes, size);
    return Continue(c, SMFIP_NR_BODY);
}

int Reply(SMFICTX* ctx, const milter::Decision& d) {
    std::string code = d.code, xcode = d.xcode, text = d.text;
    return smfi_setreply(ctx, code.data(), xcode.data(), text.data());
}

// The edits that make Postfix's copy of the message the decided one.
bool ApplyChanges(SMFICTX* ctx, const milter::MilterMessage& m, const milter::Decision& d) {
    std::vector<milter::Header> headers;
    std::string body;
    milter::Split(d.raw, headers, body);
    bool ok = true;
    for (const milter::HeaderEdit& e : milter::HeaderEdits(m.headers, headers)) {
        std::string name = e.name, value = e.value.value_or("");
        char* v = e.value ? value.data() : nullptr;
        switch (e.kind) {
        case milter::HeaderEdit::Kind::Change:
            ok = smfi_chgheader(ctx, name.data(), e.index, v) == MI_SUCCESS && ok;
            break;
        case milter::HeaderEdit::Kind::Insert:
            ok = smfi_insheader(ctx, e.index, name.data(), value.data()) == MI_SUCCESS && ok;
            break;
        case milter::HeaderEdit::Kind::Add:
            ok = smfi_addheader(ctx, name.data(), value.data()) == MI_SUCCESS && ok;
            break;
        }
    }
    if (body != m.body)
        ok = smfi_replacebody(ctx, reinterpret_cast<unsigned char*>(body.data()), int(body.size())) ==
                 MI_SUCCESS &&
             ok;
    milter::RecipientEdits recipients = milter::CompareRecipients(m.recipients, d.recipients);
    for (std::string& r : recipients.removed)
        ok = smfi_delrcpt(ctx, r.data()) == MI_SUCCESS && ok;
    for (std::string& r : recipients.added)
        ok = smfi_addrcpt(ctx, r.data()) == MI_SUCCESS && ok;
    return ok;
}

sfsistat OnEndOfMessage(SMFICTX* ctx) {
    Connection* c = Of(ctx);
    if (!c)
        return SMFIS_TEMPFAIL;
    EnsureCom();
    milter::MilterSettings settings = milter::MilterSettings::Read();
    milter::Decision d = milter::RunPipeline(c->message, settings);
    MILTER_LOG(2, "Message " << c->message.queueId << " from " << c->message.sender << " ("
                             << unsigned(c->message.recipients.size()) << " recipients, "
                             << unsigned(c->message.body.size())
                             << " body bytes): " << milter::ActionName(d.action)
                             << (d.code.empty() ? std::string() : " " + d.code));
    sfsistat status = SMFIS_CONTINUE;
    switch (d.action) {
    case milter::Decision::Action::Accept:
        if (!ApplyChanges(ctx, c->message, d)) {
            // Postfix refused an edit: the checked form cannot be delivered, so the
            // client sends the message again.
            MILTER_LOG(1, "Message " << c->message.queueId << " deferred: Postfix refused a change");
            milter::Decision later;
            later.code = "451";
            later.xcode = "4.3.0";
            later.text = "Message could not be changed now, try again later";
            Reply(ctx, later);
            status = SMFIS_TEMPFAIL;
        }
        break;
    case milter::Decision::Action::Reject:
        Reply(ctx, d);
        status = SMFIS_REJECT;
        break;
    case milter::Decision::Action::TempFail:
        Reply(ctx, d);
        status = SMFIS_TEMPFAIL;
        break;
    case milter::Decision::Action::Discard:
        status = SMFIS_DISCARD;
        break;
    case milter::Decision::Action::Drop:
        // Postfix answers a 421 and closes the session.
        Reply(ctx, d);
        status = SMFIS_TEMPFAIL;
        break;
    }
    c->message.Reset();
    return status;
}

sfsistat OnAbort(SMFICTX* ctx) {
    if (Connection* c = Of(ctx))
        c->message.Reset();
    return SMFIS_CONTINUE;
}

sfsistat OnClose(SMFICTX* ctx) {
    delete Of(ctx);
    smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

struct smfiDesc g_filter = {
    const_cast<char*>("strata-milter"),
    SMFI_VERSION,
    kActions,
    OnConnect,
    nullptr,
    OnEnvFrom,
    OnEnvRcpt,
    OnHeader,
    OnEndOfHeaders,
    OnBody,
    OnEndOfMessage,
    OnAbort,
    OnClose,
    nullptr,
    nullptr,
    OnNegotiate,
};

// ---- the socket

// A Unix socket is made 0600 and then given to root and the socket group (0660) in a
// folder of that group (0750); a file at its path that is not a socket is left alone.
bool OpenSocket(const milter::MilterSettings& settings, std::string* why) {
    if (!milter::CheckSocket(settings.socket, why))
        return false;
    size_t colon = settings.socket.find(':');
    std::string kind = settings.socket.substr(0, colon), path = settings.socket.substr(colon + 1);
    gid_t group = gid_t(-1);
    bool unixSocket = kind == "unix" || kind == "local";
    if (unixSocket) {
        struct group* g = ::getgrnam(settings.socketGroup.c_str());
        if (!g) {
            *why = "the socket group \"" + settings.socketGroup + "\" does not exist";
            return false;
        }
        group = g->gr_gid;
        std::string folder = path.substr(0, path.rfind('/'));
        if (!folder.empty()) {
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0) {
                if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
                    *why = "cannot make the socket folder " + folder + ": " + std::strerror(errno);
                    return false;
                }
                if (::chown(folder.c_str(), ::geteuid(), group) != 0 || ::chmod(folder.c_str(), 0750) != 0) {
                    *why = "cannot give the socket folder to its group: " + std::string(std::strerror(errno));
                    return false;
                }
            } else if (!S_ISDIR(st.st_mode)) {
                *why = "the socket folder " + folder + " is not a folder";
                return false;
            }
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            *why = path + " exists and is not a socket; it is left alone";
            return false;
        }
    }
    std::string spec = settings.socket;
    if (smfi_setconn(spec.data()) != MI_SUCCESS) {
        *why = "the filter library refused the socket " + spec;
        return false;
    }
    mode_t old = ::umask(0177);
    int opened = smfi_opensocket(true);
    ::umask(old);
    if (opened != MI_SUCCESS) {
        *why = "cannot listen on " + spec + ": " + std::strerror(errno);
        return false;
    }
    if (unixSocket && (::chown(path.c_str(), ::geteuid(), group) != 0 || ::chmod(path.c_str(), 0660) != 0)) {
        *why = "cannot give the socket to its group: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// ---- running

std::thread g_filterThread;
int g_filterResult = MI_SUCCESS;

// Starts the filter library's loop on a thread of its own.
DWORD StartFilter() {
    stdex::singleton<CFileLogger>::Instance().Init(GetDefaultLogFileName());
    MILTER_LOG(1, "*************************** Log started ***************************");
    EnsureCom();
    milter::MilterSettings settings = milter::MilterSettings::Read();
    if (smfi_register(g_filter) != MI_SUCCESS) {
        std::fprintf(stderr, "strata-milter: the filter library refused the filter\n");
        return ERROR_INVALID_FUNCTION;
    }
    smfi_settimeout(600);
    std::string why;
    if (!OpenSocket(settings, &why)) {
        std::fprintf(stderr, "strata-milter: %s\n", why.c_str());
        MILTER_LOG(1, "Not started: " << why);
        return ERROR_BAD_PATHNAME;
    }
    MILTER_LOG(1, "Listening on " << settings.socket);
    g_filterThread = std::thread([] { g_filterResult = smfi_main(); });
    return 0;
}

void StopFilter() {
    smfi_stop();
    if (g_filterThread.joinable())
        g_filterThread.join();
    milter::ReleaseScanner();
    MILTER_LOG(1, "Stopped");
}

const platform::service::ServiceBody kBody{"strata-milter", kServiceName, 30000, StartFilter, StopFilter};

int Install(bool autoStart) {
    return platform::service::InstallCommand("strata-milter", kServiceName,
                                             L"Strata Suite mail filter for Postfix", autoStart);
}

int Uninstall() {
    return platform::service::UninstallCommand("strata-milter", kServiceName);
}

int Usage() {
    std::fprintf(stderr, "usage: strata-milter [-install [-auto] | -uninstall | -console]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string action;
    bool autoStart = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-install" || a == "-uninstall" || a == "-console")
            action = a;
        else if (a == "-auto")
            autoStart = true;
        else
            return Usage();
    }
    // Mail data passes through here: what the filter creates is its owner's.
    ::umask(077);
    if (action == "-install")
        return Install(autoStart);
    if (action == "-uninstall")
        return Uninstall();
    int status = 0;
    if (action == "-console")
        status = platform::service::ConsoleCommand(kBody);
    else
        status = platform::service::ServiceCommand(kBody);
    // Connection threads of the object layer may still be ending: no static destructors under them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
