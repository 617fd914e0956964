/*
 * Runs the smtpsink program as a child process and reads back what it leaves in a folder. The
 * constructor makes the folder, starts the program and waits for its port file; on failure error_
 * holds the reason. Messages, Journal and Events read the files anew at each call, so a test sees
 * what has been written up to then.
 */
#include "testsupport/SmtpSinkFixture.h"

#include "testsupport/TestMachine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

SmtpSinkFixture::SmtpSinkFixture(const std::string& arguments) {
    char pattern[] = "/tmp/smtpsink-XXXXXX";
    const char* machine = std::getenv("STRATA_MACHINE");
    // Inside the test machine's folder when the variable names one, else directly in /tmp.
    std::string base = machine && *machine ? std::string(machine) + "/smtpsink-XXXXXX" : pattern;
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        error_ = "mkdtemp failed";
        return;
    }
    folder_ = name.data();
    std::filesystem::create_directories(folder_ + "/mail");
    // exec replaces the shell with smtpsink, so pid_ is the program's own and StopChild's signal
    // reaches it. The arguments stay unquoted so that the shell splits them into options.
    std::string command = "exec '" + BinPath("smtpsink") + "' --dir '" + folder_ + "/mail' --port-file '" +
                          folder_ + "/port' --journal '" + folder_ + "/journal' " + arguments;
    pid_ = StartChild("/bin/sh", {"sh", "-c", command}, folder_ + "/output");
    if (pid_ < 0) {
        error_ = "fork failed";
        return;
    }
    // The program writes the port file once it listens.
    if (WaitUntilReady(pid_, [&] {
            std::ifstream in(folder_ + "/port");
            return in >> port_ && port_ > 0;
        }))
        return;
    // WaitUntilReady sets pid_ to -1 when the child ended; otherwise it still runs and the
    // destructor stops it.
    error_ =
        pid_ < 0 ? "smtpsink ended: " + ReadFile(folder_ + "/output") : "smtpsink did not report its port";
}

SmtpSinkFixture::~SmtpSinkFixture() {
    StopChild(pid_);
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

std::vector<std::string> SmtpSinkFixture::Messages() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder_ + "/mail", ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0 && name[0] != '.')
            names.push_back(name);
    }
    // Directory order is arbitrary. Sorting by name gives the numeric order while the numbers have
    // equal width: 0002.eml comes before 0010.eml.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& name : names)
        out.push_back(ReadFile(folder_ + "/mail/" + name));
    return out;
}

std::vector<std::string> SmtpSinkFixture::Journal() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(folder_ + "/journal"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> SmtpSinkFixture::Events() const {
    std::vector<std::string> events;
    for (const std::string& line : Journal()) {
        // "3 QUIT" becomes "QUIT"; a line without a blank is kept whole.
        size_t blank = line.find(' ');
        events.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return events;
}

} // namespace testsupport
