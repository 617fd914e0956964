// The operations of the log-archive unpacker: list, extract all, extract named
// entries and recover damaged archives, for one archive or every ".kvla" below a
// folder. Output goes to the given stream as UTF-8 text; failures are thrown as HRXEx.
#pragma once

#include "logs/compressor/ZLibEngineFilesList.h"

#include <cstdio>
#include <string>
#include <vector>

// The container with progress on the console: "name - NN%" then "OK" or
// "Failed to decompress" on one line per entry.
class ZLibEngineFileListWithStdOut : public ZLibEngineFilesList {
public:
    explicit ZLibEngineFileListWithStdOut(FILE* out);

protected:
    void OnEntry(const EntryRecord& record) override;
    void OnEntrySize(uint32_t size) override;
    void OnProgress(uint32_t bytes) override;
    void OnEntryDone(int32_t result) override;

private:
    FILE* m_out;
    uint32_t m_size = 0;
    uint32_t m_total = 0;
    std::wstring m_ok, m_failed;
};

namespace ArchiveUnpacker {

enum class Operation { List, ExtractAll, ExtractNamed, Recover };

// Where one archive extracts: the "d" folder (plus the archive's stem as a subfolder
// when subfolder is set), else a folder beside the archive named after it; created
// (one level) when missing.
std::wstring ResolveDestination(FILE* out, const std::wstring& archive, const std::wstring& destination,
                                bool subfolder);
std::wstring ArchiveStem(const std::wstring& path);
bool IsArchiveName(const std::wstring& name);

void Run(FILE* out, Operation operation, const std::wstring& archive, const std::wstring& destination,
         const std::vector<std::wstring>& names, bool subfolder);
void WalkArchives(FILE* out, Operation operation, const std::wstring& folder, const std::wstring& destination,
                  const std::vector<std::wstring>& names);

} // namespace ArchiveUnpacker
