/*
 * Lays out a core file in memory and then streams it to a descriptor. Callers first collect notes
 * with AddNote, then pass them with the segment list to Write, which fixes all file offsets before
 * the first byte goes out, because the program headers precede the data they describe. Memory
 * contents are copied chunk by chunk, so a large process needs little extra memory.
 */
#include "Common/ElfCore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <unistd.h>

namespace ElfCore {

namespace {

constexpr uint64_t kPage = 4096;

// Continues after short writes and interruptions. A write of 0 bytes counts as failure, which
// keeps the loop from spinning forever.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// The header records the unpadded lengths, while name and data are each padded to 4 bytes. Ten
// bytes of data take 12 for the header, 8 for the name and 12 for the data, 32 in all. Padding is
// measured on the whole vector, so it must start empty or at a multiple of 4.
void AddNote(std::vector<char>& notes, uint32_t type, const void* desc, size_t size) {
    // The 5 counts "CORE" with its terminating zero.
    Elf64_Nhdr header{5, static_cast<Elf64_Word>(size), type};
    const char name[8] = "CORE";
    auto append = [&](const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        notes.insert(notes.end(), c, c + n);
        while (notes.size() % 4)
            notes.push_back(0);
    };
    append(&header, sizeof header);
    append(name, 5);
    append(desc, size);
}

int Write(int fd, const std::vector<char>& notes, const std::vector<Segment>& segments, int memory) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_CORE;
#if defined(__x86_64__)
    header.e_machine = EM_X86_64;
#elif defined(__aarch64__)
    header.e_machine = EM_AARCH64;
#endif
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof header;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    // One more than the segments, for the note header in slot 0; segment i therefore uses slot i +
    // 1.
    header.e_phnum = static_cast<Elf64_Half>(segments.size() + 1);
    std::vector<Elf64_Phdr> phdrs(segments.size() + 1);
    uint64_t offset = sizeof header + phdrs.size() * sizeof(Elf64_Phdr);
    phdrs[0].p_type = PT_NOTE;
    phdrs[0].p_offset = offset;
    phdrs[0].p_filesz = notes.size();
    // Rounds up to the next page: two segments give 64 + 3 * 56 = 232, and with 500 bytes of notes
    // the data starts at 4096, not 732. Later offsets stay aligned as long as each copied size is
    // a multiple of the page size, as a loadable segment's offset must agree with its address
    // modulo the alignment.
    offset = (offset + notes.size() + kPage - 1) & ~(kPage - 1);
    for (size_t i = 0; i < segments.size(); ++i) {
        Elf64_Phdr& load = phdrs[i + 1];
        load.p_type = PT_LOAD;
        load.p_vaddr = segments[i].start;
        load.p_memsz = segments[i].size;
        load.p_flags = segments[i].flags;
        load.p_align = kPage;
        load.p_offset = offset;
        load.p_filesz = segments[i].copied;
        offset += load.p_filesz;
    }
    if (!WriteAll(fd, &header, sizeof header) || !WriteAll(fd, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr)) ||
        !WriteAll(fd, notes.data(), notes.size()))
        return errno ? errno : EIO;
    std::vector<char> chunk(1 << 20);
    for (size_t i = 1; i < phdrs.size(); ++i) {
        const Elf64_Phdr& p = phdrs[i];
        if (!p.p_filesz)
            continue;
        // Skips the gap between the notes and the first page boundary, which then reads as zeros.
        if (::lseek(fd, static_cast<off_t>(p.p_offset), SEEK_SET) < 0)
            return errno;
        for (uint64_t done = 0; done < p.p_filesz; done += chunk.size()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), p.p_filesz - done));
            // In a process's mem file the offset is the virtual address. A failed read or a
            // negative descriptor counts as 0 bytes read, and n bytes are written regardless, so
            // later data keeps its planned offset.
            ssize_t r = memory >= 0 ? ::pread(memory, chunk.data(), n, static_cast<off_t>(p.p_vaddr + done)) : -1;
            if (r < 0)
                r = 0;
            if (static_cast<size_t>(r) < n)
                std::memset(chunk.data() + r, 0, n - static_cast<size_t>(r)); // unreadable pages stay zero
            if (!WriteAll(fd, chunk.data(), n))
                return errno ? errno : EIO;
        }
    }
    return 0;
}

} // namespace ElfCore
