/*
 * Runs a loaded virus-scanning module over a source's items and records each verdict. Load, Init,
 * Run and Term are meant to be called in that order, since Init and Run call the module's entry
 * points without checking them. In Run, worker threads take items from one queue, wrap each in an
 * item object for the module to read and edit, and queue failed scans again. When a message's last
 * item is settled, the source applies the outcomes. One mutex guards the queue, the counters and
 * the outcomes, and is released while the module scans.
 */
#include "standins/infostore/StoreHost.h"

#include "platform/base/Text.h"
#include "platform/com/Com.h"
#include "platform/crypt/Crypt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include <dlfcn.h>

namespace infostore {

namespace {

// The largest content a module may stage for one item.
constexpr uint64_t kMaxContent = uint64_t(1) << 31;

// Backs one property array handed to the module. The string pointers in values point into wide and
// narrow, so all three must live and die together.
struct PropBlock {
    std::vector<VsapiPropValue> values;
    std::vector<std::wstring> wide;
    std::vector<std::string> narrow;
};

std::mutex g_blocksLock;
// Maps the array pointer the module holds to its block. The map is never destroyed, so a module
// thread that frees properties during process exit still finds it.
std::unordered_map<VsapiPropValue*, PropBlock*>& Blocks() {
    static auto* blocks = new std::unordered_map<VsapiPropValue*, PropBlock*>;
    return *blocks;
}

std::string Hex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Md5(const std::string& bytes) {
    return Hex(platform::Md5(bytes.data(), bytes.size()));
}

// Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged instead of
// comparing below 0x20. A tab becomes \x09.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// One item object for one scan call: reads come from the item's content, writes go to
// a staging copy that the host takes only after the call answered S_OK.
struct HostItem : VsapiItem {
    const StoreItemData* data = nullptr;
    HostAllocator* allocator = nullptr;
    // Points to the map Run keeps for this item, so a fault used up in one try stays used up in
    // the next.
    std::map<ItemOp, ItemFault>* faults = nullptr;
    bool staged = false;
    std::string stagedContent;
    bool nameSet = false;
    std::wstring newName;

    static HostItem* Self(VsapiItem* item) { return static_cast<HostItem*>(item); }

    // Returns the planned error for this call, or 0 to go ahead. With times at 2 the first two
    // calls fail and the third succeeds; a negative count never runs out.
    int32_t Fault(ItemOp op) {
        auto it = faults->find(op);
        if (it == faults->end() || it->second.times == 0)
            return 0;
        if (it->second.times > 0)
            --it->second.times;
        return it->second.code;
    }

