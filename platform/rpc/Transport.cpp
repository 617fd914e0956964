/*
 * Carries RPC fragments over Unix-domain sockets and over TCP with TLS, and answers the account
 * questions that come with a connection. ResolveEndpoint turns a protocol sequence, address and
 * endpoint into a Target, Connect turns a client's Target into a Stream, and ReadFragment and
 * Write then move whole PDUs over it. For TCP both ends rest on a key, certificate and trust file
 * in the machine folder: the server side makes them on demand, the client side just reads them.
 * The TLS contexts and the PAM settings are shared by the whole process, each behind its own
 * mutex.
 */
#include "platform/rpc/Transport.h"

#include "platform/base/Machine.h"
#include "platform/base/Text.h"
#include "platform/rpc/Pdu.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <mutex>

namespace platform::rpc {

namespace {

// Guards the two strings below as a pair, so that PamCheck cannot combine the service of one
// SetPamService call with the folder of another.
std::mutex g_pamMutex;
std::string g_pamService = "strata";
// When empty, PamCheck passes PAM a null folder, which selects PAM's usual configuration folders.
std::string g_pamFolder;

} // namespace

// Takes effect for PamCheck calls that copy the settings afterwards; a check already under way
// keeps the old pair.
void SetPamService(const std::string& service, const std::string& configFolder) {
    std::lock_guard<std::mutex> lock(g_pamMutex);
    g_pamService = service;
    g_pamFolder = configFolder;
}

namespace {

std::string KeyPath() {
    return platform::MachinePath("keys/rpc-server.key");
}
std::string CertPath() {
    return platform::MachinePath("keys/rpc-server.crt");
}
std::string TrustPath() {
    return platform::MachinePath("keys/rpc-trust.pem");
}

// Any stat failure counts as absent, a folder that may not be searched included.
bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Writes a file through a temporary name so that readers never see half of it.
bool WriteAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    // The process id keeps processes apart but not threads; those are kept apart by the mutex in
    // EnsureMachineTlsIdentity. The temporary file lies in the same folder, because rename
    // replaces a file in one step only within a file system.
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    // The umask can narrow the mode given here, and a leftover temporary file keeps its old one,
    // so fchmod sets it again before any byte is written.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::fchmod(fd, mode);
    // A short write counts as failure. The fsync comes before the rename, so that after a crash
    // the final name does not stand for contents that had not reached the disk.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Copies the bytes out, since the memory belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(n));
}

// Makes a self-signed P-256 certificate and stores it twice: as the server's certificate and as
// the trust file that ClientContext loads. That is why a client accepts the server without any
// outside authority. The caller must hold the lock of EnsureMachineTlsIdentity, or the files of
// two runs could mix.
bool MakeIdentity() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        return false;
    X509* cert = X509_new();
    bool ok = cert != nullptr;
    if (ok) {
        // X.509 versions count from zero: 2 means version 3, which extensions need.
        X509_set_version(cert, 2);
        unsigned char serial[16];
        RAND_bytes(serial, sizeof serial);
        // With the top bit clear, the DER form of this positive number needs no extra leading zero
        // byte and stays within 16 bytes; a first byte of 0xFF becomes 0x7F.
        serial[0] &= 0x7F;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
        // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 20L * 365 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        std::string cn = platform::ToUtf8(detail::HostName()) + " rpc";
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        // Issuer equal to subject is what makes the certificate its own root.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                      "DNS:localhost,IP:127.0.0.1,IP:::1")) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers all fields set above, so it has to come last.
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    std::string keyPem, certPem;
    if (ok) {
        BIO* kb = BIO_new(BIO_s_mem());
        BIO* cb = BIO_new(BIO_s_mem());
        ok = PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) &&
             PEM_write_bio_X509(cb, cert);
        keyPem = BioText(kb);
        certPem = BioText(cb);
        BIO_free(kb);
        BIO_free(cb);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    // The trust file goes last: on a fresh machine a client, which looks for that file alone, does
    // not find it before the server's pair is in place.
    ok = ok && WriteAtomically(KeyPath(), keyPem, 0600) && WriteAtomically(CertPath(), certPem, 0644) &&
         WriteAtomically(TrustPath(), certPem, 0644);
    // This string held the private key unencrypted, so its bytes are overwritten before the memory
    // goes back to the heap.
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    return ok;
}

} // namespace

