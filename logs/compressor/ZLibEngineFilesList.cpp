/*
 * Appends files to an archive of consecutive blocks, and lists or extracts them. A block is the
 * 12-byte header, a record (name length in bytes, UTF-16 name, compressed size) and the zlib
 * stream, so a reader finds the next block by adding the compressed size to the end of the record.
 * Compress and Decompress handle one block per pass through Open, FillInput, FlushOutput and
 * Close, while blockStart carries the position from pass to pass. The entry points set source,
 * paths and folder beforehand, and the stream must be Reset between blocks.
 */
#include "logs/compressor/ZLibEngineFilesList.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/file/File.h"

#include <cstring>

namespace {

// ReadFile succeeds at the end of a file with fewer bytes than asked for, so the count is compared
// too.
bool ReadExact(HANDLE file, void* buffer, DWORD size) {
    DWORD read = 0;
    return ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

bool WriteExact(HANDLE file, const void* buffer, DWORD size) {
    DWORD written = 0;
    return WriteFile(file, buffer, size, &written, nullptr) && written == size;
}

uint64_t Position(HANDLE file) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(file, zero, &now, FILE_CURRENT))
        return 0;
    return static_cast<uint64_t>(now.QuadPart);
}

// Windows allows a position beyond the end of the file, so a bad offset shows up only in the read
// that follows.
bool Seek(HANDLE file, uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != FALSE;
}

// For "a.log" this gives 4 bytes holding 10, 10 bytes of name and 4 bytes of compressed size, 18
// in all. The length depends on the name alone, which lets Close overwrite the placeholder record
// exactly.
std::vector<unsigned char> RecordBytes(const std::wstring& name, uint32_t compressedSize) {
    std::string utf16 = platform::ToUtf16LE(name);
    std::vector<unsigned char> bytes(8 + utf16.size());
    PutU32(bytes.data(), static_cast<uint32_t>(utf16.size()));
    std::memcpy(bytes.data() + 4, utf16.data(), utf16.size());
    PutU32(bytes.data() + 4 + utf16.size(), compressedSize);
    return bytes;
}

// A bare file name gives an empty string, and CreateArchive then creates no folder.
std::wstring FolderOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

} // namespace

// Accepts a single path component. Open appends the name to destinationFolder, so a separator, a
// colon or ".." could lead the output elsewhere.
bool IsSafeEntryName(const std::wstring& name) {
    if (name.empty() || name == L"." || name.find_first_of(L"\\/:") != std::wstring::npos)
        return false;
    return name != L"..";
}

ZLibEngineFilesList::ZLibEngineFilesList() = default;
ZLibEngineFilesList::~ZLibEngineFilesList() = default;