    static int32_t ReadContent(VsapiItem* self, uint64_t offset, void* buffer, uint32_t size,
                               uint32_t* read) {
        HostItem* item = Self(self);
        if (int32_t code = item->Fault(ItemOp::ReadContent))
            return code;
        if (!read || (!buffer && size))
            return int32_t(0x80004003); // E_POINTER
        const std::string& content = item->data->content;
        // Reading at or past the end succeeds with 0 bytes. The offset is tested first because the
        // unsigned subtraction would wrap otherwise. For 10000 bytes of content, a read of 4096 at
        // 8192 gives 1808.
        uint64_t n = offset >= content.size() ? 0 : std::min<uint64_t>(size, content.size() - offset);
        if (n)
            std::memcpy(buffer, content.data() + offset, size_t(n));
        *read = uint32_t(n);
        return 0;
    }
    static int32_t WriteContent(VsapiItem* self, uint64_t offset, const void* buffer, uint32_t size,
                                uint32_t* written) {
        HostItem* item = Self(self);
        if (int32_t code = item->Fault(ItemOp::WriteContent))
            return code;
        if (!written || (!buffer && size))
            return int32_t(0x80004003);
        if (offset + size > kMaxContent)
            return 8; // ERROR_NOT_ENOUGH_MEMORY
        // The first write starts from a copy of the original, so a partial write changes only its
        // own range. After ResetContent the copy is already staged and empty, and the original
        // does not come back.
        if (!item->staged) {
            item->staged = true;
            item->stagedContent = item->data->content;
        }
        // A write beyond the end fills the gap with zero bytes: 4 bytes at offset 20 of a 10-byte
        // copy give 24 bytes, with 10 to 19 zero.
        if (item->stagedContent.size() < offset + size)
            item->stagedContent.resize(size_t(offset + size));
        if (size)
            std::memcpy(&item->stagedContent[size_t(offset)], buffer, size);
        *written = size;
        return 0;
    }
    static int32_t ResetContent(VsapiItem* self) {
        HostItem* item = Self(self);
        if (int32_t code = item->Fault(ItemOp::ResetContent))
            return code;
        // Marked as staged even if no write follows, so emptying an item counts as a replacement.
        item->staged = true;
        item->stagedContent.clear();
        return 0;
    }
    // Succeeds even when properties are missing: each missing one carries its own error in the
    // array. The module gives the array back through FreeProps.
    static int32_t GetProps(VsapiItem* self, uint32_t count, const uint32_t* tags, VsapiPropValue** values) {
        HostItem* item = Self(self);
        if (int32_t code = item->Fault(ItemOp::GetProps))
            return code;
        if (!values || (!tags && count))
            return int32_t(0x80004003);
        *values = item->allocator->NewProps(*item->data, count, tags);
        return 0;
    }
    static int32_t SetProp(VsapiItem* self, const VsapiPropValue* value) {
        HostItem* item = Self(self);
        if (int32_t code = item->Fault(ItemOp::SetProp))
            return code;
        if (!value)
            return int32_t(0x80004003);
        // The module sets the attachment's name and nothing else.
        if (value->ulPropTag != 0x3707001F)
            return int32_t(0x80070057); // E_INVALIDARG
        // The flag tells a name set to empty, which a null string also gives, from a name never
        // set.
        item->nameSet = true;
        item->newName = value->Value.lpszW ? value->Value.lpszW : L"";
        return 0;
    }
};

// The entries are matched by position, so their order must follow the fields of VsapiItemVtbl.
const VsapiItemVtbl kItemTable = {&HostItem::ReadContent, &HostItem::WriteContent, &HostItem::ResetContent,
                                  &HostItem::GetProps, &HostItem::SetProp};

} // namespace

const char* ItemOpName(ItemOp op) {
    switch (op) {
    case ItemOp::ReadContent:
        return "ReadContent";
    case ItemOp::WriteContent:
        return "WriteContent";
    case ItemOp::ResetContent:
        return "ResetContent";
    case ItemOp::GetProps:
        return "GetProps";
    case ItemOp::SetProp:
        return "SetProp";
    }
    return "?";
}

// Exact, case-sensitive match; on false, op is left untouched. A new ItemOp must be added to this
// list as well as to ItemOpName, or its name is not recognised.
bool ItemOpByName(const std::string& name, ItemOp* op) {
    for (ItemOp o :
         {ItemOp::ReadContent, ItemOp::WriteContent, ItemOp::ResetContent, ItemOp::GetProps, ItemOp::SetProp})
        if (name == ItemOpName(o)) {
            *op = o;
            return true;
        }
    return false;
}

std::string StatusName(uint32_t status) {
    switch (status) {
    case VsapiStatusPass:
        return "pass";
    case VsapiStatusBlock:
        return "block";
    case VsapiStatusReplaced:
        return "replace";
    case VsapiStatusDelete:
        return "delete";
    }
    // An unknown status stays visible by number, as in status-7.
    return "status-" + std::to_string(status);
}

std::string FormatRecord(const ItemRecord& record) {
    const ItemOutcome& o = record.outcome;
    std::string line = "item " + Quote(record.name) + " ";
    if (!o.scanned)
        line += "unscanned";
    else
        line += StatusName(o.status);
    line += " virus " + Quote(o.virusText);
    // The bare dash means no new name; a new name that is itself a dash appears in quotes.
    line += " name " + (o.nameReplaced ? Quote(platform::ToUtf8(o.name)) : std::string("-"));
    line += " md5 " + record.contentMd5;
    line += " tries " + std::to_string(o.tries);
    return line;
}

// ---------------------------------------------------------------- HostAllocator

HostAllocator::HostAllocator() {
    static const VsapiAllocatorVtbl table = {&HostAllocator::Alloc, &HostAllocator::Realloc,
                                             &HostAllocator::Free, &HostAllocator::FreeProps};
    vtbl = &table;
}

HostAllocator::~HostAllocator() = default;

void* HostAllocator::Alloc(VsapiAllocator* self, uint32_t size) {
    // A request for 0 bytes gets one byte, so null means only that memory ran out.
    void* block = std::malloc(size ? size : 1);
    if (block)
        ++static_cast<HostAllocator*>(self)->blocks_;
    return block;
}

void* HostAllocator::Realloc(VsapiAllocator*, void*, uint32_t) {
    return nullptr;
}

void HostAllocator::Free(VsapiAllocator* self, void* block) {
    if (!block)
        return;
    --static_cast<HostAllocator*>(self)->blocks_;
    std::free(block);
}

VsapiPropValue* HostAllocator::NewProps(const StoreItemData& item, uint32_t count, const uint32_t* tags) {
    auto* block = new PropBlock;
    // At least one element, so that even an empty request yields a real, distinct pointer to serve
    // as the map's key.
    block->values.resize(count ? count : 1);
    // Reserving for the worst case keeps the vectors from reallocating, which would move short
    // strings and leave earlier values pointing at freed memory.
    block->wide.reserve(count);
    block->narrow.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        VsapiPropValue& v = block->values[i];
        v = VsapiPropValue{};
        const uint32_t type = VsapiPropTypeOf(tags[i]);
        auto it = item.properties.find(tags[i]);
        // A number asked for as text, or text asked for as a number, is reported as not found,
        // just like an absent property.
        if (it == item.properties.end() || it->second.kind == ItemProperty::Error ||
            (it->second.kind == ItemProperty::Number) != (type == VsapiPtLong)) {
            // The upper 16 bits, the property's id, are kept and only the type becomes an error:
            // for 0x3707001F the 0x3707 remains.
            v.ulPropTag = (tags[i] & 0xFFFF0000u) | VsapiPtError;
            v.Value.err = it != item.properties.end() && it->second.kind == ItemProperty::Error
                              ? it->second.number
                              : VsapiErrNotFound;
            continue;
        }
        v.ulPropTag = tags[i];
        if (type == VsapiPtLong) {
            v.Value.l = it->second.number;
        } else if (type == VsapiPtString8) {
            block->narrow.push_back(platform::ToUtf8(it->second.text));
            v.Value.lpszA = block->narrow.back().data();
        } else {
            block->wide.push_back(it->second.text);
            v.Value.lpszW = block->wide.back().data();
        }
    }
    std::lock_guard<std::mutex> guard(g_blocksLock);
    Blocks()[block->values.data()] = block;
    ++props_;
    return block->values.data();
}

