/*
 * Runs a throw-away slapd for the lifetime of one object. The constructor calls Start, which makes
 * a temporary folder, turns a generated config.ldif into a slapd.d tree with slapadd, forks the
 * server, polls its socket and then loads the data through Tool. The failures that Start checks
 * for leave a text in error_ and make the constructor call Stop, so a caller learns of them
 * through ok(). The socket in the folder is both the address the tools use and the sign that the
 * server is up.
 */
#include "testsupport/SlapdFixture.h"

#include "testsupport/TestMachine.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// An ldapi URL carries the socket path where a host name would stand, so its slashes must be
// escaped. The percent sign is escaped too, or decoding would change a path that contains one:
// "/tmp/a%b" becomes "%2Ftmp%2Fa%25b".
std::string UriEscape(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// For the shell behind RunCommand. A quote inside the text closes the quoted part, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool SocketAnswers(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the one byte left over keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed again, so the number is not reserved for the caller. Returns -1 on failure.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

void SleepMs(long ms) {
    // nanosleep wants the nanoseconds below one billion, hence the split: 1500 ms is 1 s and
    // 500000000 ns.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

} // namespace

SlapdFixture::SlapdFixture(const std::string& suffix, const std::string& schemaLdif,
                           const std::string& dataLdif, bool tcp) {
    // Start can fail with the folder made and the server running, so Stop clears up at once. It
    // leaves error_ alone, and the destructor's second Stop then finds nothing to do.
    if (!Start(suffix, schemaLdif, dataLdif, tcp))
        Stop();
}

SlapdFixture::~SlapdFixture() {
    Stop();
}

// The arguments reach the shell as they are, so the caller quotes what needs it. Returns the exit
// status as RunCommand gives it; output also receives the error stream.
int SlapdFixture::Tool(const std::string& program, const std::string& arguments, std::string* output) const {
    return RunCommand(program + " -Q -Y EXTERNAL -H " + Quote(uri_) + " " + arguments, output);
}

bool SlapdFixture::Start(const std::string& suffix, const std::string& schemaLdif,
                         const std::string& dataLdif, bool tcp) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/strata-slapd-XXXXXX";
    std::string buffer = pattern;
    if (!mkdtemp(buffer.data())) {
        error_ = "mkdtemp failed";
        return false;
    }
    // Set only once the folder exists, because Stop removes whatever folder_ names.
    folder_ = buffer;
    const std::string socketPath = folder_ + "/ldapi";
    uri_ = "ldapi://" + UriEscape(socketPath);
    // Both folders must be there first: slapadd fills slapd.d, and the mdb backend does not create
    // its own database folder.
    mkdir((folder_ + "/slapd.d").c_str(), 0700);
    mkdir((folder_ + "/db").c_str(), 0700);

    // The local peer (this process's user) manages everything over the socket.
    std::ostringstream peer;
    // slapd gives a client that binds with EXTERNAL over the socket a name of this form, e.g.
    // gidNumber=1000+uidNumber=1000 before the fixed part. The dn.exact rules below compare with
    // it, so the spelling and order matter.
    peer << "gidNumber=" << getgid() << "+uidNumber=" << getuid() << ",cn=peercred,cn=external,cn=auth";
    const std::string service = "cn=svc-strata,ou=Users," + suffix;
    std::ostringstream config;
    config << "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " << folder_
           << "/slapd.pid\nolcLogLevel: 0\n\n"
           << "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
              "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\nolcModuleLoad: memberof\n\n"
           << "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n";
    // The order counts: cosine builds on core, and inetorgperson on both. The caller's schema
    // follows them and must precede the database entry, whose indexes name its attributes.
    for (const char* name : {"core", "cosine", "inetorgperson"})
        config << ReadFile(std::string("/etc/ldap/schema/") + name + ".ldif") << "\n";
    config << ReadFile(schemaLdif) << "\n";
    // slapd takes the first access rule that matches, so the userPassword rule has to stand before
    // the general one: it allows anonymous binds to check a password while the service account,
    // which reads everything else, gets nothing. The memberof overlay keeps memberOf on the
    // entries that a strataGroup lists as member.
    config << "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: "
              "olcFrontendConfig\nolcDatabase: {-1}frontend\n"
              // Unpaged answers stop at 500 entries as a real directory's do; paged
              // searches may return everything.
              "olcSizeLimit: size.soft=500 size.hard=500 size.prtotal=unlimited\n\n"
           << "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\nolcDatabase: {0}config\n"
           << "olcAccess: {0}to * by dn.exact=\"" << peer.str() << "\" manage by * none\n\n"
           << "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\nobjectClass: olcMdbConfig\n"
           << "olcDatabase: {1}mdb\nolcDbDirectory: " << folder_ << "/db\nolcSuffix: " << suffix
           << "\nolcDbMaxSize: 104857600\nolcDbNoSync: TRUE\n"
           << "olcDbIndex: objectClass eq\nolcDbIndex: cn,mail,proxyAddresses,mailNickname,sAMAccountName,"
              "userPrincipalName,legacyExchangeDN,displayName,objectCategory eq\n"
              "olcDbIndex: member,memberOf eq\nolcDbIndex: objectGUID eq\n"
           << "olcAccess: {0}to attrs=userPassword by dn.exact=\"" << peer.str()
           << "\" manage by anonymous auth by * none\n"
           << "olcAccess: {1}to * by dn.exact=\"" << peer.str() << "\" manage by dn.exact=\"" << service
           << "\" read by * none\n\n"
           << "dn: olcOverlay={0}memberof,olcDatabase={1}mdb,cn=config\nobjectClass: olcOverlayConfig\n"
              "objectClass: olcMemberOf\nolcOverlay: {0}memberof\nolcMemberOfGroupOC: strataGroup\n"
              "olcMemberOfMemberAD: member\nolcMemberOfMemberOfAD: memberOf\n\n";
    if (!WriteFile(folder_ + "/config.ldif", config.str())) {
        error_ = "cannot write config.ldif";
        return false;
    }
    std::string out;
    // Database 0 is the configuration itself. slapadd writes it offline, so this has to come
    // before the server starts.
    if (RunCommand("slapadd -n0 -F " + Quote(folder_ + "/slapd.d") + " -l " + Quote(folder_ + "/config.ldif"),
                   &out) != 0) {
        error_ = "slapadd: " + out;
        return false;
    }
    std::string listen = uri_;
    if (tcp) {
        int port = FreeLoopbackPort();
        if (port <= 0) {
            error_ = "no free port";
            return false;
        }
        tcpUri_ = "ldap://127.0.0.1:" + std::to_string(port);
        listen += " " + tcpUri_ + "/";
    }
    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // The server ends with the test even when the test dies without cleaning up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The server must not hold the caller's output open.
        int null = open("/dev/null", O_RDWR);
        // A descriptor of 0 to 2 is itself one of the standard streams by now and must stay open.
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
        const std::string cfg = folder_ + "/slapd.d";
        // With -d, even at level 0, slapd stays in the foreground. Otherwise it would detach, and
        // pid_ would name a process that has already ended.
        execl("/usr/sbin/slapd", "slapd", "-d", "0", "-F", cfg.c_str(), "-h", listen.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves out the exit handlers and static destructors
        // copied from the test process.
        _exit(127);
    }
    bool up = false;
    // At most 1000 rounds with 2 ms of sleep, so a little over two seconds. A server that ended is
    // reaped here, and pid_ goes back to -1 so that Stop never signals a number the system may
    // have given to another process.
    for (int i = 0; i < 1000 && !up; ++i) {
        up = SocketAnswers(socketPath);
        if (!up) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "slapd ended at start";
                return false;
            }
            SleepMs(2);
        }
    }
    if (!up) {
        error_ = "slapd does not answer";
        return false;
    }
    if (!dataLdif.empty() && Tool("ldapmodify", "-a -f " + Quote(dataLdif), &out) != 0) {
        error_ = "ldapmodify: " + out;
        return false;
    }
    return true;
}

// Can be called at any stage and more than once, as each half checks and resets its own member.
// The server is killed and reaped before its folder is removed, so it cannot write there during
// the removal.
void SlapdFixture::Stop() {
    if (pid_ > 0) {
        // A throw-away instance: no orderly shutdown needed, and SIGTERM takes seconds.
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!folder_.empty()) {
        RunCommand("rm -rf " + Quote(folder_));
        folder_.clear();
    }
}

} // namespace testsupport
