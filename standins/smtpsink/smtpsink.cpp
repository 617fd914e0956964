// smtpsink: a small SMTP server on the loopback interface for tests and the demo.
// Every message it accepts is written to the output folder as NNNN.eml (the DATA
// text with dot-stuffing removed, written under a temporary name and renamed, so
// a reader never sees half a message); every session step goes to the journal.
//
//   smtpsink --dir <folder> [--port N] [--port-file F] [--journal F]
//            [--user U --password P] [--require-auth] [--mechanisms "PLAIN LOGIN NTLM"]
//
// Port 0 (the default) takes a free port; the chosen one is printed and written to
// the port file. With an account, AUTH PLAIN and LOGIN check it; NTLM, when
// advertised, is always refused after the client's first message (there is no
// account database to check its answer against). --require-auth refuses MAIL from
// a session that has not logged on (530). Ends on SIGTERM or SIGINT.
//
// Journal lines: "<session> connect", "<session> AUTH <mechanism> accepted <user>",
// "<session> AUTH <mechanism> refused", "<session> MAIL refused 530",
// "<session> message <file> from <addr> to <addr>[,<addr>...]" (the null sender of a
// bounce as "<>"), "<session> quit". Files it writes are readable by its account only.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Settings that main fills from the command line before any session thread starts; afterwards the
// threads only read them, so no lock guards them. An empty user means there is no account: EHLO
// then offers no AUTH, and Auth answers 504.
struct Options {
    std::string dir, portFile, journal, user, password;
    std::string mechanisms = "PLAIN LOGIN";
    int port = 0;
    bool requireAuth = false;
};

Options g_options;
// Guards g_sequence and the writing of journal lines. It is not recursive, so Journal must not be
// called while it is held; Save gives it up before Run journals the message.
std::mutex g_lock;
int g_sequence = 0;
std::atomic<int> g_sessions{0};

// The lock is held for the whole call, so lines of different sessions do not mix on the console or
// in the file. The file is opened and closed for each line, which puts the line within a reader's
// reach as soon as the call returns.
void Journal(int session, const std::string& line) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::string text = std::to_string(session) + " " + line;
    std::cout << "smtpsink: " << text << std::endl;
    if (!g_options.journal.empty()) {
        std::ofstream out(g_options.journal, std::ios::app);
        out << text << "\n";
    }
}

