/*
 * Builds a message as a tree of GMime objects, from the leaves up, and then writes it to memory in
 * one go. ComposeMime fills in the headers, takes the bodies from TextPart and HtmlPart and the
 * files from AttachmentPart, and nests them in a multipart only when there is more than one thing
 * to hold. Those three hand their bytes to GMime through WrapBytes. GMime objects are reference
 * counted and a container takes its own reference, so a local one can be dropped after the adding.
 */
#include "platform/mail/MimeCompose.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/mail/GMimeSupport.h"

#include <gmime/gmime.h>

#include <ctime>
#include <unistd.h>

namespace CDO {
namespace {

std::wstring Trim(const std::wstring& text) {
    size_t b = text.find_first_not_of(L" \t");
    if (b == std::wstring::npos)
        return std::wstring();
    size_t e = text.find_last_not_of(L" \t");
    return text.substr(b, e - b + 1);
}

// The target list belongs to the message and is filled in place, so it is not released here.
// Entries are parsed one at a time, so an unreadable one falls back alone and its neighbours still
// go in as parsed.
void AddAddresses(GMimeMessage* message, GMimeAddressType type, const std::wstring& list) {
    InternetAddressList* target = g_mime_message_get_addresses(message, type);
    for (const std::wstring& entry : SplitAddressList(list)) {
        std::string utf8 = platform::ToUtf8(entry);
        InternetAddressList* parsed = internet_address_list_parse(nullptr, utf8.c_str());
        if (parsed && internet_address_list_length(parsed) > 0) {
            internet_address_list_append(target, parsed);
        } else {
            // Not an address GMime can read: send it as a bare mailbox as given.
            InternetAddress* mailbox = internet_address_mailbox_new(nullptr, EnvelopeAddress(entry).c_str());
            internet_address_list_add(target, mailbox);
            g_object_unref(mailbox);
        }
        if (parsed)
            g_object_unref(parsed);
    }
}

GMimeDataWrapper* WrapBytes(const std::string& bytes) {
    // The memory stream copies the bytes, so the caller's string need not outlive this call.
    // DEFAULT marks them as not yet transfer-encoded; the part's own encoding is applied when the
    // message is written.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_object_unref(stream);
    return wrapper;
}

// Cuts at the first slash: "text/html" gives "text" and "html". Without a slash the whole string
// is the type and the subtype is empty.
void SplitMediaType(const std::wstring& mediaType, std::string& type, std::string& subtype) {
    std::string text = platform::ToUtf8(mediaType);
    size_t slash = text.find('/');
    type = slash == std::string::npos ? text : text.substr(0, slash);
    subtype = slash == std::string::npos ? std::string() : text.substr(slash + 1);
}

// The text body as a text part in its charset; null when it cannot be converted.
GMimePart* TextPart(const MimeMessage& m) {
    std::string charset = platform::ToUtf8(m.root.charset.empty() ? L"utf-8" : m.root.charset);
    std::string body = platform::ToUtf8(m.text);
    std::string converted;
    if (g_ascii_strcasecmp(charset.c_str(), "utf-8") == 0 ||
        g_ascii_strcasecmp(charset.c_str(), "utf8") == 0) {
        converted = body;
    } else {
        // g_convert fails instead of substituting: a euro sign with charset iso-8859-1 gives null,
        // which TextPart passes on as a null part.
        gsize written = 0;
        GError* error = nullptr;
        gchar* out =
            g_convert(body.data(), gssize(body.size()), charset.c_str(), "UTF-8", nullptr, &written, &error);
        if (!out) {
            if (error)
                g_error_free(error);
            return nullptr;
        }
        // The length comes from g_convert because the converted text may hold zero bytes, as
        // UTF-16 does, and would be cut short if read as a C string.
        converted.assign(out, written);
        g_free(out);
    }
    std::string type, subtype;
    SplitMediaType(m.root.mediaType.empty() ? L"text/plain" : m.root.mediaType, type, subtype);
    // Only the subtype is used, since a GMime text part already has the type text.
    GMimePart* part =
        GMIME_PART(g_mime_text_part_new_with_subtype(subtype.empty() ? "plain" : subtype.c_str()));
    GMimeDataWrapper* content = WrapBytes(converted);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", charset.c_str());
    // This must follow g_mime_part_set_content, because GMime scans the content to choose.
    // Short-lined ASCII can stay as it is; text with bytes above 0x7F gets an encoding that fits
    // 7-bit transport.
    g_mime_part_set_content_encoding(
        part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return part;
}

// UTF-8 holds every character, so unlike TextPart this has no charset conversion that can fail.
// The root part's charset does not apply here.
GMimePart* HtmlPart(const std::wstring& html) {
    GMimePart* part = GMIME_PART(g_mime_text_part_new_with_subtype("html"));
    GMimeDataWrapper* content = WrapBytes(platform::ToUtf8(html));
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    g_mime_part_set_content_encoding(
        part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return part;
}

GMimePart* AttachmentPart(const MimePart& a) {
    std::string type, subtype;
    SplitMediaType(a.mediaType, type, subtype);
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), subtype.c_str());
    GMimeDataWrapper* content = WrapBytes(a.content);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    std::string name = platform::ToUtf8(a.fileName);
    // The name goes into both Content-Type and Content-Disposition, because some mail readers look
    // at only one of them.
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "name", name.c_str());
    g_mime_part_set_filename(part, name.c_str());
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    // Base64 is set without scanning the content, so arbitrary bytes, line ends included, arrive
    // unchanged.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

std::string HostName() {
    char name[256] = {};
    // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts
    // it.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

} // namespace

std::vector<std::wstring> SplitAddressList(const std::wstring& list) {
    std::vector<std::wstring> out;
    std::wstring piece;
    bool quoted = false;
    for (wchar_t c : list) {
        // The quote flips the state but stays in the piece, so the entry can still be parsed
        // later: "A, B" <x>; y gives "A, B" <x> and y. With an unclosed quote the rest of the list
        // is one piece.
        if (c == L'"')
            quoted = !quoted;
        if (!quoted && (c == L',' || c == L';')) {
            piece = Trim(piece);
            if (!piece.empty())
                out.push_back(piece);
            piece.clear();
            continue;
        }
        piece += c;
    }
    piece = Trim(piece);
    if (!piece.empty())
        out.push_back(piece);
    return out;
}

std::string EnvelopeAddress(const std::wstring& entry) {
    std::wstring text = Trim(entry);
    size_t open = text.rfind(L'<');
    // The search runs from the right so that an earlier "<" in the display name is passed over: A
    // <b> <c> gives c. Without a ">" after it the whole trimmed entry is kept.
    if (open != std::wstring::npos) {
        size_t close = text.find(L'>', open);
        if (close != std::wstring::npos)
            text = Trim(text.substr(open + 1, close - open - 1));
    }
    return platform::ToUtf8(text);
}

HRESULT ComposeMime(const MimeMessage& m, std::string& text) {
    InitGMime();
    GRef<GMimeMessage> message(g_mime_message_new(FALSE));
    AddAddresses(message.p, GMIME_ADDRESS_TYPE_FROM, m.from);
    AddAddresses(message.p, GMIME_ADDRESS_TYPE_TO, m.to);
    AddAddresses(message.p, GMIME_ADDRESS_TYPE_CC, m.cc);
    std::string subject = platform::ToUtf8(m.subject);
    g_mime_message_set_subject(message.p, subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.p, now);
    g_date_time_unref(now);
    char* id = g_mime_utils_generate_message_id(HostName().c_str());
    g_mime_message_set_message_id(message.p, id);
    g_free(id);

    // The text part is made even when only an HTML body is given, so a charset unknown to
    // g_convert fails the call in that case too.
    GRef<GMimePart> plain(TextPart(m));
    if (!plain.p)
        return E_INVALIDARG;
    GMimeObject* body = GMIME_OBJECT(plain.p);
    GRef<GMimePart> html(m.html.empty() ? nullptr : HtmlPart(m.html));
    GRef<GMimeMultipart> alternative(nullptr);
    // HTML alone stands as the body without a wrapper. With both, the plain part must come first,
    // since the parts of an alternative run from least to most preferred and readers show the last
    // one they can. With neither, the body is an empty text part.
    if (html.p && m.text.empty()) {
        body = GMIME_OBJECT(html.p);
    } else if (html.p) {
        alternative.p = g_mime_multipart_new_with_subtype("alternative");
        g_mime_multipart_add(alternative.p, GMIME_OBJECT(plain.p));
        g_mime_multipart_add(alternative.p, GMIME_OBJECT(html.p));
        body = GMIME_OBJECT(alternative.p);
    }
    if (m.attachments.empty()) {
        g_mime_message_set_mime_part(message.p, body);
    } else {
        // The body goes in before the attachments, because readers take the first part of a mixed
        // multipart as the message to show.
        GRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.p, body);
        for (const MimePart& a : m.attachments) {
            GRef<GMimePart> part(AttachmentPart(a));
            g_mime_multipart_add(mixed.p, GMIME_OBJECT(part.p));
        }
        g_mime_message_set_mime_part(message.p, GMIME_OBJECT(mixed.p));
    }

    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GRef<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.p), options, out.p);
    g_mime_format_options_free(options);
    // The array still belongs to the stream, so its bytes are copied out while the stream is
    // alive.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
    text.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return S_OK;
}

} // namespace CDO
