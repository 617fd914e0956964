// The store host: loads a virus-scanning module, initialises it, hands it the items of
// a source on several threads at once, carries out each verdict and prints a record
// per item. An item the module answers with anything but S_OK goes back into the
// queue and is tried again after a pause, up to a number of tries; content the module
// writes is staged and becomes the item's only when the scan answered S_OK with
// status 2.
#pragma once

#include "standins/infostore/ItemSource.h"

#include "exchange/StoreScan/Vsapi.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace infostore {

struct HostOptions {
    unsigned threads = 1;
    unsigned tries = 5;
    unsigned retryDelayMs = 500;
    uint32_t virusTextSize = 256;
    // Called for every answer of the module, before the item's outcome is final.
    std::function<void(const StoreItemData&, VsapiHresult, uint32_t status)> onAnswer;
};

struct ItemRecord {
    std::string name;
    ItemOutcome outcome;
    // Hex MD5 of the item's content after the verdict ("-" when deleted or not kept).
    std::string contentMd5;
};

std::string FormatRecord(const ItemRecord& record);
std::string StatusName(uint32_t status);

// The store's allocator: counts what is handed out so tests see leaks.
class HostAllocator : public VsapiAllocator {
public:
    HostAllocator();
    ~HostAllocator();
    VsapiPropValue* NewProps(const StoreItemData& item, uint32_t count, const uint32_t* tags);
    long Outstanding() const { return blocks_.load() + props_.load(); }

private:
    static void* Alloc(VsapiAllocator* self, uint32_t size);
    static void* Realloc(VsapiAllocator* self, void* block, uint32_t size);
    static void Free(VsapiAllocator* self, void* block);
    static void FreeProps(VsapiAllocator* self, uint32_t count, VsapiPropValue* values);
    std::atomic<long> blocks_{0};
    std::atomic<long> props_{0};
};

class StoreHost {
public:
    StoreHost() = default;
    ~StoreHost();
    StoreHost(const StoreHost&) = delete;
    StoreHost& operator=(const StoreHost&) = delete;

    bool Load(const std::string& modulePath, std::string* why);
    // VirusScanInit2 with the caller's version cell preset.
    VsapiHresult Init(uint32_t vendorSize, std::string* vendor, uint32_t* version);
    // Scans every item of the source; records go to print as items become final.
    // False when some message could not be written back.
    bool Run(ItemSource& source, const HostOptions& options,
             const std::function<void(const ItemRecord&)>& print,
             const std::function<void(const std::string&)>& note);
    void Term();
    long AllocatorOutstanding() const { return allocator_.Outstanding(); }

private:
    void* module_ = nullptr;
    VirusScanInit2Fn init_ = nullptr;
    VirusScanAndClean2Fn scan_ = nullptr;
    VirusScanTerm2Fn term_ = nullptr;
    VsapiContext* context_ = nullptr;
    HostAllocator allocator_;
};

} // namespace infostore