// Each character adds six bits to value, and a byte is taken whenever eight are waiting; bits
// holds the number waiting, less eight. For "QUJD" the indexes are 16, 20, 9 and 3: after the
// second, value is 1044 and bits is 4, and 1044 >> 4 is 65, 'A'. The next two characters give 'B'
// and 'C', and bits is back at -8.
std::string Base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : in) {
        size_t at = chars.find(c);
        // Padding '=' and other characters outside the alphabet are skipped, not refused, so wrong
        // input shows up only as a failed comparison in Auth.
        if (at == std::string::npos)
            continue;
        value = (value << 6) + int(at);
        bits += 6;
        if (bits >= 0) {
            out += char((value >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The spaces around both the list and the name make this a whole-word match: "LOG" is not found in
// " PLAIN LOGIN ". The mechanism must already be in upper case, as Auth passes it.
bool Advertised(const std::string& mechanism) {
    std::string list = " " + Upper(g_options.mechanisms) + " ";
    return list.find(" " + mechanism + " ") != std::string::npos;
}

// One client connection, served on its own thread from greeting to close. It owns the descriptor
// and closes it on destruction. The envelope fields keep one rule: to_ has entries only while
// mail_ is true, so wherever mail_ is cleared to_ must be cleared with it.
class Session {
public:
    Session(int fd, int id) : fd_(fd), id_(id) {}
    ~Session() { close(fd_); }

    // Reads one command at a time until QUIT or until ReadLine fails. Journal lines are written
    // before the matching reply, so a client that has its answer can already find the event in the
    // journal.
    void Run() {
        Journal(id_, "connect");
        Send("220 smtpsink ESMTP ready");
        std::string line;
        while (ReadLine(line)) {
            std::string verb = Upper(line.substr(0, line.find(' ')));
            std::string rest = line.size() > verb.size() ? line.substr(verb.size() + 1) : std::string();
            if (verb == "EHLO") {
                // A dash after the code says that more lines follow and a space marks the last
                // one, so an added extension line has to go before the SIZE line.
                Send("250-smtpsink greets you");
                if (!g_options.user.empty() && !g_options.mechanisms.empty())
                    Send("250-AUTH " + Upper(g_options.mechanisms));
                Send("250-8BITMIME");
                Send("250 SIZE 52428800");
            } else if (verb == "HELO") {
                Send("250 smtpsink");
            } else if (verb == "AUTH") {
                Auth(rest);
            } else if (verb == "MAIL") {
                if (g_options.requireAuth && !authenticated_) {
                    Journal(id_, "MAIL refused 530");
                    Send("530 5.7.0 Authentication required");
                    continue;
                }
                from_ = Address(rest);
                // A second MAIL starts the envelope afresh, so recipients given for the earlier
                // sender are not carried over.
                to_.clear();
                mail_ = true;
                Send("250 2.1.0 OK");
            } else if (verb == "RCPT") {
                if (!mail_) {
                    Send("503 5.5.1 MAIL first");
                    continue;
                }
                to_.push_back(Address(rest));
                Send("250 2.1.5 OK");
            } else if (verb == "DATA") {
                // Recipients are taken only after MAIL, so this one test also covers a missing
                // MAIL.
                if (to_.empty()) {
                    Send("503 5.5.1 RCPT first");
                    continue;
                }
                Send("354 End data with <CR><LF>.<CR><LF>");
                std::string content;
                // When the connection ends before the closing dot, the partial text is thrown
                // away: nothing is saved, and the session leaves the loop as a disconnect.
                if (!ReadData(content))
                    break;
                // The file is stored and journaled before the 250 goes out, so a client may look
                // for both as soon as it has the reply.
                std::string file = Save(content);
                std::string recipients;
                for (const std::string& r : to_)
                    recipients += (recipients.empty() ? "" : ",") + r;
                Journal(id_, "message " + file + " from " + (from_.empty() ? "<>" : from_) + " to " +
                                 recipients);
                from_.clear();
                to_.clear();
                mail_ = false;
                Send(file.empty() ? "451 4.3.0 Cannot store the message" : "250 2.0.0 OK queued as " + file);
            } else if (verb == "RSET") {
                from_.clear();
                to_.clear();
                mail_ = false;
                Send("250 OK");
            } else if (verb == "NOOP") {
                Send("250 OK");
            } else if (verb == "QUIT") {
                // QUIT returns from here, so a session's journal ends with either "quit" or
                // "disconnect", not both.
                Journal(id_, "quit");
                Send("221 2.0.0 Bye");
                return;
            } else {
                Send("502 5.5.2 Command not implemented");
            }
        }
        Journal(id_, "disconnect");
    }

private:
    // Runs one logon exchange. PLAIN and LOGIN fill user and password and fall through to the
    // shared comparison at the end; other advertised mechanisms are refused in their own branch.
    // If the client goes away in the middle, the method returns without a reply or a journal line
    // and leaves Run to end the session.
    void Auth(const std::string& args) {
        std::string mechanism = Upper(args.substr(0, args.find(' ')));
        std::string initial = args.find(' ') == std::string::npos ? "" : args.substr(args.find(' ') + 1);
        if (g_options.user.empty() || !Advertised(mechanism)) {
            Journal(id_, "AUTH " + mechanism + " refused");
            Send("504 5.5.4 Unrecognized authentication type");
            return;
        }
        std::string user, password;
        if (mechanism == "PLAIN") {
            // The client may send its response on the AUTH line itself; only when it did not does
            // an empty 334 challenge ask for it.
            if (initial.empty()) {
                Send("334 ");
                if (!ReadLine(initial))
                    return;
            }
            std::string decoded = Base64Decode(initial);
            // The decoded text is an authorization identity, a zero byte, the user, a zero byte
            // and the password. For "\0bob\0pw", a is 0 and b is 4, so user is the three bytes
            // from 1 and password starts at 5. With fewer than two zero bytes, user stays empty
            // and cannot match, since an empty configured user was turned away above.
            size_t a = decoded.find('\0');
            size_t b = a == std::string::npos ? a : decoded.find('\0', a + 1);
            if (b != std::string::npos) {
                user = decoded.substr(a + 1, b - a - 1);
                password = decoded.substr(b + 1);
            }
        } else if (mechanism == "LOGIN") {
            // A response on the AUTH line counts as the user name, so only the password is then
            // asked for.
            std::string line = initial;
            if (line.empty()) {
                Send("334 VXNlcm5hbWU6");
                if (!ReadLine(line))
                    return;
            }
            user = Base64Decode(line);
            Send("334 UGFzc3dvcmQ6");
            if (!ReadLine(line))
                return;
            password = Base64Decode(line);
        } else {
            // NTLM and anything else: read the client's first message, then refuse.
            if (initial.empty()) {
                Send("334 ");
                std::string ignored;
                if (!ReadLine(ignored))
                    return;
            }
            Journal(id_, "AUTH " + mechanism + " refused");
            Send("535 5.7.8 Authentication credentials invalid");
            return;
        }
        if (user == g_options.user && password == g_options.password) {
            // Lasts until the connection closes: RSET clears the envelope but not the logon, and a
            // later failed AUTH leaves it as it is.
            authenticated_ = true;
            Journal(id_, "AUTH " + mechanism + " accepted " + user);
            Send("235 2.7.0 Authentication successful");
        } else {
            Journal(id_, "AUTH " + mechanism + " refused");
            Send("535 5.7.8 Authentication credentials invalid");
        }
    }

    // Takes the text between '<' and the first '>' after it: "FROM:<>" gives an empty string, the
    // null sender. Without such a pair the argument comes back whole, "FROM:" included.
    static std::string Address(const std::string& args) {
        size_t open = args.find('<');
        size_t close = args.find('>', open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos)
            return args;
        return args.substr(open + 1, close - open - 1);
    }

    // Returns the file name, or an empty string on failure, which Run turns into a 451 reply.
    std::string Save(const std::string& content) {
        int number;
        {
            // Only the number is taken under the lock. Sessions can then write their files at the
            // same time, as no two share a name; a failed save leaves a gap in the numbers.
            std::lock_guard<std::mutex> guard(g_lock);
            number = ++g_sequence;
        }
        char name[32];
        // Four digits are the least width, not a limit: 7 gives "0007.eml" and 10000 gives
        // "10000.eml".
        std::snprintf(name, sizeof name, "%04d.eml", number);
        std::string path = g_options.dir + "/" + name;
        // The temporary file sits in the same folder, so the rename stays within one file system,
        // and its leading dot keeps it out of plain listings. The inner block closes the stream
        // before the rename, so the final name appears only after the text has been written out.
        std::string temporary = g_options.dir + "/." + name + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary);
            out << content;
            if (!out)
                return std::string();
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0)
            return std::string();
        return name;
    }

    // Collects lines up to a lone dot and puts back the CR LF that ReadLine removed. A leading dot
    // is dropped after the end test, so "..dot" becomes ".dot" and a sent ".." is stored as "."
    // without ending the message.
    bool ReadData(std::string& content) {
        std::string line;
        while (ReadLine(line)) {
            if (line == ".")
                return true;
            if (!line.empty() && line[0] == '.')
                line.erase(0, 1);
            content += line + "\r\n";
        }
        return false;
    }

    // Returns the next line without its CR LF; a bare LF does not end a line. Bytes received
    // beyond the line stay in buffer_ for the next call, so commands or mail text that arrive
    // together are taken one by one.
    bool ReadLine(std::string& line) {
        line.clear();
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            // Reached only when no complete line is buffered, so it bounds a single unfinished
            // line at about 1 MiB, not a whole message.
            if (buffer_.size() > (1u << 20))
                return false;
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the client closed. A negative result also covers the receive timeout set
            // in main, so a silent client ends its session here.
            if (n <= 0)
                return false;
            buffer_.append(chunk, size_t(n));
        }
    }

    // Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE would end the whole process. A failure is not
    // reported.
    void Send(const std::string& line) {
        std::string text = line + "\r\n";
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }

    int fd_;
    int id_;
    std::string buffer_;
    // A bounce has the null sender "<>": MAIL is given even when from_ is empty.
    std::string from_;
    bool mail_ = false;
    std::vector<std::string> to_;
    bool authenticated_ = false;
};

void Usage() {
    std::cerr << "usage: smtpsink --dir <folder> [--port N] [--port-file F] [--journal F] "
                 "[--user U --password P] [--require-auth] [--mechanisms \"PLAIN LOGIN NTLM\"]\n";
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop does not
        // read the value as an option. An option without its value ends the program with status 2.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            out = argv[++i];
        };
        std::string number;
        if (a == "--dir")
            value(g_options.dir);
        else if (a == "--port") {
            value(number);
            g_options.port = std::atoi(number.c_str());
        } else if (a == "--port-file")
            value(g_options.portFile);
        else if (a == "--journal")
            value(g_options.journal);
        else if (a == "--user")
            value(g_options.user);
        else if (a == "--password")
            value(g_options.password);
        else if (a == "--mechanisms")
            value(g_options.mechanisms);
        else if (a == "--require-auth")
            g_options.requireAuth = true;
        else {
            Usage();
            return 2;
        }
    }
    if (g_options.dir.empty()) {
        Usage();
        return 2;
    }
    // Messages and the journal hold mail data: readable by this account only.
    umask(077);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(g_options.port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        std::cerr << "smtpsink: cannot listen on 127.0.0.1:" << g_options.port << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    socklen_t length = sizeof address;
    // With port 0 the system chose the port at bind, so the real number has to be read back from
    // the socket.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    if (!g_options.portFile.empty()) {
        // Written only once the socket is listening, and renamed into place, so whoever waits for
        // this file finds a whole number and can connect at once.
        std::string temporary = g_options.portFile + ".tmp";
        {
            std::ofstream out(temporary);
            out << port << "\n";
        }
        std::rename(temporary.c_str(), g_options.portFile.c_str());
    }
    std::cout << "smtpsink: listening on 127.0.0.1:" << port << ", messages into " << g_options.dir
              << std::endl;

    // SIGTERM and SIGINT end the accept loop; sessions are detached threads.
    sigset_t stop;
    // The signals are blocked before the first thread is created, because threads inherit the
    // mask. If one thread had them unblocked, the default action could end the process there
    // instead of waking sigwait.
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::thread([listener, stop] {
        int sig = 0;
        sigwait(&stop, &sig);
        shutdown(listener, SHUT_RDWR);
        // Leaves without running static destructors, since detached sessions may still be using
        // g_options and g_lock. If the shutdown wakes accept first, main returns 0, so the status
        // is the same.
        std::_Exit(0);
    }).detach();

    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // A client that sends nothing for 120 seconds makes recv fail, which ends its session and
        // thread.
        timeval timeout = {120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Replies go out a line at a time; without this each multi-line reply waits
        // for the client's delayed acknowledgement.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        int id = ++g_sessions;
        // The values are copied into the thread because fd and id belong to this pass of the loop.
        // The temporary Session closes fd when Run returns.
        std::thread([fd, id] { Session(fd, id).Run(); }).detach();
    }
}
