// The mark a message carries once the mail filter has scanned it on its way to the
// mailbox, so that the store's next background pass with the same signatures need not
// scan it again.
//
// A header alone would be a promise anyone can make: a sender writes it into a virus,
// a local user hands a message to the delivery agent directly or appends it over IMAP.
// So the header holds a seal: an HMAC under a key of this machine over the scanner
// version and what decides the scan's outcome (the body and the header fields that
// say how to read it). Only a process that can read the machine key makes or checks
// one; a seal copied onto other content, or onto the same body read another way, does
// not verify. Whatever a relay does to the body that changes it (lines cut at 998
// bytes, a re-encoding) breaks the seal too, and the message is simply scanned again.
//
// What a caller may rely on:
// - Stamped returns the message with every stamp field it carried removed and one new
//   field at the end of its header, lines ending as the message's own first line does;
//   false when no seal can be made (the machine key is unreadable).
// - Verify is true only when some stamp field of the message seals its present content
//   for that version. Line ends (CR LF or LF), trailing line ends, header fields other
//   than Content-Type, Content-Transfer-Encoding and MIME-Version, and header fields
//   added above it on the way (Received, Return-Path, Delivered-To) do not matter.
// - CurrentVersion is the scanner version the store's module reports: the VSAPI
//   Version value of the application, 0 when there is none.
#pragma once

#include <cstdint>
#include <string>

namespace scanstamp {

extern const char kHeaderName[];

uint32_t CurrentVersion();
bool Stamped(const std::string& message, uint32_t version, std::string* stamped);
bool Verify(const std::string& message, uint32_t version);

} // namespace scanstamp
