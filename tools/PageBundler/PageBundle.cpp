/*
 * Turns a page and the pictures its markup names into a single MIME message on disk. Convert
 * drives the rest: it reads the page, asks CollectPictureNames for candidates, loads those found
 * beside the page, gives each a type, and hands the list to BuildMessage with the local time and a
 * new boundary. The page must be the first part, because BuildMessage treats index 0 differently
 * from the pictures. The page is deleted last, after the message has been written and closed.
 */
#include "tools/PageBundler/PageBundle.h"

#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/crypt/Crypt.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace PageBundle {

namespace {

// The name is later joined to the page's folder and put unescaped into headers, so slashes,
// quotes, blanks and line breaks must all fail here. The c < 128 test is needed because iswalnum
// follows the locale and may accept letters beyond ASCII.
bool IsPlainName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L".." || name.find(L"..") != std::wstring::npos)
        return false;
    for (wchar_t c : name)
        if (!(std::iswalnum(static_cast<wint_t>(c)) && c < 128) && c != L'.' && c != L'_' && c != L'-')
            return false;
    return true;
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

// The attributes of one tag's text (between '<' and '>'): name and value pairs.
std::vector<std::pair<std::wstring, std::wstring>> Attributes(const std::wstring& tag) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    size_t i = 0, n = tag.size();
    while (i < n && !std::iswspace(static_cast<wint_t>(tag[i])))
        ++i; // the tag name
    // Each round reads one name and, after '=', its value. For img src="a.jpg" the scan starts at
    // the blank after img, reads src, takes a.jpg from between the quotes and stores SRC with
    // a.jpg. Values keep their case, since file names may depend on it.
    while (i < n) {
        while (i < n && (std::iswspace(static_cast<wint_t>(tag[i])) || tag[i] == L'/'))
            ++i;
        size_t start = i;
        while (i < n && tag[i] != L'=' && !std::iswspace(static_cast<wint_t>(tag[i])))
            ++i;
        std::wstring name = tag.substr(start, i - start);
        while (i < n && std::iswspace(static_cast<wint_t>(tag[i])))
            ++i;
        std::wstring value;
        if (i < n && tag[i] == L'=') {
            ++i;
            while (i < n && std::iswspace(static_cast<wint_t>(tag[i])))
                ++i;
            if (i < n && (tag[i] == L'"' || tag[i] == L'\'')) {
                wchar_t quote = tag[i++];
                size_t end = tag.find(quote, i);
                if (end == std::wstring::npos)
                    end = n;
                value = tag.substr(i, end - i);
                i = end + 1;
            } else {
                size_t s = i;
                while (i < n && !std::iswspace(static_cast<wint_t>(tag[i])))
                    ++i;
                value = tag.substr(s, i - s);
            }
        }
        if (!name.empty())
            out.emplace_back(Upper(name), value);
        else if (i < n)
            ++i;
    }
    return out;
}

// Base64 in lines of 76 characters.
void AppendBase64(std::string& out, const std::string& bytes) {
    std::string text = platform::Base64Encode(bytes.data(), bytes.size());
    // The break goes before each line but the first, so the text ends without one and BuildMessage
    // supplies what follows. 160 characters become lines of 76, 76 and 8.
    for (size_t at = 0; at < text.size(); at += 76) {
        if (at)
            out += "\r\n";
        out.append(text, at, 76);
    }
}

bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit of text, not of in, so it counts as read and gives an empty
    // string.
    if (in.bad())
        return false;
    *bytes = text.str();
    return true;
}

} // namespace

std::vector<std::wstring> CollectPictureNames(const std::string& page) {
    std::string_view bytes(page);
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
        bytes.remove_prefix(2);
    std::wstring text = platform::FromUtf16LE(bytes);
    std::vector<std::wstring> names;
    for (size_t at = text.find(L'<'); at != std::wstring::npos && names.size() < kMaxPictures;
         at = text.find(L'<', at + 1)) {
        size_t end = text.find(L'>', at);
        if (end == std::wstring::npos)
            break;
        std::wstring tag = text.substr(at + 1, end - at - 1);
        bool image = Upper(tag.substr(0, 3)) == L"IMG" &&
                     (tag.size() == 3 || std::iswspace(static_cast<wint_t>(tag[3])));
        for (const auto& [name, value] : Attributes(tag)) {
            // BACKGROUND counts on any tag, SRC only on IMG. The limit is tested again because one
            // tag can add several names; a name that occurs twice is kept twice.
            if (((image && name == L"SRC") || name == L"BACKGROUND") && IsPlainName(value) &&
                names.size() < kMaxPictures)
                names.push_back(value);
        }
        at = end;
    }
    return names;
}

