// A mail as a test received it (from smtpsink, a mailbox file), parsed with GMime
// for checks on its headers and parts, and what a reader sees of it. Tests using it
// link GMime.
#pragma once

#include <gmime/gmime.h>

#include <algorithm>
#include <string>
#include <vector>

namespace testsupport {

struct ParsedMail {
    GMimeMessage* message = nullptr;
    explicit ParsedMail(const std::string& text) {
        g_mime_init();
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        message = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    ~ParsedMail() {
        if (message)
            g_object_unref(message);
    }
    ParsedMail(const ParsedMail&) = delete;
    ParsedMail& operator=(const ParsedMail&) = delete;

    std::string Header(const char* name) const {
        const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name);
        return v ? v : "";
    }
    std::string Subject() const {
        const char* v = g_mime_message_get_subject(message);
        return v ? v : "";
    }
    GMimeObject* Root() const { return g_mime_message_get_mime_part(message); }
    static std::string Type(GMimeObject* o) {
        GMimeContentType* t = g_mime_object_get_content_type(o);
        return std::string(g_mime_content_type_get_media_type(t)) + "/" +
               g_mime_content_type_get_media_subtype(t);
    }
    static std::string Content(GMimeObject* o) {
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(o)), out);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
        g_object_unref(out);
        return text;
    }
    static std::string Param(GMimeObject* o, const char* name) {
        const char* v = g_mime_object_get_content_type_parameter(o, name);
        return v ? v : "";
    }
    // The leaf parts in order (the message itself when it has one part).
    std::vector<GMimeObject*> Parts() const {
        std::vector<GMimeObject*> parts;
        GMimeObject* root = Root();
        if (GMIME_IS_MULTIPART(root)) {
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(root)); ++i)
                parts.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(root), i));
        } else {
            parts.push_back(root);
        }
        return parts;
    }
};

// What a reader sees of a mail: its text and HTML bodies (UTF-8, CR removed; "<none>"
// where there is none) and the SHA-256 of every attachment's decoded bytes, in order.
struct MailReading {
    std::string text = "<none>", html = "<none>";
    std::vector<std::string> attachments;
    explicit MailReading(const std::string& message) {
        ParsedMail mail(message);
        if (mail.message)
            Walk(mail.Root());
    }

private:
    void Walk(GMimeObject* o) {
        if (GMIME_IS_MULTIPART(o)) {
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(o)); ++i)
                Walk(g_mime_multipart_get_part(GMIME_MULTIPART(o), i));
        } else if (GMIME_IS_PART(o) && g_mime_part_is_attachment(GMIME_PART(o))) {
            std::string bytes = ParsedMail::Content(o);
            gchar* sum = g_compute_checksum_for_data(
                G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
            attachments.push_back(sum);
            g_free(sum);
        } else if (GMIME_IS_TEXT_PART(o)) {
            char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(o));
            std::string value = t ? t : "";
            g_free(t);
            value.erase(std::remove(value.begin(), value.end(), '\r'), value.end());
            GMimeContentType* ct = g_mime_object_get_content_type(o);
            (g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(ct), "html") == 0 ? html : text) =
                value;
        }
    }
};

// Text written with LF line ends, as a mail carries it: CR LF.
inline std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace testsupport
