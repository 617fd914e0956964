// A message taken apart for the virus scan of the stream scanner: the entries a scan
// agent hands over (the message body, then every attachment, each decoded), and the
// message put together again after the scan replaced some of them.
//
// What a caller may rely on:
// - Entry 0 is the body: the decoded content of every part that has no file name,
//   in message order, named "Body of the message: "<subject>" From: <sender> At:
//   <date>". Every part with a file name, and every attached message, is an entry
//   of its own (keys 1, 2, ... in message order) with its decoded content; an attached
//   message is handed over whole.
// - A message the MIME reader cannot take apart is handed over whole as the body, so
//   nothing goes unscanned.
// - Apply replaces each entry whose updated properties carry "FileBody" with a
//   text/plain part holding that text (UTF-8) under the updated "FileName"; for the
//   body, every part without a file name gets the text. Every other part, and every
//   header, stays byte for byte. It returns false when nothing was replaced.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/ScanAgent/ScanAgent.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace milter {

class ScanMessage {
public:
    ScanMessage(const std::string& raw, const std::string& subject, const std::string& sender,
                const std::string& date);
    ~ScanMessage();
    ScanMessage(const ScanMessage&) = delete;
    ScanMessage& operator=(const ScanMessage&) = delete;

    const std::vector<scanagent::Entry>& Entries() const { return entries_; }
    bool Apply(const std::map<LONG, PropertyMap>& updated);
    // The whole message as it is now (CR LF line ends).
    std::string Raw() const;

private:
    struct Parsed;
    std::unique_ptr<Parsed> parsed_;
    std::vector<scanagent::Entry> entries_;
    std::string raw_;
};

} // namespace milter