// The count is ignored because the block knows its own size. A pointer that is not in the map,
// such as null or one already freed, is left alone.
void HostAllocator::FreeProps(VsapiAllocator* self, uint32_t, VsapiPropValue* values) {
    PropBlock* block = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_blocksLock);
        auto it = Blocks().find(values);
        if (it == Blocks().end())
            return;
        block = it->second;
        // Erased under the lock, so only one caller can obtain the block, which is then deleted
        // outside it.
        Blocks().erase(it);
    }
    --static_cast<HostAllocator*>(self)->props_;
    delete block;
}

// ---------------------------------------------------------------- StoreHost

// The module stays loaded until the process ends, as the store keeps it: unloading
// would run its destructors under the loader's lock while its threads end.
StoreHost::~StoreHost() {
    Term();
}

bool StoreHost::Load(const std::string& modulePath, std::string* why) {
    // RTLD_NOW resolves the module's function references here, so a missing one fails the load
    // instead of a later scan.
    module_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        *why = dlerror();
        return false;
    }
    init_ = reinterpret_cast<VirusScanInit2Fn>(dlsym(module_, "VirusScanInit2"));
    scan_ = reinterpret_cast<VirusScanAndClean2Fn>(dlsym(module_, "VirusScanAndClean2"));
    term_ = reinterpret_cast<VirusScanTerm2Fn>(dlsym(module_, "VirusScanTerm2"));
    if (!init_ || !scan_ || !term_) {
        *why = "the module lacks VirusScanInit2, VirusScanAndClean2 or VirusScanTerm2";
        return false;
    }
    return true;
}

