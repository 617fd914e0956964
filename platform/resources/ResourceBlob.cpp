/*
 * Reads key/value string records out of one named section of an ELF file on disk. ReadRecords
 * opens the file and checks that it is a regular one, FindSection walks the section headers and
 * copies the section's bytes, and ParseBlob splits those bytes into pairs. Sizes and offsets come
 * from the file, so they are compared with the real file size or a fixed limit before memory is
 * sized from them.
 */
#include "platform/resources/ResourceBlob.h"

#include "platform/base/LastError.h"
#include "platform/base/WinError.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::resources {
namespace {

constexpr char kMagic[] = "STRATARSRC1"; // with its NUL: 12 bytes
constexpr size_t kMagicSize = sizeof(kMagic);
constexpr uint64_t kMaxSection = 16u << 20;

bool ReadAt(int fd, uint64_t offset, void* out, size_t size, uint64_t fileSize) {
    // Subtracting instead of adding keeps a huge offset from wrapping. With a file of 100 bytes,
    // offset 90 and size 20 fail because 20 > 10.
    if (offset > fileSize || size > fileSize - offset)
        return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the file ended early, for instance because it shrank after fstat; without this
        // test the loop would not end.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Finds the section in an ELF64 little-endian file; every offset is checked against the file.
bool FindSection(int fd, uint64_t fileSize, std::string* bytes, DWORD* error) {
    Elf64_Ehdr header{};
    if (!ReadAt(fd, 0, &header, sizeof(header), fileSize) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB) {
        *error = ERROR_BAD_FORMAT;
        return false;
    }
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    uint64_t count = header.e_shnum;
    uint64_t nameIndex = header.e_shstrndx;
    Elf64_Shdr first{};
    if (!ReadAt(fd, header.e_shoff, &first, sizeof(first), fileSize))
        return false;
    // ELF puts a section count too large for e_shnum, and a name index too large for e_shstrndx,
    // into the first section header.
    if (count == 0)
        count = first.sh_size;
    if (nameIndex == SHN_XINDEX)
        nameIndex = first.sh_link;
    if (count == 0 || count > fileSize / sizeof(Elf64_Shdr) || nameIndex >= count)
        return false;
    std::vector<Elf64_Shdr> sections(count);
    if (!ReadAt(fd, header.e_shoff, sections.data(), count * sizeof(Elf64_Shdr), fileSize))
        return false;
    const Elf64_Shdr& names = sections[nameIndex];
    if (names.sh_type != SHT_STRTAB || names.sh_size > kMaxSection)
        return false;
    std::string table(names.sh_size, '\0');
    if (!ReadAt(fd, names.sh_offset, table.data(), table.size(), fileSize))
        return false;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= table.size())
            continue;
        const char* name = table.c_str() + section.sh_name;
        // The last name may lack its NUL in the file. strncmp stays within the table, and the
        // length test refuses a cut name that is a mere prefix; strlen stops at the NUL
        // std::string keeps after its data.
        if (std::strncmp(name, ".strata_rsrc", table.size() - section.sh_name) != 0 ||
            std::strlen(name) != std::strlen(".strata_rsrc"))
            continue;
        if (section.sh_type != SHT_PROGBITS || section.sh_size > kMaxSection) {
            *error = ERROR_RESOURCE_DATA_NOT_FOUND;
            return false;
        }
        bytes->assign(section.sh_size, '\0');
        if (!ReadAt(fd, section.sh_offset, bytes->data(), bytes->size(), fileSize)) {
            *error = ERROR_RESOURCE_DATA_NOT_FOUND;
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

bool ParseBlob(const std::string& bytes, Records* records) {
    records->clear();
    if (bytes.size() < kMagicSize + 4 || std::memcmp(bytes.data(), kMagic, kMagicSize) != 0)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + kMagicSize;
    uint64_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint64_t>(p[3]) << 24);
    // Bytes after the stated length are ignored, so the section may be padded at its end.
    if (length > bytes.size() - kMagicSize - 4)
        return false;
    std::string payload = bytes.substr(kMagicSize + 4, length);
    size_t pos = 0;
    while (pos < payload.size()) {
        // Key and value each end with a NUL. S:1, NUL, Hi, NUL has keyEnd 3 and valueEnd 6, and
        // pos moves to 7, the end. On a missing NUL the earlier pairs are still in *records.
        size_t keyEnd = payload.find('\0', pos);
        if (keyEnd == std::string::npos)
            return false;
        size_t valueEnd = payload.find('\0', keyEnd + 1);
        if (valueEnd == std::string::npos)
            return false;
        records->emplace_back(payload.substr(pos, keyEnd - pos),
                              payload.substr(keyEnd + 1, valueEnd - keyEnd - 1));
        pos = valueEnd + 1;
    }
    return true;
}

bool ReadRecords(const std::string& path, Records* records, DWORD* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        *error = err == ENOENT ? ERROR_FILE_NOT_FOUND : platform::Win32FromErrno(err);
        if (err == ENOTDIR)
            *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    struct stat st {};
    std::string bytes;
    bool found = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 FindSection(fd, static_cast<uint64_t>(st.st_size), &bytes, error);
    // A directory can be opened read-only, so the file type needs its own test. st starts zeroed,
    // so a failed fstat ends up here too.
    if (!S_ISREG(st.st_mode))
        *error = ERROR_ACCESS_DENIED;
    close(fd);
    if (!found)
        return false;
    if (!ParseBlob(bytes, records)) {
        *error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
    }
    return true;
}

} // namespace platform::resources