// Returns true once all three files exist, and on later calls gets there without touching the
// folder or the lock file. The mutex orders the threads of this process, the file lock orders
// processes.
bool EnsureMachineTlsIdentity() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (FileExists(KeyPath()) && FileExists(CertPath()) && FileExists(TrustPath()))
        return true;
    std::string folder = platform::EnsureMachineFolder("keys");
    ::chmod(folder.c_str(), 0700);
    // Several processes may start at once on a fresh machine: one makes the identity.
    int lockFd = ::open((folder + "/.rpc-tls.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return false;
    ::flock(lockFd, LOCK_EX);
    // Looks again under the lock, as another process may have finished the files during the wait.
    // If even one is missing, all three are made anew, because they work only as a matching set.
    bool ok = (FileExists(KeyPath()) && FileExists(CertPath()) && FileExists(TrustPath())) || MakeIdentity();
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    return ok;
}

namespace detail {

namespace {

void IgnoreSigpipe() {
    // TLS writes go through write(2); a peer that vanished must give an error, not a signal.
    static std::once_flag once;
    std::call_once(once, [] {
        // Only the default action is replaced; a handler the host program has installed stays.
        // Plain sockets do not depend on this, as Write sends with MSG_NOSIGNAL.
        struct sigaction old;
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

// Built on first use and then shared by all server streams; the static variable keeps ownership. A
// failure leaves ctx null, so the next call tries again.
SSL_CTX* ServerContext() {
    static std::mutex mutex;
    static SSL_CTX* ctx = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (ctx)
        return ctx;
    if (!EnsureMachineTlsIdentity())
        return nullptr;
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // A TLS 1.3 server sends session tickets after the handshake by default. Without them a
    // resting client connection has nothing to read, which Idle needs to see it as reusable.
    SSL_CTX_set_num_tickets(c, 0);
    // The certificate is loaded first, so that OpenSSL compares the key with it and refuses a pair
    // that does not match.
    if (SSL_CTX_use_certificate_file(c, CertPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(c, KeyPath().c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(c);
        return nullptr;
    }
    ctx = c;
    return ctx;
}

SSL_CTX* ClientContext() {
    // Made per machine root: tests switch roots, and the trust file lives in the root.
    static std::mutex mutex;
    static SSL_CTX* ctx = nullptr;
    static std::string forRoot;
    std::lock_guard<std::mutex> lock(mutex);
    if (ctx && forRoot == platform::MachineRoot())
        return ctx;
    if (!FileExists(TrustPath()))
        return nullptr;
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Makes SSL_connect fail when the server's certificate does not lead to the trust file.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(c, TrustPath().c_str(), nullptr) != 1) {
        SSL_CTX_free(c);
        return nullptr;
    }
    // This drops just one reference. Streams made from the old context hold their own through
    // SSL_new and keep working.
    if (ctx)
        SSL_CTX_free(ctx);
    ctx = c;
    forRoot = platform::MachineRoot();
    return ctx;
}

// Gives a time-out in the form poll expects: -1 for no deadline, 0 for one that has passed.
// Fractions are cut, so 0.9 ms left already gives 0, and the cap of 2^30 ms, about 12 days, keeps
// the value within an int.
int RemainingMs(const Deadline& deadline) {
    if (!deadline)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

// The name becomes a single path component: a slash would lead into another folder, a zero would
// cut the path short, and the dot names stand for folders. The limit of 80 counts wide characters,
// not bytes; ResolveEndpoint checks the byte length of the whole path.
bool ValidName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L".." || name.size() > 80)
        return false;
    return std::none_of(name.begin(), name.end(), [](wchar_t c) { return c == L'/' || c == 0; });
}

std::string Lower(const std::wstring& name) {
    std::wstring lower = name;
    for (wchar_t& c : lower)
        c = wchar_t(std::towlower(wint_t(c)));
    return platform::ToUtf8(lower);
}

} // namespace

// The match is exact, case included; on false *protseq keeps its value.
bool ParseProtseq(const std::wstring& name, Protseq* protseq) {
    if (name == L"ncalrpc")
        *protseq = Protseq::Lrpc;
    else if (name == L"ncacn_np")
        *protseq = Protseq::Np;
    else if (name == L"ncacn_ip_tcp")
        *protseq = Protseq::Tcp;
    else
        return false;
    return true;
}

const wchar_t* ProtseqName(Protseq protseq) {
    switch (protseq) {
    case Protseq::Lrpc:
        return L"ncalrpc";
    case Protseq::Np:
        return L"ncacn_np";
    case Protseq::Tcp:
        return L"ncacn_ip_tcp";
    }
    return L"";
}

std::wstring HostName() {
    char name[256] = {};
    // One byte less than the zeroed buffer holds, so that a truncated name still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0)
        return L"localhost";
    return platform::FromUtf8(name);
}

// Servers and clients build socket paths through the same code, which is how they meet at the same
// file. The server flag matters for Np, where a client's address must name this machine, and for
// Tcp, where it changes how host and port are read. On an error the target may be partly filled.
RPC_STATUS ResolveEndpoint(Protseq protseq, const std::wstring& netaddr, const std::wstring& endpoint,
                           bool server, Target* target) {
    target->protseq = protseq;
    switch (protseq) {
    case Protseq::Lrpc:
        // Socket names are case-insensitive, as the names they stand for.
        if (!ValidName(endpoint))
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        target->path = platform::MachinePath("run/rpc/lrpc/" + Lower(endpoint));
        break;
    case Protseq::Np: {
        static const std::wstring prefix = L"\\pipe\\";
        // The <= also turns down a bare prefix with no name behind it. The prefix matches in any
        // case: \PIPE\Spool gives the name Spool and a path ending in np/spool.
        if (endpoint.size() <= prefix.size() || Lower(endpoint.substr(0, prefix.size())) != "\\pipe\\")
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        std::wstring name = endpoint.substr(prefix.size());
        if (!ValidName(name))
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        if (!server && !netaddr.empty()) {
            std::wstring host = netaddr;
            // Dropping the backslashes lets \\HOST and HOST compare alike.
            while (!host.empty() && host[0] == L'\\')
                host.erase(0, 1);
            std::string h = Lower(host);
            if (h != "localhost" && h != "." && h != "127.0.0.1" && h != Lower(HostName()))
                return RPC_S_PROTSEQ_NOT_SUPPORTED; // named pipes do not leave the machine
        }
        target->path = platform::MachinePath("run/rpc/np/" + Lower(name));
        break;
    }
    case Protseq::Tcp: {
        std::wstring port = endpoint;
        std::wstring host = netaddr;
        // A server may put a host before the port. The last colon splits them, so "::1:5000" gives
        // host "::1" and port "5000", while "5000" alone leaves the host empty.
        if (server) {
            size_t colon = endpoint.rfind(L':');
            host = colon == std::wstring::npos ? L"" : endpoint.substr(0, colon);
            port = colon == std::wstring::npos ? endpoint : endpoint.substr(colon + 1);
        }
        // Digits only, and at most five of them, means that stoul below cannot throw. 99999 passes
        // here and fails the range test.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        unsigned long value = std::stoul(port);
        // Port 0 is left to servers, since binding to it asks the system for a free port; a client
        // has nothing to connect to there.
        if (value > 65535 || (!server && value == 0))
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        target->port = uint16_t(value);
        target->host = platform::ToUtf8(host);
        if (!server && target->host.empty())
            target->host = "localhost";
        break;
    }
    }
    // The strict limit leaves room for the closing zero that Connect counts on when it copies the
    // path. A long machine root can fail here even with a short endpoint name.
    if (target->path.size() >= sizeof(sockaddr_un::sun_path))
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    return RPC_S_OK;
}

// The SSL object goes first, while its descriptor is still open. SSL_set_fd does not hand over the
// descriptor, so it is closed here once.
Stream::~Stream() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

// Wakes a thread waiting on the socket but keeps the descriptor open until the destructor, so its
// number cannot be given to another file in the meantime.
void Stream::Shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// The kernel recorded these credentials when the Unix-domain connection was set up; they say
// nothing about a TCP peer.
bool Stream::PeerUid(uint32_t* uid) const {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *uid = cred.uid;
    return true;
}

bool Stream::WaitReadable(const Deadline& deadline) {
    // Bytes OpenSSL has already decrypted are invisible to poll; without this test the wait could
    // run to the deadline with data at hand.
    if (ssl_ && SSL_pending(ssl_) > 0)
        return true;
    return WaitFor(POLLIN, deadline);
}

// False means that the deadline passed; true means ready, or an error that the next socket call
// will report. The remaining time is worked out anew on each round, so signals do not lengthen the
// wait.
bool Stream::WaitFor(short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return true; // let the read report the error
    }
}

void Stream::SetBlocking(bool blocking) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Looks without waiting or consuming data. POLLRDHUP also fires when the peer has closed just its
// sending side, even if bytes are still unread.
bool Stream::PeerGone() const {
    pollfd p{fd_, short(POLLRDHUP), 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Returns at least one byte, or -1 with *status telling a passed deadline (RPC_S_CALL_CANCELLED)
// from every other end (RPC_S_CALL_FAILED). The size must not be zero, because a zero from recv is
// taken as the end of the stream.
ssize_t Stream::ReadSome(uint8_t* data, size_t size, const Deadline& deadline, RPC_STATUS* status) {
    for (;;) {
        if (ssl_) {
            if (!WaitReadable(deadline)) {
                *status = RPC_S_CALL_CANCELLED;
                return -1;
            }
            // SSL_read takes an int, so the size is capped at 1 MiB; ReadExact loops for the rest.
            int n = SSL_read(ssl_, data, int(std::min<size_t>(size, 1 << 20)));
            if (n > 0)
                return n;
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ)
                continue;
            // TLS may have to send something of its own before it can read on, so this waits for
            // room to write and then repeats the read.
            if (e == SSL_ERROR_WANT_WRITE) {
                if (!WaitFor(POLLOUT, deadline)) {
                    *status = RPC_S_CALL_CANCELLED;
                    return -1;
                }
                continue;
            }
            // SSL_get_error consults the thread's error queue, where a leftover entry would
            // distort the result of a later call.
            ERR_clear_error();
            *status = RPC_S_CALL_FAILED;
            return -1;
        }
        // Try first, wait only when nothing is there: most reads find their bytes.
        ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
        // Zero, the peer's orderly close, matches none of the branches here and ends as
        // RPC_S_CALL_FAILED.
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReadable(deadline)) {
                *status = RPC_S_CALL_CANCELLED;
                return -1;
            }
            continue;
        }
        *status = RPC_S_CALL_FAILED;
        return -1;
    }
}

// Serves bytes left from an earlier read first, then goes to the socket. Small requests fetch up
// to 128 KiB at once, so a fragment's header and body, and often the fragments behind it, come
// from one system call. After a failure the bytes already taken are gone, and the stream cannot be
// picked up again at a fragment boundary.
bool Stream::ReadExact(uint8_t* data, size_t size, const Deadline& deadline, RPC_STATUS* status) {
    constexpr size_t kAhead = 128 * 1024;
    size_t take = std::min(size, aheadEnd_ - aheadPos_);
    if (take) {
        std::memcpy(data, ahead_.get() + aheadPos_, take);
        aheadPos_ += take;
    }
    size_t done = take;
    while (done < size) {
        size_t left = size - done;
        // The read-ahead buffer is empty whenever this loop runs, so bytes read straight into
        // place cannot overtake buffered ones.
        if (left >= kAhead / 2) { // large: straight into place
            ssize_t n = ReadSome(data + done, left, deadline, status);
            if (n < 0)
                return false;
            done += size_t(n);
            continue;
        }
        if (!ahead_)
            ahead_.reset(new uint8_t[kAhead]);
        ssize_t n = ReadSome(ahead_.get(), kAhead, deadline, status);
        if (n < 0)
            return false;
        // With 24 bytes wanted and 300 received, 24 are copied, aheadPos_ becomes 24 and aheadEnd_
        // 300, and 276 wait for the next call. With fewer received than wanted, both become equal
        // and the loop reads again.
        take = std::min(left, size_t(n));
        std::memcpy(data + done, ahead_.get(), take);
        aheadPos_ = take;
        aheadEnd_ = size_t(n);
        done += take;
    }
    return true;
}

// Reads the fixed header, then as many bytes as its length field, which counts the header too,
// still calls for. The vector is resized in between, so pointers into it do not survive.
RPC_STATUS Stream::ReadFragment(std::vector<uint8_t>* fragment, const Deadline& deadline, size_t maxBytes) {
    fragment->resize(pdu::kHeaderSize);
    RPC_STATUS status = RPC_S_OK;
    if (!ReadExact(fragment->data(), pdu::kHeaderSize, deadline, &status))
        return status;
    pdu::Header header;
    // The limit is checked before the vector grows, so a header announcing a huge length costs no
    // memory.
    if (pdu::ParseHeader(fragment->data(), fragment->size(), &header) != RPC_S_OK ||
        header.fragLength > maxBytes)
        return RPC_S_PROTOCOL_ERROR;
    fragment->resize(header.fragLength);
    if (!ReadExact(fragment->data() + pdu::kHeaderSize, header.fragLength - pdu::kHeaderSize, deadline,
                   &status))
        return status;
    return RPC_S_OK;
}

// Returns true once every byte is handed over. After false, part of the fragment may have gone
// out, so the stream cannot carry another one. The waits have no deadline; a vanished peer or
// Shutdown ends them.
bool Stream::Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data() + done, int(bytes.size() - done));
            if (n <= 0) {
                int e = SSL_get_error(ssl_, int(n));
                // OpenSSL wants an interrupted write repeated with the same data. As done has not
                // moved, the next round passes the same pointer and length.
                if ((e == SSL_ERROR_WANT_WRITE && WaitFor(POLLOUT, std::nullopt)) ||
                    (e == SSL_ERROR_WANT_READ && WaitFor(POLLIN, std::nullopt)))
                    continue;
                ERR_clear_error();
                return false;
            }
        } else {
            n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(POLLOUT, std::nullopt))
                continue;
            if (n <= 0)
                return false;
        }
        done += size_t(n);
    }
    return true;
}

