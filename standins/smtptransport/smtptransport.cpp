// smtptransport: the SMTP transport of a mail server, as far as its event sinks see it.
// It loads the sinks that a bindings file names, hands them messages through the
// transport's mail message object and applies what they decide (see TransportHost.h).
//
//   smtptransport --bindings <file> --eml <message.eml> --envelope <file> --out <folder>
//                 [--attempts <n>] [--retry-ms <ms>]
//   smtptransport --bindings <file> --listen <port> --out <folder> [--messages <n>]
//                 [--max-size <bytes>] [--attempts <n>] [--retry-ms <ms>]
//
// With --eml one message is run: <folder>/final.eml receives the delivered message and
// <folder>/record.txt what happened (also printed). With --listen it reads SMTP itself
// on 127.0.0.1 (port 0: any free port, printed as "listening on <port>") and writes
// <folder>/<n>.eml and <folder>/<n>.txt per message, n counting from 1; --messages
// ends it after that many messages.
#include "standins/smtptransport/SmtpListener.h"
#include "standins/smtptransport/TransportHost.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

STRATA_EXE_MODULE(_AtlModule)

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

int Usage() {
    std::fprintf(
        stderr, "usage: smtptransport --bindings <file> (--eml <file> --envelope <file> | --listen <port>)"
                " --out <folder> [--messages <n>] [--max-size <bytes>] [--attempts <n>] [--retry-ms <ms>]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string bindings, eml, envelope, out;
    int listen = -1;
    unsigned messages = 0;
    size_t maxSize = 32u << 20;
    smtptransport::HostOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--bindings")
                bindings = next();
            else if (a == "--eml")
                eml = next();
            else if (a == "--envelope")
                envelope = next();
            else if (a == "--out")
                out = next();
            else if (a == "--listen")
                listen = std::stoi(next());
            else if (a == "--messages")
                messages = unsigned(std::stoul(next()));
            else if (a == "--max-size")
                maxSize = size_t(std::stoull(next()));
            else if (a == "--attempts")
                options.maxAttempts = unsigned(std::stoul(next()));
            else if (a == "--retry-ms")
                options.retryInterval = std::chrono::milliseconds(std::stoul(next()));
            else
                return Usage();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "smtptransport: %s\n", e.what());
            return Usage();
        }
    }
    if (bindings.empty() || out.empty() || (eml.empty() == (listen < 0)) ||
        (!eml.empty() && envelope.empty()))
        return Usage();

    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        std::fprintf(stderr, "smtptransport: COM does not start\n");
        return 1;
    }
    int rc = 0;
    try {
        mkdir(out.c_str(), 0700);
        smtptransport::TransportHost host(smtptransport::ParseBindings(ReadFile(bindings)), options);
        std::wstring failed;
        HRESULT hr = host.Load(&failed);
        if (FAILED(hr))
            throw std::runtime_error("cannot create sink " + platform::ToUtf8(failed) + ": " +
                                     std::to_string(long(hr)));
        if (!eml.empty()) {
            CComPtr<IMailMsgProperties> msg;
            hr = platform::smtp::CreateMailMsg(smtptransport::ParseEnvelope(ReadFile(envelope)),
                                               ReadFile(eml), &msg.p);
            if (FAILED(hr))
                throw std::runtime_error("cannot make the message: " + std::to_string(long(hr)));
            smtptransport::Outcome o = host.Run(msg);
            if (o.delivery == smtptransport::Delivery::Delivered)
                WriteFile(out + "/final.eml", o.content);
            std::string record = smtptransport::RecordText(o);
            WriteFile(out + "/record.txt", record);
            std::fputs(record.c_str(), stdout);
        } else {
            smtptransport::SmtpListener listener(host, out, messages, maxSize);
            int port = listener.Open(listen);
            std::printf("listening on %d\n", port);
            std::fflush(stdout);
            listener.Serve();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smtptransport: %s\n", e.what());
        rc = 1;
    }
    CoUninitialize();
    return rc;
}
