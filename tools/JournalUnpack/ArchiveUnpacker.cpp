/*
 * Carries out list, extract and recover operations on one archive or on the archives found below a
 * folder. Run works out the destination, checks that the archive opens and then hands it to a
 * ZLibEngine object, whose callbacks print the progress of the current entry. WalkArchives reads a
 * folder, calls itself for subfolders and Run for matching files. Failures travel as HRXEx; the
 * walk catches them only while extracting everything, so that one bad archive does not end it.
 */
#include "tools/JournalUnpack/ArchiveUnpacker.h"

#include "Common/HRX.h"
#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

#include <cmath>
#include <cwchar>

namespace {

// Flushed on each call because progress text has no line end and would otherwise sit in the
// buffer.
void Write(FILE* out, const std::wstring& text) {
    std::string bytes = platform::ToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fflush(out);
}

// Names from an archive or a folder are shown with their control characters (C0,
// DEL, C1) written as \xNN, so that a hostile entry name cannot drive the terminal.
// Tabs stay: they separate the listing's columns and move only the cursor.
std::wstring Printable(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        unsigned long code = static_cast<unsigned long>(c);
        if (c == L'\t' || (code >= 0x20 && code != 0x7F && (code < 0x80 || code > 0x9F))) {
            out += c;
            continue;
        }
        // Codes that get here are below 0xA0, so two digits are enough: 0x1B becomes \x1B, five
        // characters with the terminator.
        wchar_t hex[8];
        std::swprintf(hex, 8, L"\\x%02lX", code);
        out += hex;
    }
    return out;
}

// A listing line keeps its own line end.
std::wstring PrintableLine(const std::wstring& line) {
    // The final line feed is set aside because Printable would turn it into \x0A. A line feed
    // earlier in the text is still escaped.
    if (!line.empty() && line.back() == L'\n')
        return Printable(line.substr(0, line.size() - 1)) + L'\n';
    return Printable(line);
}

// One slash anywhere selects the slash; a path with neither separator gets a backslash.
wchar_t SeparatorOf(const std::wstring& path) {
    return path.find(L'/') != std::wstring::npos ? L'/' : L'\\';
}

bool EndsWithSeparator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

std::wstring WithSeparator(const std::wstring& path) {
    return EndsWithSeparator(path) ? path : path + SeparatorOf(path);
}

// A trailing separator is removed first, since the part after it would be empty: "/x/a/" gives
// "a".
std::wstring LastPathPart(std::wstring path) {
    if (EndsWithSeparator(path))
        path.pop_back();
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Accepts a path that exists and otherwise creates its last level only. The result ends in a
// separator, so callers can append a name directly.
std::wstring EnsureFolder(FILE* out, const std::wstring& folder) {
    std::wstring path = WithSeparator(folder);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        !CreateDirectoryW(path.c_str(), nullptr)) {
        Write(out, L"Error: cannot create directory \"" + Printable(path) + L"\"\n");
        throw HRXEx(E_INVALIDARG);
    }
    return path;
}

void TestOpen(FILE* out, const std::wstring& archive) {
    LongPathFile test;
    if (!test.Open(archive, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ)) {
        // The error code is read before anything is written, because the output calls may change
        // it.
        DWORD error = GetLastError();
        Write(out, L"Error: cannot open file \"" + Printable(archive) + L"\"\n");
        throw HRXEx(HRESULT_FROM_WIN32(error));
    }
}

} // namespace

ZLibEngineFileListWithStdOut::ZLibEngineFileListWithStdOut(FILE* out)
    : m_out(out), m_ok(L"OK"), m_failed(L"Failed to decompress") {}

void ZLibEngineFileListWithStdOut::OnEntry(const EntryRecord& record) {
    Write(m_out, Printable(record.name));
}

// Starts the count for a new entry. OnProgress divides by this size, so it has to be set before
// the first progress call.
void ZLibEngineFileListWithStdOut::OnEntrySize(uint32_t size) {
    m_size = size;
    m_total = 0;
    Write(m_out, L" - ");
}

// The argument is the amount added since the last call and not a running total. An entry of size
// zero shows no percentage, which avoids a division by zero.
void ZLibEngineFileListWithStdOut::OnProgress(uint32_t bytes) {
    m_total += bytes;
    if (m_size == 0)
        return;
    // Multiplying by 100.0 moves the sum to floating point, where a large total cannot overflow 32
    // bits. 25000 of 50000 bytes gives "50%".
    std::wstring percent = std::to_wstring(static_cast<int>(std::trunc(m_total * 100.0 / m_size))) + L"%";
    // As many backspaces as characters follow the number, so the next percentage or the final
    // result is written over it.
    Write(m_out, percent + std::wstring(percent.size(), L'\b'));
}

