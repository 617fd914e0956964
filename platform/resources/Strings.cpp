/*
 * Serves LoadStringW from the records of the module's own file. The handle gives a path, TableOf
 * reads that file once and keeps its id-to-text table, and LoadStringW copies from the table or
 * hands out a pointer into it.
 */
#include "platform/resources/Strings.h"

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/resources/Module.h"
#include "platform/resources/ResourceBlob.h"

#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Table = std::map<UINT, std::wstring>;

// Tables stay for the life of the process: LoadStringW hands out pointers into them.
const Table* TableOf(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Table>> tables;
    // Held during the file read too, so two threads cannot build the same table twice.
    std::lock_guard<std::mutex> guard(lock);
    auto found = tables.find(path);
    if (found != tables.end())
        return found->second.get();
    auto table = std::make_unique<Table>();
    platform::resources::Records records;
    DWORD error = 0;
    if (platform::resources::ReadRecords(path, &records, &error)) {
        for (const auto& [key, value] : records) {
            if (key.rfind("S:", 0) != 0)
                continue;
            unsigned long id = std::strtoul(key.c_str() + 2, nullptr, 10);
            if (id <= 0xFFFF)
                (*table)[static_cast<UINT>(id)] = platform::FromUtf8(value);
        }
    }
    // A file that cannot be read is cached as an empty table and is not tried again.
    return (tables[path] = std::move(table)).get();
}

} // namespace

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
    if (!buffer || bufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path = platform::ModulePath(instance);
    if (path.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    const Table* table = TableOf(path);
    auto found = table->find(id);
    if (found == table->end() || found->second.empty()) {
        if (bufferMax > 0)
            buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const std::wstring& text = found->second;
    // With size 0 the buffer is really the address of a pointer: it gets the stored text itself,
    // which the caller must not change or free.
    if (bufferMax == 0) {
        *reinterpret_cast<LPCWSTR*>(buffer) = text.c_str();
        return static_cast<int>(text.size());
    }
    // One place is kept for the NUL: size 5 copies at most 4 characters.
    size_t n = std::min(text.size(), static_cast<size_t>(bufferMax - 1));
    std::wmemcpy(buffer, text.c_str(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}
