// Message framing and the connection to the manager, which is started on demand.
#include "platform/service/ScmProtocol.h"

#include "platform/base/Machine.h"
#include "platform/base/WinError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::service::detail {

namespace {

// Carries messages between a client and the manager over a Unix stream socket, and starts the
// manager when a caller asks for it. A message is encoded into one buffer before it is sent; the
// receiving side reads each length first and checks it against these limits before allocating. The
// same limits hold for a blocking read, a read under a deadline and a buffer the caller has
// already filled. Call joins the steps: connect, send, receive one answer, close.
constexpr uint32_t kMaxFields = 4096;
constexpr uint32_t kMaxBytes = 1u << 20;

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE, which by
        // default ends the process. A send may also take fewer bytes than asked, hence the loop.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Reads exactly size bytes; with a deadline, gives up when it has passed and nothing
// more is there to read.
bool ReadAll(int fd, void* data, size_t size, const Clock::time_point* deadline = nullptr) {
    char* p = static_cast<char*>(data);
    while (size) {
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            pollfd pfd{fd, POLLIN, 0};
            // A deadline already passed clamps to 0, so poll still reports bytes that have
            // arrived; the upper bound keeps the value within int. The time left is worked out
            // afresh on each pass, so neither a signal nor a partial read restarts the allowance.
            int r = poll(&pfd, 1, (int)std::clamp<long long>(left, 0, 1 << 30));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
        }
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

// Writes the low byte first whatever the host's byte order: 300 (0x12C) becomes 2C 01 00 00.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += (char)((v >> (8 * i)) & 0xff);
}

int TryConnect() {
    std::string path = SocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path exactly as long as the array is
    // refused.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, which ConnectManager reads to choose its error code.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Starts the daemon detached from the caller: its own session, no inherited
// descriptors, so it outlives the process that needed it.
void SpawnDaemon() {
    std::string program = InstallFolder() + "/strata-scm";
    pid_t child = fork();
    if (child < 0)
        return;
    if (child == 0) {
        setsid();
        // The second fork lets the first child exit at once, so the caller's waitpid returns
        // quickly and leaves no zombie, while the daemon is adopted by another process. Not being
        // the session leader, it cannot gain a controlling terminal by opening one.
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR);
        std::string out = EnsureMachineFolder("run") + "/scm.out";
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(null, 0);
        dup2(log >= 0 ? log : null, 1);
        dup2(log >= 0 ? log : null, 2);
        // Must follow the dup2 calls, which still need the null and log descriptors that this loop
        // may close.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execl(program.c_str(), program.c_str(), "run", (char*)nullptr);
        _exit(127);
    }
    int status;
    waitpid(child, &status, 0);
}

} // namespace

bool SendMessage(int fd, const Message& message) {
    std::string out;
    PutU32(out, (uint32_t)message.size());
    for (const auto& f : message) {
        PutU32(out, (uint32_t)f.size());
        out += f;
    }
    return WriteAll(fd, out.data(), out.size());
}

namespace {

bool Receive(int fd, Message* message, const Clock::time_point* deadline) {
    message->clear();
    unsigned char head[4];
    if (!ReadAll(fd, head, 4, deadline))
        return false;
    // The cast matters for the top byte: 0x80 or more shifted by 24 as an int would reach the sign
    // bit.
    uint32_t count = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
    if (count > kMaxFields)
        return false;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ReadAll(fd, head, 4, deadline))
            return false;
        uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | (uint32_t)head[3] << 24;
        // len is bounded before it is added, so total stays within 2 MiB and cannot wrap.
        if (len > kMaxBytes || (total += len) > kMaxBytes)
            return false;
        std::string field(len, '\0');
        if (len && !ReadAll(fd, &field[0], len, deadline))
            return false;
        message->push_back(std::move(field));
    }
    return true;
}

} // namespace

bool ReceiveMessage(int fd, Message* message) {
    return Receive(fd, message, nullptr);
}

bool ReceiveMessageWithin(int fd, Message* message, int milliseconds) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    return Receive(fd, message, &deadline);
}

// Keeps no state between calls, so a caller can append bytes and decode again from the front. On
// false, *used is untouched and *message may hold the fields decoded so far.
bool DecodeMessage(const std::string& bytes, Message* message, size_t* used) {
    message->clear();
    size_t at = 0;
    auto u32 = [&](uint32_t* v) {
        if (bytes.size() - at < 4)
            return false;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        *v = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
        at += 4;
        return true;
    };
    uint32_t count = 0, total = 0;
    if (!u32(&count) || count > kMaxFields)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        if (!u32(&len) || len > kMaxBytes || (total += len) > kMaxBytes || bytes.size() - at < len)
            return false;
        message->push_back(bytes.substr(at, len));
        at += len;
    }
    *used = at;
    return true;
}

std::string SocketPath() {
    return MachinePath("run/scm.sock");
}
std::string LockPath() {
    return MachinePath("run/scm.lock");
}

int ConnectManager(bool startIfNeeded, unsigned long* error) {
    int fd = TryConnect();
    if (fd >= 0 || !startIfNeeded) {
        if (fd < 0 && error)
            *error = errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : RPC_S_SERVER_UNAVAILABLE;
        return fd;
    }
    EnsureMachineFolder("run");
    SpawnDaemon();
    // SpawnDaemon reports nothing back, so the socket is tried about every 20 ms until the daemon
    // accepts or 20 seconds pass.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        fd = TryConnect();
        if (fd >= 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (error)
        *error = RPC_S_SERVER_UNAVAILABLE;
    return -1;
}

bool Call(const Message& request, Message* answer, unsigned long* error) {
    int fd = ConnectManager(true, error);
    if (fd < 0)
        return false;
    // An answer starts with its code, so one without fields counts as a failed call.
    bool ok = SendMessage(fd, request) && ReceiveMessage(fd, answer) && !answer->empty();
    close(fd);
    if (!ok && error)
        *error = RPC_S_CALL_FAILED;
    return ok;
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? "\x01" : "") + items[i];
    return out;
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    // Empty text stands for an empty list; the loop below would return one empty item instead.
    if (text.empty())
        return out;
    size_t start = 0;
    for (;;) {
        size_t sep = text.find('\x01', start);
        // Empty items between or after separators are kept: "a", a separator and nothing more
        // gives "a" and an empty string.
        out.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    return out;
}

} // namespace platform::service::detail