void ZLibEngineFileListWithStdOut::OnEntryDone(int32_t result) {
    m_size = m_total = 0;
    // The trailing blanks wipe out what is left of the percentage: "OK" alone would cover only two
    // characters of "100%".
    Write(m_out, (result != 0 ? m_failed : m_ok) + L"        \n");
}

namespace ArchiveUnpacker {

std::wstring ArchiveStem(const std::wstring& path) {
    size_t dot = path.rfind(L'.');
    return WithSeparator(dot == std::wstring::npos ? path : path.substr(0, dot));
}

// Only the part after the last dot counts, compared without regard to ASCII case. "A.KvLa"
// matches; "a.kvla.zip" and a bare "kvla" do not.
bool IsArchiveName(const std::wstring& name) {
    size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos)
        return false;
    std::wstring ext = name.substr(dot + 1);
    for (wchar_t& c : ext)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return ext == L"kvla";
}

std::wstring ResolveDestination(FILE* out, const std::wstring& archive, const std::wstring& destination,
                                bool subfolder) {
    // Without a destination the folder is already named after the archive, so the subfolder flag
    // has no effect here.
    if (destination.empty())
        return EnsureFolder(out, ArchiveStem(archive));
    // The destination is created before its subfolder because EnsureFolder makes one level at a
    // time. "/x/a.kvla" with "/out" and the flag set gives "/out/a/".
    std::wstring folder = EnsureFolder(out, destination);
    if (subfolder)
        folder = EnsureFolder(out, folder + LastPathPart(ArchiveStem(archive)));
    return folder;
}

void Run(FILE* out, Operation operation, const std::wstring& archive, const std::wstring& destination,
         const std::vector<std::wstring>& names, bool subfolder) {
    // Listing returns before the destination is resolved, so it creates no folder.
    if (operation == Operation::List) {
        TestOpen(out, archive);
        ZLibEngineFilesList list;
        std::vector<std::wstring> lines;
        list.PrintList(archive.c_str(), lines);
        for (const std::wstring& line : lines)
            Write(out, PrintableLine(line));
        return;
    }
    std::wstring folder = ResolveDestination(out, archive, destination, subfolder);
    TestOpen(out, archive);
    if (operation == Operation::ExtractAll) {
        ZLibEngineFileListWithStdOut engine(out);
        int32_t r = engine.ExtractAll(archive.c_str(), folder.c_str(), false);
        if (r != 0)
            throw HRXEx(static_cast<HRESULT>(r));
    } else if (operation == Operation::ExtractNamed) {
        // Each name gets its own pass over the archive, and the first failure stops the names
        // after it.
        for (const std::wstring& name : names) {
            ZLibEngineFileListWithStdOut engine(out);
            int32_t r = engine.ExtractFiles(archive.c_str(), folder.c_str(), name.c_str(), false);
            if (r != 0)
                throw HRXEx(static_cast<HRESULT>(r));
        }
    } else {
        ZLibEngineFileListWithStdOut engine(out);
        // No result is turned into an exception here, so entries that could not be recovered do
        // not make the operation fail.
        engine.ExtractCorrupted(archive.c_str(), folder.c_str());
    }
}

void WalkArchives(FILE* out, Operation operation, const std::wstring& folder, const std::wstring& destination,
                  const std::vector<std::wstring>& names) {
    std::wstring base = WithSeparator(folder);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((base + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        throw HRXEx(HRESULT_FROM_WIN32(GetLastError()));
    // The folder is read to its end and the handle closed before any work starts. Folders that
    // extraction creates at this level are therefore not walked, and no search handle stays open
    // during the recursion.
    std::vector<std::pair<bool, std::wstring>> entries;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries.emplace_back((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    for (const auto& [isFolder, name] : entries) {
        std::wstring path = base + name;
        if (isFolder) {
            // The same destination is passed down at each level, so the output does not repeat the
            // source folder tree.
            WalkArchives(out, operation, path, destination, names);
            continue;
        }
        if (!IsArchiveName(name))
            continue;
        Write(out, Printable(path) + L"\n");
        if (operation == Operation::ExtractAll) {
            try {
                Run(out, operation, path, destination, names, true);
            } catch (const HRXEx&) {
                Write(out, Printable(path) + L" - File is corrupted\n");
            }
        } else {
            // Here a failure is not caught, so listing, named extraction and recovery end the
            // whole walk at the first exception.
            Run(out, operation, path, destination, names, true);
        }
    }
}

} // namespace ArchiveUnpacker