// Tells whether a connection at rest can carry another call, by looking in the three places where
// bytes may wait: the read-ahead buffer, OpenSSL and the socket.
bool Stream::Idle() {
    if (aheadPos_ < aheadEnd_)
        return false; // stray bytes: not reusable
    if (ssl_ && SSL_pending(ssl_) > 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    return r == 0; // readable means EOF or stray bytes: not reusable
}

// Needs a blocking descriptor, because SSL_connect is called once and a request to wait would
// count as failure; Connect clears O_NONBLOCK for this reason. After a failure ssl_ stays set and
// the destructor frees it.
bool Stream::StartTlsClient() {
    IgnoreSigpipe();
    SSL_CTX* ctx = ClientContext();
    if (!ctx)
        return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1 && SSL_get_verify_result(ssl_) == X509_V_OK;
    ERR_clear_error();
    return ok;
}

// The deadline takes hold only on a non-blocking descriptor, where SSL_accept returns to this loop
// instead of waiting by itself.
bool Stream::StartTlsServer(const Deadline& deadline) {
    IgnoreSigpipe();
    SSL_CTX* ctx = ServerContext();
    if (!ctx)
        return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    for (;;) {
        int r = SSL_accept(ssl_);
        if (r == 1)
            break;
        int e = SSL_get_error(ssl_, r);
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        // WaitFor returns true when bytes are ready even if the deadline has passed, so the time
        // is tested again; a peer sending a little at a time cannot stretch the handshake. Without
        // a deadline RemainingMs gives -1 and this test stays out of the way.
        if (!events || !WaitFor(events, deadline) || RemainingMs(deadline) == 0) {
            ERR_clear_error();
            return false;
        }
    }
    ERR_clear_error();
    return true;
}

// Sets *stream only together with RPC_S_OK. comTimeout plays a part for TCP alone.
RPC_STATUS Connect(const Target& target, unsigned comTimeout, std::unique_ptr<Stream>* stream) {
    if (target.protseq != Protseq::Tcp) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return RPC_S_OUT_OF_RESOURCES;
        // The zeroed structure supplies the end of the string; the path must be shorter than
        // sun_path, as ResolveEndpoint makes sure.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, target.path.c_str(), target.path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // Kept first, since close may change errno.
            int e = errno;
            ::close(fd);
            return e == EAGAIN ? RPC_S_SERVER_TOO_BUSY : RPC_S_SERVER_UNAVAILABLE;
        }
        *stream = std::make_unique<Stream>(fd, target.protseq);
        return RPC_S_OK;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string port = std::to_string(target.port);
    if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &list) != 0)
        return RPC_S_SERVER_UNAVAILABLE;
    // The com time-out bounds how long each connection attempt may take.
    int waitMs = comTimeout >= RPC_C_BINDING_INFINITE_TIMEOUT ? -1 : 1000 * (1 << std::min(comTimeout, 5u));
    RPC_STATUS status = RPC_S_SERVER_UNAVAILABLE;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and poll can bound the attempt.
        int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            continue;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            // waitMs doubles with each step of comTimeout: 0 gives 1 second, 3 gives 8, and 5 or
            // more gives 32, up to the infinite setting, which becomes -1.
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A refused connection makes the socket writable too, so SO_ERROR decides whether it
            // succeeded.
            r = (::poll(&p, 1, waitMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                 err == 0)
                    ? 0
                    : -1;
        }
        if (r != 0) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // From here the Stream owns the descriptor and closes it on failure. A failed handshake
        // ends the loop; later addresses are not tried.
        auto s = std::make_unique<Stream>(fd, Protseq::Tcp);
        if (!s->StartTlsClient()) {
            status = ERROR_ACCESS_DENIED; // a server we cannot verify is not talked to
            break;
        }
        *stream = std::move(s);
        status = RPC_S_OK;
        break;
    }
    ::freeaddrinfo(list);
    return status;
}

