// A scanning module for the store host's tests: each item's subject scripts the
// answer, as words "status=<n>", "content=<text>", "name=<text>", "fail=<n>" (answer
// E_FAIL to the first n scans of that item), "failwrite" (write, then answer E_FAIL)
// and "text=<virus text>". A word "<file>:<word>" is for the attachment of that name
// only ("body:" for the message body); a word without a file is for every item.
#include "exchange/StoreScan/Vsapi.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Lives in memory from the host's allocator, so a host that skips VirusScanTerm2 sees one block
// outstanding.
struct Context {
    VsapiAllocator* allocator;
};

std::mutex g_lock;
// Scans so far by subject and file name, which "fail=<n>" is measured against. It lasts as long as
// the module stays loaded, and items with the same subject and file name share a count.
std::map<std::wstring, int> g_scans;

// Cuts each character down to one byte, so only plain ASCII text comes through whole.
std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// With target "a.txt", the word "a.txt:status=2" splits at 12 into key "a.txt:status" and value
// "2", and the key loses its file to become "status". For another target the word is skipped.
// Values cannot hold blanks, and of two words with the same key the later wins.
std::map<std::string, std::string> Words(const std::wstring& subject, const std::string& target) {
    std::map<std::string, std::string> words;
    std::istringstream in(Narrow(subject));
    std::string word;
    while (in >> word) {
        size_t at = word.find('=');
        std::string key = word.substr(0, at);
        // Looked for in the key alone, so a value may hold a colon.
        size_t colon = key.find(':');
        if (colon != std::string::npos) {
            if (key.substr(0, colon) != target)
                continue;
            key = key.substr(colon + 1);
        }
        words[key] = at == std::string::npos ? "" : word.substr(at + 1);
    }
    return words;
}

// Gives an empty text for a property of another type or a null string; an empty file name then
// makes the item the "body".
std::wstring Text(const VsapiPropValue& v) {
    return (v.ulPropTag & 0xFFFF) == 0x001F && v.Value.lpszW ? v.Value.lpszW : L"";
}

} // namespace

extern "C" __attribute__((visibility("default"))) VsapiHresult
VirusScanInit2(void*, void*, VsapiAllocator* allocator, uint32_t vendorSize, char* vendor, uint32_t* version,
               VsapiContext** context) {
    auto* c = static_cast<Context*>(allocator->vtbl->Alloc(allocator, sizeof(Context)));
    c->allocator = allocator;
    *context = reinterpret_cast<VsapiContext*>(c);
    // Cuts the name to fit and ends it with a zero: a size of 8 gives "Scripte". With size 0 the
    // buffer is not touched.
    if (vendorSize)
        std::strncpy(vendor, "Scripted", vendorSize - 1), vendor[vendorSize - 1] = 0;
    *version = 9;
    return 0;
}

extern "C" __attribute__((visibility("default"))) VsapiHresult
VirusScanAndClean2(VsapiContext* context, VsapiItem* item, uint32_t* status, uint32_t size, char* text) {
    auto* c = reinterpret_cast<Context*>(context);
    const uint32_t tags[] = {0x0037001F, 0x3707001F};
    VsapiPropValue* values = nullptr;
    if (item->vtbl->GetProps(item, 2, tags, &values) != 0)
        return int32_t(0x80004005);
    std::wstring subject = Text(values[0]), file = Text(values[1]);
    // Both strings were copied above, so the values can go back before any return that follows.
    c->allocator->vtbl->FreeProps(c->allocator, 2, values);
    std::string target = file.empty() ? "body" : Narrow(file);
    auto words = Words(subject, target);
    int seen;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The count before this scan: with "fail=2" the scans that see 0 and 1 fail and the third
        // goes through.
        seen = g_scans[subject + L"/" + file]++;
    }
    if (words.count("fail") && seen < std::stoi(words["fail"]))
        return int32_t(0x80004005);
    if (words.count("content")) {
        // Clears the old content first, so that a shorter text leaves no tail of it behind.
        item->vtbl->ResetContent(item);
        uint32_t written = 0;
        const std::string& bytes = words["content"];
        item->vtbl->WriteContent(item, 0, bytes.data(), uint32_t(bytes.size()), &written);
    }
    if (words.count("name")) {
        std::wstring name(words["name"].begin(), words["name"].end());
        VsapiPropValue value{};
        value.ulPropTag = 0x3707001F;
        // Points into the local string, which lives until SetProp has returned.
        value.Value.lpszW = name.data();
        item->vtbl->SetProp(item, &value);
    }
    // Comes after the writes on purpose, so the host is left with staged content it must not keep.
    if (words.count("failwrite"))
        return int32_t(0x80004005);
    if (words.count("text") && size)
        std::strncpy(text, words["text"].c_str(), size - 1), text[size - 1] = 0;
    *status = words.count("status") ? uint32_t(std::stoul(words["status"])) : 0;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void VirusScanTerm2(VsapiContext* context) {
    auto* c = reinterpret_cast<Context*>(context);
    c->allocator->vtbl->Free(c->allocator, c);
}