std::string TypeOfFile(const std::string& fileName) {
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot + 1 == fileName.size())
        return "application/octet-stream";
    std::string extension = fileName.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The first line listing the extension wins. When the table cannot be opened the loop ends at
    // once and the short list below decides.
    std::ifstream types("/etc/mime.types");
    std::string line;
    while (std::getline(types, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string type, word;
        words >> type;
        while (words >> word)
            if (word == extension)
                return type;
    }
    static const char* const kKnown[][2] = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"png", "image/png"}};
    for (const auto& known : kKnown)
        if (extension == known[0])
            return known[1];
    return "application/octet-stream";
}

std::string BuildMessage(const std::vector<Part>& parts, const std::tm& local, long utcOffsetSeconds,
                         const std::string& boundary) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Hours and minutes come from the absolute value and the sign is printed apart: -19800 seconds
    // gives 19800 / 3600 = 5 and 330 % 60 = 30, so -0530.
    long offset = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
    char date[96];
    std::snprintf(date, sizeof date, "Date: %3s, %d %3s %4d %02d:%02d:%02d %c%02ld%02ld\r\n", kDays[local.tm_wday % 7],
                  local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, utcOffsetSeconds < 0 ? '-' : '+', offset / 3600, (offset / 60) % 60);
    bool multi = parts.size() > 1;
    std::string out = date;
    out += "X-Priority: 3\r\n";
    // With a one-digit day the date line, priority line, version line and type label take 38 + 15
    // + 19 + 14 = 86 bytes; with two digits, 39 + 15 + 19 + 13. Changing any text before the type
    // moves that offset.
    if (multi) {
        // The 19 bytes "multipart/related; " start at offset 86 whatever the day's
        // width, so a two-digit day moves them over the blank after the colon.
        out += local.tm_mday < 10 ? "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\""
                                  : "MIME-Version: 1.0\r\nContent-Type:multipart/related; \tboundary=\"";
        out += boundary + "\"\r\n";
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        // A single part puts its headers straight into the message header, hence the MIME-Version
        // here. With several, the line break before the delimiter also ends the previous body,
        // which has none of its own.
        out += multi ? "\r\n\r\n--" + boundary : std::string("MIME-Version: 1.0");
        out += "\r\nContent-Type: " + part.type + ";\r\n\tcharset=\"iso-8859-1\"\r\n\tname=\"" + part.fileName +
               "\"\r\nContent-Transfer-Encoding: base64\r\n";
        if (multi && i > 0)
            out += "Content-Location: " + part.fileName + std::string(28, ' ') + "\r\n\r\n";
        else
            out += "Content-Disposition: attachment;\r\n\tfilename=\"" + part.fileName + "\"\r\n\r\n";
        AppendBase64(out, part.bytes);
    }
    if (multi)
        out += "\r\n\r\n--" + boundary + "--\r\n";
    return out;
}

std::string OutputPathFor(const std::string& page) {
    size_t slash = page.find_last_of('/');
    size_t dot = page.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return page + ".mht";
    return page.substr(0, dot) + ".mht";
}

bool Convert(const std::string& page) {
    std::string html;
    if (!ReadFile(page, &html))
        return false;
    size_t slash = page.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : page.substr(0, slash + 1);
    std::string pageName = slash == std::string::npos ? page : page.substr(slash + 1);
    std::vector<Part> parts{{pageName, "text/html", html}};
    for (const std::wstring& wide : CollectPictureNames(html)) {
        std::string name = platform::ToUtf8(wide);
        // The file type is checked before opening, since opening a pipe could block. The page
        // itself is passed over, being already the first part.
        struct stat st {};
        std::string bytes;
        // A picture that cannot be read is left out.
        if (name == pageName || ::stat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !ReadFile(folder + name, &bytes))
            continue;
        parts.push_back({name, TypeOfFile(name), bytes});
    }
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    static std::mt19937 random{std::random_device{}()};
    // The boundary takes 18 + 10 + 1 + 3 = 32 characters, so it fits with its terminator. Base64
    // has no hyphen, so no body line can pass for a delimiter.
    char boundary[40];
    std::snprintf(boundary, sizeof boundary, "------=_Next_Part_%.10u.%.3u", static_cast<unsigned>(GetTickCount()),
                  static_cast<unsigned>(random() % 1000));
    std::string message = BuildMessage(parts, local, local.tm_gmtoff, boundary);
    std::string output = OutputPathFor(page);
    // Reports carry mail data: readable by their owner only.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    // write may take fewer bytes than asked, so done marks where the next call resumes.
    while (done < message.size()) {
        ssize_t n = ::write(fd, message.data() + done, message.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the page is removed only after
    // close has succeeded.
    if (::close(fd) != 0)
        return false;
    ::unlink(page.c_str());
    return true;
}

} // namespace PageBundle
