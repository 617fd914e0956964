/*
 * Takes a message apart into entries for the scan and puts replacement texts back where the
 * scanned parts were. The constructor parses the raw text and walks its MIME tree: parts without a
 * file name are joined into entry 0, while each named part or attached message gets an entry of
 * its own. The walk also notes, under the entry's key, where each part sits. Apply uses these
 * places to swap in new parts, and Raw writes the tree out again only if that happened.
 */
#include "exchange/milter/ScanMessage.h"

#include "platform/base/Text.h"

#include <gmime/gmime.h>

#include <mutex>

namespace milter {

namespace {

// GMime must be initialised before its first use; call_once keeps this to a single run even when
// several threads build messages at once.
void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

std::string Trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The array belongs to the stream, so the bytes are copied out before the caller releases it.
std::string BytesOf(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return array ? std::string(reinterpret_cast<const char*>(array->data), array->len) : std::string();
}

// Makes GMime write CR LF line ends. The caller frees the result.
GMimeFormatOptions* DosFormat() {
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    return options;
}

// Writing the wrapper out undoes the transfer encoding, so base64 "SGk=" is scanned as "Hi". The
// content is borrowed from the part and is not released here.
std::string Decoded(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return std::string();
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    std::string bytes = BytesOf(out);
    g_object_unref(out);
    return bytes;
}

// Unlike Decoded, this writes the content in its MIME form, without the headers of the object
// itself.
std::string ContentOf(GMimeObject* object) {
    GMimeFormatOptions* options = DosFormat();
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_content_to_stream(object, options, out);
    std::string bytes = BytesOf(out);
    g_object_unref(out);
    g_mime_format_options_free(options);
    return bytes;
}

std::string Text(const PropertyMap& map, const wchar_t* name) {
    auto it = map.find(name);
    if (it == map.end() || it->second.vt != VT_BSTR || !it->second.bstrVal)
        return std::string();
    // The length comes from the BSTR, so a text with embedded zeros is not cut short.
    std::wstring text(it->second.bstrVal, SysStringLen(it->second.bstrVal));
    if (!text.empty() && text[0] == wchar_t(0xFEFF))
        text.erase(0, 1);
    return platform::ToUtf8(text);
}

// Returns a new reference that Replace later gives up. The part keeps its own references to the
// content, so the local ones are released here.
GMimeObject* TextPart(const std::string& text, const std::string& fileName) {
    GMimePart* part = g_mime_part_new_with_type("text", "plain");
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    g_object_unref(stream);
    // The stream holds plain bytes; this setting has them encoded when the message is written, so
    // any text passes through mail transport.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    if (!fileName.empty())
        g_mime_part_set_filename(part, fileName.c_str());
    return GMIME_OBJECT(part);
}

} // namespace

// Owns the parsed message; the pointers in places are borrowed from its tree. Only leaves are
// recorded and their parents are never replaced, so a place stays valid while others are swapped.
struct ScanMessage::Parsed {
    GMimeMessage* message = nullptr;
    // Where a part sits: its multipart and index, or the message itself (parent null).
    struct Place {
        GMimeObject* parent;
        int index;
    };
    std::map<LONG, std::vector<Place>> places;
    bool changed = false;

    ~Parsed() {
        if (message)
            g_object_unref(message);
    }

    // A mixed multipart holding an alternative (plain, HTML) and a.pdf gives entry 0 with both
    // texts and entry 1 with the file; places[0] then has two places and places[1] has index 1 in
    // the mixed part.
    void Walk(GMimeObject* parent, int index, GMimeObject* object, std::string& body,
              std::vector<scanagent::Entry>& entries) {
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i)
                Walk(object, i, g_mime_multipart_get_part(multipart, i), body, entries);
            return;
        }
        // An attached message is scanned as one entry and not walked, so its own attachments get
        // no entries.
        if (GMIME_IS_MESSAGE_PART(object)) {
            const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
            if (!name)
                name = g_mime_object_get_content_type_parameter(object, "name");
            LONG key = LONG(entries.size());
            entries.push_back({key, platform::FromUtf8(name ? name : "message.eml"), ContentOf(object)});
            places[key].push_back({parent, index});
            return;
        }
        if (GMIME_IS_PART(object)) {
            GMimePart* part = GMIME_PART(object);
            const char* name = g_mime_part_get_filename(part);
            if (name && *name) {
                // The constructor has already put in entry 0, so the first key is 1 and a key is
                // also the entry's index.
                LONG key = LONG(entries.size());
                entries.push_back({key, platform::FromUtf8(name), Decoded(part)});
                places[key].push_back({parent, index});
            } else {
                body += Decoded(part);
                places[0].push_back({parent, index});
            }
        }
    }

    // Takes over the caller's reference to replacement: the tree holds its own, so the last unref
    // is needed to avoid a leak. The old part comes back from a multipart with a reference to
    // release.
    void Replace(const Place& place, GMimeObject* replacement) {
        if (!place.parent) {
            g_mime_message_set_mime_part(message, replacement);
        } else if (GMIME_IS_MULTIPART(place.parent)) {
            GMimeObject* old =
                g_mime_multipart_replace(GMIME_MULTIPART(place.parent), place.index, replacement);
            if (old)
                g_object_unref(old);
        }
        g_object_unref(replacement);
        changed = true;
    }
};

ScanMessage::ScanMessage(const std::string& raw, const std::string& subject, const std::string& sender,
                         const std::string& date)
    : parsed_(std::make_unique<Parsed>()), raw_(raw) {
    InitMime();
    std::string body;
    // The body's entry goes in before the walk to reserve key 0; its bytes follow once the parts
    // are collected.
    entries_.push_back({0,
                        platform::FromUtf8("Body of the message: \"" + Trimmed(subject) +
                                           "\" From: " + Trimmed(sender) + " At: " + Trimmed(date)),
                        std::string()});
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    parsed_->message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    GMimeObject* root = parsed_->message ? g_mime_message_get_mime_part(parsed_->message) : nullptr;
    // Without a MIME tree the whole raw text is scanned as the body. No places exist then, so
    // Apply changes nothing.
    if (!root) {
        entries_[0].bytes = raw;
        return;
    }
    parsed_->Walk(nullptr, 0, root, body, entries_);
    entries_[0].bytes = std::move(body);
}

// Defined here because unique_ptr needs the complete Parsed type to delete it.
ScanMessage::~ScanMessage() = default;

bool ScanMessage::Apply(const std::map<LONG, PropertyMap>& updated) {
    if (!parsed_->message)
        return false;
    bool any = false;
    // Entries without a FileBody, or with a key the walk did not record, are left as they are.
    for (const auto& [key, properties] : updated) {
        if (properties.find(L"FileBody") == properties.end())
            continue;
        auto places = parsed_->places.find(key);
        if (places == parsed_->places.end())
            continue;
        std::string text = Text(properties, L"FileBody");
        std::string name = key == 0 ? std::string() : Text(properties, L"FileName");
        // Each place needs a new part, because Replace uses up the reference it is given. If entry
        // 0 came from two parts, both get the same text.
        for (const Parsed::Place& place : places->second)
            parsed_->Replace(place, TextPart(text, name));
        any = true;
    }
    return any;
}

std::string ScanMessage::Raw() const {
    // An unchanged message goes back byte for byte; writing the tree again could alter details
    // such as header folding.
    if (!parsed_->changed)
        return raw_;
    GMimeFormatOptions* options = DosFormat();
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(parsed_->message), options, out);
    std::string bytes = BytesOf(out);
    g_object_unref(out);
    g_mime_format_options_free(options);
    return bytes;
}

} // namespace milter
