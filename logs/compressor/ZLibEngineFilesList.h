// The ".kvla" log archive: blocks back to back from offset 0, no archive header,
// index or trailer. A block (u32 little-endian; n = UTF-16 units of the name):
//   0 "KRX\0" | 4 entry size | 8 Adler-32 | 12 name length 2n | 16 name (UTF-16LE)
//   | 16+2n compressed size c | 20+2n one zlib stream of c bytes.
// The writer (CreateArchive, then AddFile per file) and the readers (ExtractAll,
// PrintList, ExtractFiles, ExtractCorrupted) share this container; the unpacker
// overrides the four notifications to show progress.
//
// Readers refuse entry names that could leave the destination folder (a path
// separator, a drive colon or a ".." part): such an entry is reported as -101 and not
// written. A record whose name length is odd or above 9998 bytes, or that runs past
// the end of the archive, is corrupt (-102). An entry is read from its own compressed
// bytes only and may not inflate beyond its stated size (-101, nothing more written).
// The writer refuses (-101) a block that would carry the archive past the 32-bit
// offsets of the format.
#pragma once

#include "logs/compressor/ZLibEngine.h"

#include "platform/base/WinError.h"

#include <string>
#include <vector>

struct EntryRecord {
    std::wstring name;
    uint32_t compressedSize = 0;
};

constexpr uint32_t kMaxEntryNameBytes = 9998;

// True when an entry name can be joined to a destination folder without leaving it.
bool IsSafeEntryName(const std::wstring& name);

class ZLibEngineFilesList : public ZLibEngineBase {
public:
    ZLibEngineFilesList();
    ~ZLibEngineFilesList() override;

    HRESULT CreateArchive(const wchar_t* archivePath);
    int32_t AddFile(HANDLE source, const wchar_t* entryName, const wchar_t* sourceText,
                    const wchar_t* archivePath);

    int32_t ExtractAll(const wchar_t* archivePath, const wchar_t* destinationFolder, bool append);
    void PrintList(const wchar_t* archivePath, std::vector<std::wstring>& lines);
    int32_t ExtractFiles(const wchar_t* archivePath, const wchar_t* destinationFolder, const wchar_t* name,
                         bool append);
    int32_t ExtractCorrupted(const wchar_t* archivePath, const wchar_t* destinationFolder);

protected:
    int32_t Open(bool compressing) override;
    int32_t Close(bool compressing) override;
    int32_t FillInput() override;
    int32_t FlushOutput() override;

    virtual void OnEntry(const EntryRecord& /*record*/) {}
    virtual void OnEntrySize(uint32_t /*size*/) {}
    virtual void OnProgress(uint32_t /*bytes*/) {}
    virtual void OnEntryDone(int32_t /*result*/) {}

    LongPathFile sinkFile;
    LongPathFile sourceFile;
    uint32_t blockStart = 0;
    uint32_t entrySize = 0;
    std::wstring currentName;
    std::wstring archivePathCopy;
    const wchar_t* sourceText = nullptr;
    const wchar_t* openPath = nullptr;
    const wchar_t* destinationFolder = nullptr;
    bool appendFlag = false;
    // While an entry is extracted: its compressed bytes still to read and the bytes
    // written so far, bounded by the entry's stated size.
    bool reading = false;
    uint32_t inputLeft = 0;
    uint64_t outputTotal = 0;

private:
    bool OpenArchiveForReading(const wchar_t* archivePath);
    // Reads a block's header and record at the current position; -102 when they are
    // not complete or not sound, 0 otherwise.
    int32_t ReadRecord(unsigned char* header, EntryRecord& record, bool checkMagic);
    int32_t ExtractBlockAt(uint32_t offset);
};
