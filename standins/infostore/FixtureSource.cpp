/*
 * Turns a folder of test fixtures into messages of one item each and, when an output folder is
 * named, writes the host's verdicts back as plain files. Load takes the subfolders in sorted order
 * and has LoadItem parse each item.json into properties, content and injected faults; the first
 * bad item stops the load with a reason. The JSON parser hands numbers over as strings, so codes
 * and sizes go through Number and property names through TagByName. Apply works from the loaded
 * items and from out_, so it has to follow Load.
 */
#include "standins/infostore/FixtureSource.h"

#include "standins/infostore/StoreProperties.h"

#include "platform/base/Text.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace infostore {

namespace {

// One GiB, 1073741824 bytes, tested before generated content is allocated.
constexpr uint64_t kMaxFill = uint64_t(1) << 30;

// Base 0 makes strtoll take decimal, 0x hex and octal with a leading zero, so "010" is 8. The
// range spans signed and unsigned 32-bit values: "0x80004005" is read as 2147500037 and stored
// with the same bits as -2147467259. On failure *out is left untouched.
bool Number(const std::string& text, int32_t* out) {
    if (text.empty())
        return false;
    // strtoll does not clear errno on success, so a stale value would make a good number look like
    // an overflow.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno || *end)
        return false;
    // Codes are written as 32-bit patterns ("0x80004005").
    if (v < INT32_MIN || v > int64_t(UINT32_MAX))
        return false;
    *out = int32_t(uint32_t(v));
    return true;
}

bool ReadFile(const fs::path& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    // An empty file sets the fail bit on s because nothing was inserted, yet s.str() is still the
    // empty string wanted here.
    s << in.rdbuf();
    *bytes = s.str();
    return true;
}

// Writes through a temporary file and a rename, so a reader never sees half of it.
bool WriteFile(const fs::path& path, const std::string& bytes) {
    fs::path temporary = path;
    temporary += ".new";
    {
        // The block closes the stream, and so flushes it, before the rename gives the file its
        // final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes.data(), std::streamsize(bytes.size())))
            return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

// Fills the item in the order properties, content, faults. On failure the item may be half filled;
// Load then drops it.
bool LoadItem(const fs::path& folder, StoreItemData& item, std::string* why) {
    pt::ptree root;
    try {
        pt::read_json((folder / "item.json").string(), root);
    } catch (const std::exception& e) {
        *why = folder.string() + ": " + e.what();
        return false;
    }
    item.name = folder.filename().string();
    if (auto props = root.get_child_optional("properties")) {
        for (const auto& entry : *props) {
            uint32_t tag = FixtureSource::TagByName(entry.first);
            if (!tag) {
                *why = item.name + ": unknown property " + entry.first;
                return false;
            }
            ItemProperty p;
            // A node with children is an object, which stands for an error value; a plain string
            // has none and goes on to the number or text case by the tag's type.
            if (!entry.second.empty()) {
                p.kind = ItemProperty::Error;
                if (!Number(entry.second.get<std::string>("error", ""), &p.number)) {
                    *why = item.name + ": " + entry.first + " needs an error code";
                    return false;
                }
            } else if (VsapiPropTypeOf(tag) == VsapiPtLong) {
                p.kind = ItemProperty::Number;
                if (!Number(entry.second.data(), &p.number)) {
                    *why = item.name + ": " + entry.first + " is not a number";
                    return false;
                }
            } else {
                p.text = platform::FromUtf8(entry.second.data());
            }
            // The map holds one value per tag, so when a property is given both by name and by its
            // hex tag, the later entry wins.
            item.properties[tag] = p;
        }
    }
    // Fill takes precedence: when it is present, "content" is not looked at.
    if (auto fill = root.get_child_optional("fill")) {
        int32_t size = 0;
        std::string byte = fill->get<std::string>("byte", "A");
        // Number maps "0xFFFFFFFF" to -1, so the sign test also refuses sizes of 2 GiB and more
        // before the cast to unsigned.
        if (!Number(fill->get<std::string>("size", ""), &size) || size < 0 || uint64_t(size) > kMaxFill ||
            byte.size() != 1) {
            *why = item.name + ": fill needs a size and one byte";
            return false;
        }
        item.content.assign(size_t(size), byte[0]);
    } else {
        fs::path content = folder / root.get<std::string>("content", "content");
        // The comparison is on the normalized path: "../x" ends up in the parent folder and
        // "sub/x" one level too deep, so both are refused, as is an absolute path elsewhere.
        if (content.lexically_normal().parent_path() != folder.lexically_normal()) {
            *why = item.name + ": the content file must lie in the item's folder";
            return false;
        }
        if (fs::exists(content) && !ReadFile(content, &item.content)) {
            *why = item.name + ": cannot read " + content.string();
            return false;
        }
    }
    if (auto faults = root.get_child_optional("faults")) {
        for (const auto& entry : *faults) {
            ItemOp op;
            if (!ItemOpByName(entry.first, &op)) {
                *why = item.name + ": no item entry " + entry.first;
                return false;
            }
            ItemFault fault;
            // A fault is either a bare code string or an object with "code" and optional "times";
            // without "times" the count stays -1, which means every call.
            std::string code =
                entry.second.empty() ? entry.second.data() : entry.second.get<std::string>("code", "");
            int32_t times = -1;
            if (!Number(code, &fault.code) || fault.code == 0 ||
                (!entry.second.empty() && entry.second.count("times") &&
                 !Number(entry.second.get<std::string>("times"), &times))) {
                *why = item.name + ": fault " + entry.first + " needs a nonzero code";
                return false;
            }
            fault.times = times;
            item.faults[op] = fault;
        }
    }
    return true;
}

} // namespace

// Zero doubles as "no such tag", which LoadItem reports as an unknown property. Hex tags with the
// top bit set pass through int32_t and come back with the same bits.
uint32_t FixtureSource::TagByName(const std::string& name) {
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        int32_t tag = 0;
        return Number(name, &tag) ? uint32_t(tag) : 0;
    }
    for (const StoreProperty& p : StoreProperties())
        if (name == p.name)
            return p.tag;
    return 0;
}

bool FixtureSource::Load(const std::string& folder, const std::string& outFolder, std::string* why) {
    std::error_code ec;
    std::vector<fs::path> items;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory())
            items.push_back(entry.path());
    if (ec) {
        *why = folder + ": " + ec.message();
        return false;
    }
    // Directory iteration has no defined order; sorting keeps runs over the same fixtures
    // comparable.
    std::sort(items.begin(), items.end());
    for (const fs::path& path : items) {
        SourceMessage message;
        message.name = path.filename().string();
        message.items.emplace_back();
        if (!LoadItem(path, message.items.back(), why))
            return false;
        // Stored only once its item has loaded fully; messages loaded before a failure stay in the
        // list.
        messages_.push_back(std::move(message));
    }
    out_ = outFolder;
    if (!out_.empty()) {
        fs::create_directories(out_, ec);
        if (ec) {
            *why = out_ + ": " + ec.message();
            return false;
        }
    }
    return true;
}

bool FixtureSource::Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes,
                          std::string* why) {
    // Without an output folder the verdicts are dropped and the call still succeeds.
    if (out_.empty())
        return true;
    for (size_t i = 0; i < message.items.size(); ++i) {
        const StoreItemData& item = message.items[i];
        // Relies on outcomes having an entry for each item, in the same order.
        const ItemOutcome& o = outcomes[i];
        fs::path content = fs::path(out_) / (item.name + ".content");
        fs::path name = fs::path(out_) / (item.name + ".name");
        if (o.scanned && o.status == VsapiStatusDelete) {
            std::error_code ec;
            // The error is ignored, since there may be no content file from an earlier run to
            // remove.
            fs::remove(content, ec);
            continue;
        }
        // Items that were not scanned, or whose content was not replaced, are written with the
        // content they were loaded with.
        if (!WriteFile(content, o.scanned && o.contentReplaced ? o.content : item.content)) {
            *why = "cannot write " + content.string();
            return false;
        }
        if (o.scanned && o.nameReplaced && !WriteFile(name, platform::ToUtf8(o.name))) {
            *why = "cannot write " + name.string();
            return false;
        }
    }
    return true;
}

} // namespace infostore