VsapiHresult StoreHost::Init(uint32_t vendorSize, std::string* vendor, uint32_t* version) {
    // One byte more than the module is told of, all zero, so the text ends even if the module
    // fills its whole share.
    std::vector<char> buffer(vendorSize + 1, 0);
    VsapiHresult hr = init_(nullptr, nullptr, &allocator_, vendorSize, buffer.data(), version, &context_);
    // A context from a failed start is dropped, so Term will not hand it back to the module.
    if (hr != 0)
        context_ = nullptr;
    if (vendor)
        vendor->assign(buffer.data(), strnlen(buffer.data(), vendorSize));
    return hr;
}

// Clearing the context makes a second call harmless, such as the destructor's after an explicit
// Term.
void StoreHost::Term() {
    if (context_ && term_)
        term_(context_);
    context_ = nullptr;
}

// Blocks until each item has a verdict or has used up its tries. The result speaks only of
// writing: items left unscanned do not make it false.
bool StoreHost::Run(ItemSource& source, const HostOptions& options,
                    const std::function<void(const ItemRecord&)>& print,
                    const std::function<void(const std::string&)>& note) {
    typedef std::chrono::steady_clock Clock;
    struct Pending {
        size_t message, item;
        Clock::time_point notBefore;
    };
    std::vector<SourceMessage>& messages = source.Messages();
    // Sized in full before the threads start and never resized after, because workers keep
    // references into it while the lock is released.
    std::vector<std::vector<ItemOutcome>> outcomes(messages.size());
    std::vector<size_t> left(messages.size());
    // Faults are consumed per item across its tries.
    std::vector<std::vector<std::map<ItemOp, ItemFault>>> faults(messages.size());
    std::deque<Pending> queue;
    // Items not yet settled, including those being scanned. An empty queue alone does not mean the
    // end, since a running scan may fail and be queued again.
    size_t open = 0;
    for (size_t m = 0; m < messages.size(); ++m) {
        outcomes[m].resize(messages[m].items.size());
        left[m] = messages[m].items.size();
        for (size_t i = 0; i < messages[m].items.size(); ++i) {
            // A copy, so the source's own fault counts are not used up.
            faults[m].push_back(messages[m].items[i].faults);
            queue.push_back({m, i, Clock::now()});
            ++open;
        }
    }
    std::mutex lock;
    std::condition_variable changed;
    bool allWritten = true;

    // Runs with the lock held, which it lets go during Apply only for a source that
    // takes several at once: the others need not be thread-safe.
    auto finish = [&](size_t m, std::unique_lock<std::mutex>* guard) {
        std::string why;
        const bool concurrent = guard && source.ThreadSafeApply();
        if (concurrent)
            guard->unlock();
        bool applied = source.Apply(messages[m], outcomes[m], &why);
        if (concurrent)
            guard->lock();
        if (!applied) {
            allWritten = false;
            note("message " + messages[m].name + " not written: " + why);
        }
    };
    // Messages without items never reach a worker, so they are finished here. No thread runs yet,
    // hence no lock to pass.
    for (size_t m = 0; m < messages.size(); ++m)
        if (left[m] == 0)
            finish(m, nullptr);

    auto worker = [&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (open == 0)
                break;
            // Takes the first entry that is due, not the front one, so an item waiting for its
            // retry does not hold up those behind it.
            auto ready = std::find_if(queue.begin(), queue.end(),
                                      [](const Pending& p) { return p.notBefore <= Clock::now(); });
            // With an empty queue, a worker sleeps until another one settles or requeues an item.
            // Otherwise it polls, because nothing signals that a retry has come due.
            if (ready == queue.end()) {
                if (queue.empty())
                    changed.wait(guard);
                else
                    changed.wait_for(guard, std::chrono::milliseconds(20));
                continue;
            }
            Pending job = *ready;
            queue.erase(ready);
            const StoreItemData& data = messages[job.message].items[job.item];
            ItemOutcome& outcome = outcomes[job.message][job.item];
            // A fresh object for each try, so edits staged in a failed scan are discarded.
            HostItem item;
            item.vtbl = &kItemTable;
            item.data = &data;
            item.allocator = &allocator_;
            item.faults = &faults[job.message][job.item];
            ++outcome.tries;
            guard.unlock();

            // Stands out if the module answers success without setting a status: the record then
            // reads status-4294967295.
            uint32_t status = 0xFFFFFFFF;
            std::vector<char> text(options.virusTextSize + 1, 0);
            auto began = Clock::now();
            VsapiHresult hr = scan_(context_, &item, &status, options.virusTextSize, text.data());
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            // Called without the lock, for failed tries too, so the callback must cope with
            // several threads at once.
            if (options.onAnswer)
                options.onAnswer(data, hr, status);

            guard.lock();
            outcome.lastScanMs = ms;
            bool final = true;
            // Only 0 counts as a verdict; other success codes are retried like errors.
            if (hr == 0) {
                outcome.scanned = true;
                outcome.status = status;
                outcome.virusText.assign(text.data(), strnlen(text.data(), options.virusTextSize));
                // Staged edits count only with this verdict. A module that writes and then answers
                // pass leaves the item as it was.
                if (status == VsapiStatusReplaced) {
                    outcome.contentReplaced = item.staged;
                    outcome.content = item.stagedContent;
                    outcome.nameReplaced = item.nameSet;
                    outcome.name = item.newName;
                }
            } else if (outcome.tries < options.tries) {
                // With options.tries at 3, the first two failures queue the item again and the
                // third settles it as unscanned.
                final = false;
                queue.push_back(
                    {job.message, job.item, Clock::now() + std::chrono::milliseconds(options.retryDelayMs)});
            }
            if (final) {
                --open;
                ItemRecord record;
                record.name = data.name;
                record.outcome = outcome;
                if (outcome.scanned && outcome.status == VsapiStatusDelete)
                    record.contentMd5 = "-";
                else
                    record.contentMd5 = Md5(outcome.contentReplaced ? outcome.content : data.content);
                // Printed under the lock, so records do not mix; they come in the order items
                // settle, not in source order.
                print(record);
                if (--left[job.message] == 0)
                    finish(job.message, &guard);
            }
            // Wakes idle workers both for a requeued item and for the end, when open has reached
            // 0.
            changed.notify_all();
        }
        guard.unlock();
        changed.notify_all();
        CoUninitialize();
    };
    std::vector<std::thread> threads;
    // A thread count of 0 still gives one worker, without which the queue would never be emptied.
    for (unsigned t = 0; t < std::max(1u, options.threads); ++t)
        threads.emplace_back(worker);
    for (std::thread& t : threads)
        t.join();
    // Called once all workers have joined, so no Apply is still running.
    std::string why;
    if (!source.Finish(&why)) {
        allWritten = false;
        note("the pass's last writes failed: " + why);
    }
    return allWritten;
}

} // namespace infostore