HRESULT ZLibEngineFilesList::CreateArchive(const wchar_t* archivePath) {
    if (!archivePath)
        return E_INVALIDARG;
    std::wstring folder = FolderOf(archivePath);
    // This creates the last folder level only. The result is ignored because the folder may exist
    // already; if it is really missing, the open below fails and reports it.
    if (!folder.empty())
        CreateDirectoryW(ToLongPath(folder).c_str(), nullptr);
    LongPathFile file;
    if (!file.Open(archivePath, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ))
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

int32_t ZLibEngineFilesList::AddFile(HANDLE source, const wchar_t* entryName, const wchar_t* text,
                                     const wchar_t* archivePath) {
    // The handle now belongs to sourceFile and is closed whether or not the pass succeeds, so the
    // caller must not close it.
    sourceFile.Attach(source);
    currentName = entryName ? entryName : L"";
    sourceText = text;
    archivePathCopy = archivePath ? archivePath : L"";
    // openPath points into archivePathCopy, which must not change until the pass is over.
    openPath = archivePathCopy.c_str();
    {
        LongPathFile archive(archivePathCopy);
        blockStart = static_cast<uint32_t>(archive.GetSize());
    }
    int32_t r = Compress();
    // Compress does not reset the stream itself, so this prepares the next call. The checksum is
    // cleared with it.
    Reset();
    // Needed when Open refused the entry, since Compress then returns without calling Close.
    sourceFile.Close();
    return r;
}

int32_t ZLibEngineFilesList::Open(bool compressing) {
    reading = false;
    if (compressing) {
        if (!sourceFile.IsOpen())
            return kZLibResultIo;
        if (currentName.size() * 2 > kMaxEntryNameBytes)
            return kZLibResultIo;
        // OPEN_ALWAYS keeps the blocks already there, and the seek to the end places this one
        // behind them.
        if (!sinkFile.Open(openPath, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ))
            return kZLibResultIo;
        LARGE_INTEGER zero{};
        LARGE_INTEGER end{};
        SetFilePointerEx(sinkFile.Handle(), zero, &end, FILE_END);
        uint64_t size = sourceFile.GetSize();
        // Upper limit for the block: 20 fixed bytes (the header and two 4-byte words), the name,
        // zlib's worst case and 64 spare. It is tested before the first write, so a refused entry
        // adds no bytes. With the end at 4294000000, a source of 1000000 bytes is refused because
        // the sum passes 4294967295.
        uint64_t blockBound = 20 + currentName.size() * 2 + compressBound(static_cast<uLong>(size)) + 64;
        // Offsets and sizes of the format are 32-bit: refuse a block that would not fit.
        if (size > 0xFFFFFFFFull || static_cast<uint64_t>(end.QuadPart) + blockBound > 0xFFFFFFFFull) {
            sinkFile.Close();
            return kZLibResultIo;
        }
        blockStart = static_cast<uint32_t>(end.QuadPart);
        entrySize = static_cast<uint32_t>(size);
        unsigned char zeros[kZLibHeaderSize] = {};
        // The compressed size of 0 is a placeholder, like the zero header, until Close knows the
        // real values.
        std::vector<unsigned char> record = RecordBytes(currentName, 0);
        if (!WriteExact(sinkFile.Handle(), zeros, kZLibHeaderSize) ||
            !WriteExact(sinkFile.Handle(), record.data(), static_cast<DWORD>(record.size()))) {
            sinkFile.Close();
            return kZLibResultIo;
        }
        return 0;
    }

    if (!sourceFile.IsOpen())
        return kZLibResultIo;
    if (!Seek(sourceFile.Handle(), blockStart))
        return kZLibResultMagic;
    unsigned char header[kZLibHeaderSize];
    EntryRecord record;
    // ReadRecord leaves the file pointer on the first compressed byte, where FillInput continues;
    // nothing may move it in between.
    int32_t r = ReadRecord(header, record, true);
    if (r != 0)
        return r;
    entrySize = GetU32(header + 4);
    checksum = GetU32(header + 8);
    // An entry inflates to the size its header states, from its own compressed bytes
    // only: a hostile record can neither fill the disk nor read into the next block.
    reading = true;
    outputTotal = 0;
    inputLeft = record.compressedSize;
    OnEntry(record);
    OnEntrySize(entrySize);
    // Set before the name and the output are checked, so blockStart points at the next block even
    // if this one is refused. ExtractAll takes its next block from here.
    blockStart = static_cast<uint32_t>(Position(sourceFile.Handle()) + record.compressedSize);
    if (!IsSafeEntryName(record.name))
        return kZLibResultIo;
    // No separator is inserted, so a destinationFolder that is set has to end with one.
    currentName = std::wstring(destinationFolder ? destinationFolder : L"") + record.name;
    openPath = currentName.c_str();
    bool opened = false;
    if (appendFlag) {
        // CREATE_ALWAYS is tried only after OPEN_EXISTING fails, because it would discard the
        // contents to be appended to.
        opened =
            sinkFile.Open(openPath, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ) ||
            sinkFile.Open(openPath, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ);
        if (opened) {
            LARGE_INTEGER zero{};
            SetFilePointerEx(sinkFile.Handle(), zero, nullptr, FILE_END);
        }
    } else {
        opened =
            sinkFile.Open(openPath, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ);
    }
    return opened ? 0 : kZLibResultIo;
}

// The name length is checked before memory is reserved: an odd count cannot be UTF-16, and
// kMaxEntryNameBytes caps the allocation. record is filled only after the reads have succeeded.
// Walks along the block sizes pass checkMagic as false; Open checks the magic before extracting.
int32_t ZLibEngineFilesList::ReadRecord(unsigned char* header, EntryRecord& record, bool checkMagic) {
    HANDLE file = sourceFile.Handle();
    if (!ReadExact(file, header, kZLibHeaderSize))
        return kZLibResultMagic;
    if (checkMagic && std::memcmp(header, kZLibMagic, 4) != 0)
        return kZLibResultMagic;
    unsigned char word[4];
    if (!ReadExact(file, word, 4))
        return kZLibResultMagic;
    uint32_t nameBytes = GetU32(word);
    if ((nameBytes & 1) != 0 || nameBytes > kMaxEntryNameBytes)
        return kZLibResultMagic;
    std::string utf16(nameBytes, '\0');
    if (nameBytes && !ReadExact(file, utf16.data(), nameBytes))
        return kZLibResultMagic;
    if (!ReadExact(file, word, 4))
        return kZLibResultMagic;
    record.name = platform::FromUtf16LE(utf16);
    record.compressedSize = GetU32(word);
    return 0;
}

int32_t ZLibEngineFilesList::Close(bool compressing) {
    if (compressing && sinkFile.IsOpen()) {
        HANDLE archive = sinkFile.Handle();
        LARGE_INTEGER zero{};
        LARGE_INTEGER end{};
        SetFilePointerEx(archive, zero, &end, FILE_END);
        // The compressed size is what remains of the block after header and record. For "a.log"
        // starting at 1000 and ending at 1530, 530 less 30 gives 500.
        uint64_t recordBytes = 20 + currentName.size() * 2;
        uint64_t blockBytes = static_cast<uint64_t>(end.QuadPart) - blockStart;
        uint32_t compressed = blockBytes >= recordBytes ? static_cast<uint32_t>(blockBytes - recordBytes) : 0;
        unsigned char header[kZLibHeaderSize];
        std::memcpy(header, kZLibMagic, 4);
        PutU32(header + 4, entrySize);
        PutU32(header + 8, checksum);
        std::vector<unsigned char> record = RecordBytes(currentName, compressed);
        Seek(archive, blockStart);
        WriteExact(archive, header, kZLibHeaderSize);
        WriteExact(archive, record.data(), static_cast<DWORD>(record.size()));
        blockStart = static_cast<uint32_t>(end.QuadPart);
    }
    sinkFile.Close();
    sourceFile.Close();
    return 0;
}

int32_t ZLibEngineFilesList::FillInput() {
    if (stream.avail_in == 0) {
        stream.next_in = inBuffer.data();
        DWORD want = static_cast<DWORD>(bufferSize);
        // A compressed size of 20000 is read as 16384 and 3616 bytes; then want is 0 and the input
        // ends, even though another block may follow in the file.
        if (reading && inputLeft < want)
            want = inputLeft;
        DWORD read = 0;
        if (want && !ReadFile(sourceFile.Handle(), inBuffer.data(), want, &read, nullptr))
            read = 0;
        if (reading)
            inputLeft -= read;
        stream.avail_in = read;
    }
    return static_cast<int32_t>(stream.avail_in);
}

int32_t ZLibEngineFilesList::FlushOutput() {
    DWORD n = static_cast<DWORD>(bufferSize) - stream.avail_out;
    if (n == 0)
        return 0;
    if (reading && outputTotal + n > entrySize) {
        result = kZLibResultIo;
        return 0;
    }
    outputTotal += n;
    DWORD written = 0;
    if (!WriteFile(sinkFile.Handle(), outBuffer.data(), n, &written, nullptr) || written < n) {
        result = kZLibResultIo;
        return 0;
    }
    stream.next_out = outBuffer.data();
    stream.avail_out = static_cast<uInt>(bufferSize);
    // n counts bytes written to the sink: compressed ones while adding, inflated ones while
    // extracting.
    OnProgress(n);
    return static_cast<int32_t>(n);
}

bool ZLibEngineFilesList::OpenArchiveForReading(const wchar_t* archivePath) {
    return archivePath &&
           sourceFile.Open(archivePath, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ);
}

int32_t ZLibEngineFilesList::ExtractAll(const wchar_t* archivePath, const wchar_t* folder, bool append) {
    appendFlag = append;
    destinationFolder = folder;
    archivePathCopy = archivePath ? archivePath : L"";
    sourceText = archivePathCopy.c_str();
    // For an empty archive the subtraction wraps to 0xFFFFFFFF, so the loop still runs once and
    // the failed header read supplies the result.
    uint32_t limit = static_cast<uint32_t>(LongPathFile(archivePathCopy).GetSize()) - 1u;
    blockStart = 0;
    int32_t r = kZLibResultIo;
    while (blockStart < limit) {
        // Each pass ends with the source closed, so the archive is opened again for every block
        // and Open seeks to blockStart.
        if (!OpenArchiveForReading(archivePath)) {
            r = kZLibResultIo;
            OnEntryDone(r);
            break;
        }
        r = Decompress();
        sourceFile.Close();
        sinkFile.Close();
        OnEntryDone(r);
        // Blocks after a failed one are not tried.
        if (r != 0)
            break;
        Reset();
    }
    return r;
}

void ZLibEngineFilesList::PrintList(const wchar_t* archivePath, std::vector<std::wstring>& lines) {
    lines.clear();
    lines.push_back(L"File name: \t\tCompressed size: \tSize: \tRatio: \n");
    if (!OpenArchiveForReading(archivePath)) {
        lines.push_back(std::wstring(L"Can't open file ") + (archivePath ? archivePath : L"") + L"\n");
        return;
    }
    uint64_t size = sourceFile.GetSize();
    uint64_t offset = 0;
    while (offset < size) {
        Seek(sourceFile.Handle(), offset);
        unsigned char header[kZLibHeaderSize];
        EntryRecord record;
        // A record takes at least 20 bytes, so each step moves forward. The first unreadable one
        // ends the list, and the lines gathered so far are kept.
        if (ReadRecord(header, record, false) != 0)
            break;
        // The ratio below is computed in 64 bits, because the product with 100 exceeds 32 bits
        // from 42949673 compressed bytes on. 500 of 2000 bytes shows as 25%.
        uint32_t entry = GetU32(header + 4);
        // An empty entry shows a ratio of 0.
        uint64_t ratio = entry ? static_cast<uint64_t>(record.compressedSize) * 100 / entry : 0;
        lines.push_back(record.name + L"\t" + std::to_wstring(record.compressedSize) + L"\t" +
                        std::to_wstring(entry) + L"\t" + std::to_wstring(static_cast<uint32_t>(ratio)) +
                        L"%\n");
        offset = Position(sourceFile.Handle()) + record.compressedSize;
    }
    sourceFile.Close();
}

// sourceFile must already be open, but its position does not matter, since Open seeks to the
// offset and reads the record again. Closing here covers a pass that Open refused.
int32_t ZLibEngineFilesList::ExtractBlockAt(uint32_t offset) {
    blockStart = offset;
    int32_t r = Decompress();
    sourceFile.Close();
    sinkFile.Close();
    OnEntryDone(r);
    Reset();
    return r;
}

// Extracts the first entry whose name starts with the given text, ignoring case: "app" finds
// "App1.log", and a null or empty name takes the first entry. The result is also 0 when the
// archive cannot be opened or no name matches; OnEntryDone is called only when an entry was tried.
int32_t ZLibEngineFilesList::ExtractFiles(const wchar_t* archivePath, const wchar_t* folder,
                                          const wchar_t* name, bool append) {
    if (!OpenArchiveForReading(archivePath))
        return 0;
    std::wstring wanted = ToUpper(name ? name : L"");
    uint64_t size = sourceFile.GetSize();
    uint64_t offset = 0;
    while (offset < size) {
        Seek(sourceFile.Handle(), offset);
        unsigned char header[kZLibHeaderSize];
        EntryRecord record;
        if (ReadRecord(header, record, false) != 0)
            break;
        if (ToUpper(record.name).compare(0, wanted.size(), wanted) == 0 &&
            record.name.size() >= wanted.size()) {
            destinationFolder = folder;
            archivePathCopy = archivePath;
            sourceText = archivePathCopy.c_str();
            appendFlag = append;
            return ExtractBlockAt(static_cast<uint32_t>(offset));
        }
        offset = Position(sourceFile.Handle()) + record.compressedSize;
    }
    sourceFile.Close();
    return 0;
}

// Looks for the magic at every byte instead of following the sizes, a chain that breaks at the
// first damaged record, and tries each hit separately. The result is 0 throughout; the outcome of
// a tried block goes to OnEntryDone.
int32_t ZLibEngineFilesList::ExtractCorrupted(const wchar_t* archivePath, const wchar_t* folder) {
    if (!OpenArchiveForReading(archivePath))
        return 0;
    uint64_t size = sourceFile.GetSize();
    std::vector<unsigned char> all(static_cast<size_t>(size));
    if (size && !ReadExact(sourceFile.Handle(), all.data(), static_cast<DWORD>(size))) {
        sourceFile.Close();
        return 0;
    }
    sourceFile.Close();
    std::vector<uint64_t> offsets;
    // Written as i + 3 < size because size - 3 would wrap for a file shorter than 3 bytes.
    for (uint64_t i = 0; i + 3 < size; ++i)
        if (std::memcmp(all.data() + i, kZLibMagic, 4) == 0)
            offsets.push_back(i);
    for (size_t k = 0; k < offsets.size(); ++k) {
        // ExtractBlockAt closes the archive, so each candidate needs it opened again.
        if (!OpenArchiveForReading(archivePath))
            break;
        Seek(sourceFile.Handle(), offsets[k]);
        unsigned char header[kZLibHeaderSize];
        EntryRecord record;
        if (ReadRecord(header, record, true) != 0) {
            sourceFile.Close();
            continue;
        }
        uint64_t dataEnd = Position(sourceFile.Handle()) + record.compressedSize;
        // The last candidate has no following magic; its data must end within the file.
        uint64_t next = k + 1 < offsets.size() ? offsets[k + 1] : size;
        // With magics at 0 and 530, data of the first block ending at 530 is accepted, while an
        // end at 531 would reach into the next candidate and the block is passed over.
        if (dataEnd > next) {
            sourceFile.Close();
            continue;
        }
        destinationFolder = folder;
        archivePathCopy = archivePath;
        sourceText = archivePathCopy.c_str();
        appendFlag = false;
        ExtractBlockAt(static_cast<uint32_t>(offsets[k]));
    }
    return 0;
}
