/*
 * Turns the engine's 32-bit result word into text in two independent ways. Text builds the
 * readable form: it first matches whole values, then joins one part per flag with commas. Names
 * lists flag identifiers instead. The exported functions wrap these two and copy the result into
 * the caller's buffer, wide or narrow. The name functions take a size and cut the text to fit,
 * while the text functions take none and rely on the caller for room. Nothing here keeps state
 * between calls.
 */
#include "scanbridge/engineclient/result_flags.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kyrix {

namespace {

constexpr uint32_t kKind = KNOWN_VIRUS | VIRUS_MODIFICATION | UNKNOWN_VIRUS;

// Builds the readable text. With full false, a zero word gives an empty string and a plain
// infected object gets no "infected" part. With kindWhenHandled false, the kind is left out once
// the object was handled: 0x1201 (known virus, archive, deleted) gives "deleted", and with it true
// "infected archive, deleted".
std::string Text(int32_t value, bool full, bool kindWhenHandled) {
    const uint32_t f = uint32_t(value);
    // As a bit pattern -2 is 0xFFFFFFFE, which has almost every flag set, so it must be caught
    // before the bits are read.
    if (value == -2)
        return "no loaded engines";
    // These cases match the whole word only. 0x8000000 alone is "operation in progress", but with
    // one more bit set it goes on to the bit by bit part below.
    switch (f) {
    case 0:
        return full ? "Ok" : "";
    // This is the mail and container bits together and nothing else; without the case it would
    // read as "mail".
    case 0x180000:
        return "clean";
    case 0xFFFFFFFFu:
        return "fatal error occured";
    case 0x80000000u:
        return "scan error";
    case 0x10000000u:
        return "no loaded engines";
    case 0x8000000u:
        return "operation in progress";
    default:
        break;
    }
    std::string text;
    const bool infected = (f & kKind) != 0;
    if (kindWhenHandled || !result_was_handled(value)) {
        if (f & SR_FILE_IS_ARCHIVE)
            text = infected ? "infected archive" : "archive";
        else if (f & SR_FILE_IS_MAIL)
            text = infected ? "infected mail" : "mail";
        else if (f & SR_FILE_IS_CONTAINER)
            text = infected ? "infected container" : "container";
        else if (infected && full)
            text = "infected";
    }
    auto add = [&](const char* part) {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    if (f & SR_CAN_NOT_BE_CURED)
        add("incurable");
    // At most one outcome is named, the first that matches, so a word with both the deleted and
    // cured bits reads "deleted".
    if (f & SR_FILE_DELETED)
        add("deleted");
    else if (f & SR_FILE_QUARANTINED)
        add("quarantined");
    else if (f & SR_FILE_LOCKED)
        add("locked");
    else if (f & SR_FILE_IS_CURED)
        add("cured");
    else if (f & SR_FILE_IGNORED)
        add("ignored");
    // Unlike the outcomes above, these add up, and the table order is the order in the text.
    static const struct {
        uint32_t bit;
        const char* text;
    } kErrors[] = {{SR_ARC_NO_MEMORY, "no enough memory"},
                   {SR_ARC_INCOMPLETE, "incomplete"},
                   {SR_ARC_PACKED_ERR, "unpack error"},
                   {SR_FILE_WRITE_ERR, "write error"},
                   {SR_FILE_QUARANTINE_ERR, "quarantine error"},
                   {SR_FILE_DELETE_ERR, "delete error"},
                   {SR_FILE_CURE_ERR, "cure error"},
                   {SR_FILE_PACKED_ERR, "decompression error"},
                   {SR_FILE_PASSWORD, "password protected"},
                   {SR_FILE_CRC_ERROR, "CRC error"},
                   {SR_HEADER_CRC_ERROR, "header CRC error"},
                   {SR_ARCHIVE_TOO_DEEP, "too deep"},
                   {SR_ARCHIVE_OBJ_RESTRICTION, "has skipped objects"},
                   {SR_ARCHIVE_TOO_LONG, "too long"},
                   {SR_TIMED_OUT, "timed out"}};
    for (const auto& e : kErrors)
        if (f & e.bit)
            add(e.text);
    // The two bits together have a meaning of their own: 0x800020 gives "file not found", not
    // "read error, directory".
    if ((f & SR_FILE_READ_ERR) && (f & SR_FILE_IS_DIRECTORY)) {
        add("file not found");
    } else {
        if (f & SR_FILE_READ_ERR)
            add("read error");
        if (f & SR_FILE_IS_DIRECTORY)
            add("directory");
    }
    // The mask holds bits 31, 28 and 27, which the parts above have no words for. They are shown
    // in hex so that they are not lost: 0x8000001 ends with "undecoded bits 08000000".
    const uint32_t undecoded = f & 0x98000000u;
    if (undecoded) {
        char part[128];
        std::snprintf(part, sizeof part, "undecoded bits %08x", undecoded);
        add(part);
    }
    return text;
}

// Lists the flag names, starting with exactly one infection kind. When several kind bits are set
// the lowest wins, so 3 gives KNOWN_VIRUS.
std::string Names(int32_t value) {
    if (value == -2)
        return "NO_LOADED_ENGINES";
    if (value == -1)
        return "KYRIX_ERROR";
    const uint32_t f = uint32_t(value);
    std::string names = !(f & kKind)               ? "NOT_INFECTED"
                        : (f & KNOWN_VIRUS)        ? "KNOWN_VIRUS"
                        : (f & VIRUS_MODIFICATION) ? "VIRUS_MODIFICATION"
                                                   : "UNKNOWN_VIRUS";
    // Two tables, because SR_ENGINE_CRASHED is written between them; moving an entry changes the
    // order of the output.
    static const struct {
        uint32_t bit;
        const char* name;
    } kBefore[] =
        {{SR_FILE_IS_CURED, "SR_FILE_IS_CURED"},         {SR_CAN_NOT_BE_CURED, "SR_CAN_NOT_BE_CURED"},
         {SR_FILE_READ_ERR, "SR_FILE_READ_ERR"},         {SR_FILE_WRITE_ERR, "SR_FILE_WRITE_ERR"},
         {SR_FILE_PACKED_ERR, "SR_FILE_PACKED_ERR"},     {SR_FILE_PASSWORD, "SR_FILE_PASSWORD"},
         {SR_FILE_DELETED, "SR_FILE_DELETED"},           {SR_FILE_IS_ARCHIVE, "SR_FILE_IS_ARCHIVE"},
         {SR_FILE_CRC_ERROR, "SR_FILE_CRC_ERROR"},       {SR_HEADER_CRC_ERROR, "SR_HEADER_CRC_ERROR"},
         {SR_ARC_NO_MEMORY, "SR_ARC_NO_MEMORY"},         {SR_ARC_INCOMPLETE, "SR_ARC_INCOMPLETE"},
         {SR_ARC_PACKED_ERR, "SR_ARC_PACKED_ERR"},       {SR_FILE_IS_MAIL, "SR_FILE_IS_MAIL"},
         {SR_FILE_IS_CONTAINER, "SR_FILE_IS_CONTAINER"}, {SR_FILE_IGNORED, "SR_FILE_IGNORED"}},
      kAfter[] = {{SR_FILE_QUARANTINE_ERR, "SR_FILE_QUARANTINE_ERR"},
                  {SR_FILE_DELETE_ERR, "SR_FILE_DELETE_ERR"},
                  {SR_FILE_CURE_ERR, "SR_FILE_CURE_ERR"},
                  {SR_FILE_LOCKED, "SR_FILE_LOCKED"},
                  {SR_ARCHIVE_OBJ_RESTRICTION, "SR_ARCHIVE_OBJ_RESTRICTION"},
                  {SR_ARCHIVE_TOO_LONG, "SR_ARCHIVE_TOO_LONG"},
                  {SR_IN_PROGRESS, "SR_IN_PROGRESS"},
                  {SR_NOT_READY, "SR_NOT_READY"},
                  {SR_ARCHIVE_TOO_DEEP, "SR_ARCHIVE_TOO_DEEP"},
                  {SR_TIMED_OUT, "SR_TIMED_OUT"}};
    for (const auto& n : kBefore)
        if (f & n.bit)
            names += std::string(", ") + n.name;
    // A negative value means bit 31 is set; -1 and -2 have already returned above.
    if (value < 0)
        names += ", SR_ENGINE_CRASHED";
    for (const auto& n : kAfter)
        if (f & n.bit)
            names += std::string(", ") + n.name;
    return names;
}

} // namespace

// There is no size argument: the buffer must hold the whole text and its terminator.
void result_flags_text(wchar_t* text, int32_t flags, bool full) {
    std::string t = Text(flags, full, false);
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended.
    for (size_t i = 0; i < t.size(); ++i)
        text[i] = wchar_t(static_cast<unsigned char>(t[i]));
    text[t.size()] = 0;
}

void result_flags_text_narrow(char* text, int32_t flags, bool full) {
    std::string t = Text(flags, full, true);
    std::memcpy(text, t.c_str(), t.size() + 1);
}

void result_flags_names(char* buffer, size_t size, int32_t flags) {
    if (!buffer || size == 0)
        return;
    std::string names = Names(flags);
    // One place is kept for the terminator: with size 5, "NOT_INFECTED" becomes "NOT_".
    size_t n = std::min(names.size(), size - 1);
    std::memcpy(buffer, names.data(), n);
    buffer[n] = 0;
}

// The size counts wide characters, not bytes.
void result_flags_names_wide(wchar_t* buffer, size_t size, int32_t flags) {
    if (!buffer || size == 0)
        return;
    std::string names = Names(flags); // ASCII only: the ANSI conversion is one to one
    size_t n = std::min(names.size(), size - 1);
    for (size_t i = 0; i < n; ++i)
        buffer[i] = wchar_t(names[i]);
    buffer[n] = 0;
}

// One of the four bits is enough. Locked and incurable do not count as handled, so Text still
// names the kind for them.
bool result_was_handled(int32_t flags) {
    return (uint32_t(flags) & (SR_FILE_IS_CURED | SR_FILE_DELETED | SR_FILE_QUARANTINED | SR_FILE_IGNORED)) !=
           0;
}

// The type is a plain number, not a set of flag bits, and 3 falls to the default text. The strings
// are literals and must not be freed.
const wchar_t* infection_type_text(uint32_t type) {
    switch (type) {
    case 0:
        return L"OK";
    case 1:
        return L"infected with";
    case 2:
        return L"infected with modification of";
    case 4:
        return L"probably infected with";
    case 5:
        return L"is adware program";
    case 6:
        return L"is dialer program";
    case 7:
        return L"is joke program";
    case 8:
        return L"is riskware program";
    case 9:
        return L"is hacktool program";
    default:
        return L"unknown infection type";
    }
}

} // namespace kyrix