namespace {

// Reaches Converse through the data pointer of pam_conv, so it must outlive the PAM handle;
// PamCheck keeps it on its stack.
struct PamSecret {
    std::string password;
};

// Answers each prompt, echoed or not, with the password; other messages get the null reply that
// calloc left. The array and strings come from the malloc family because PAM's side releases them
// with free.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* secret = static_cast<PamSecret*>(data);
    auto* out = static_cast<pam_response*>(::calloc(size_t(count), sizeof(pam_response)));
    if (!out)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF || messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            out[i].resp = ::strdup(secret->password.c_str());
    }
    *responses = out;
    return PAM_SUCCESS;
}

} // namespace

// Copies the settings under the lock and releases it before calling PAM, which can be slow. *uid
// is written only when the password, the account check and the lookup have all succeeded.
bool PamCheck(const std::wstring& user, const std::wstring& password, uint32_t* uid) {
    std::string service, folder;
    {
        std::lock_guard<std::mutex> lock(g_pamMutex);
        service = g_pamService;
        folder = g_pamFolder;
    }
    // strdup in Converse stops at a zero, so a password with one inside would be tried as just its
    // first part.
    if (!AcceptableUserName(user) || password.empty() || password.find(L'\0') != std::wstring::npos)
        return false;
    std::string name = platform::ToUtf8(user);
    PamSecret secret{platform::ToUtf8(password)};
    pam_conv conv{Converse, &secret};
    pam_handle_t* handle = nullptr;
    bool ok = false;
    if (::pam_start_confdir(service.c_str(), name.c_str(), &conv, folder.empty() ? nullptr : folder.c_str(),
                            &handle) == PAM_SUCCESS) {
        // The first call checks the password, the second whether the account may be used now, for
        // example that it has not expired.
        ok = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK) == PAM_SUCCESS &&
             ::pam_acct_mgmt(handle, PAM_SILENT) == PAM_SUCCESS;
        ::pam_end(handle, ok ? PAM_SUCCESS : PAM_AUTH_ERR);
    }
    OPENSSL_cleanse(secret.password.data(), secret.password.size());
    if (!ok)
        return false;
    // A user PAM accepts but the account database does not know is refused, as there is no uid to
    // return.
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    *uid = found->pw_uid;
    return true;
}

// Checks form, not existence. It turns down control characters and the Unicode line and paragraph
// separators, so an accepted name stays on one line when printed.
bool AcceptableUserName(const std::wstring& user) {
    if (user.empty() || user.size() > 256)
        return false;
    return std::none_of(user.begin(), user.end(), [](wchar_t c) {
        return (c >= 0 && c < 0x20) || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
    });
}

// Finds the uid without checking a password, so success says that the account exists, not who is
// asking. An entry too large for the buffer counts as not found.
bool AccountUid(const std::wstring& user, uint32_t* uid) {
    if (!AcceptableUserName(user))
        return false;
    std::string name = platform::ToUtf8(user);
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    *uid = found->pw_uid;
    return true;
}

// Gives an empty string when the peer is unknown or the socket is neither IPv4 nor IPv6, as with
// Unix-domain sockets.
std::string PeerAddress(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
    return text;
}

// A uid without an account still gets a printable form: 1234 becomes "#1234".
std::wstring AccountName(uint32_t uid) {
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found)
        return platform::FromUtf8(found->pw_name);
    return L"#" + std::to_wstring(uid);
}

} // namespace detail
} // namespace platform::rpc
