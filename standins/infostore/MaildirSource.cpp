/*
 * Breaks mail messages into a body item plus one item per attachment, and carries the verdicts on
 * those items back into the message with GMime. MaildirSource does so for the files of a Maildir
 * folder, while MessageItems and RebuildMessage do it for a message held in memory. Nothing parsed
 * is kept between the two steps: the message is parsed and walked again for editing, so Walk must
 * yield the same order both times, with outcome 0 for the body and outcome i for attachment i-1.
 * In MaildirSource, messages_ and files_ run in parallel, and a message's position in one finds
 * its file in the other.
 */
#include "standins/infostore/MaildirSource.h"
#include "standins/infostore/MimeItems.h"

#include "standins/infostore/StoreProperties.h"

#include "platform/base/Text.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace infostore {

namespace {

// GMime must be initialized before any other call into it, and once is enough for the process.
std::once_flag g_gmime;

// Both pointers are borrowed from the parsed message and are valid only while it lives. The parent
// is what a part is removed from; it is null when the part is itself the top of the message.
struct PartRef {
    GMimeMultipart* parent = nullptr;
    GMimePart* part = nullptr;
};

// The body part (may be empty) and the attachments, in the order the items follow.
struct MessageParts {
    PartRef body;
    std::vector<PartRef> attachments;
};

// A file name alone is enough, even when the disposition is inline.
bool IsAttachment(GMimePart* part) {
    if (g_mime_part_get_filename(part))
        return true;
    const char* disposition = g_mime_object_get_disposition(GMIME_OBJECT(part));
    return disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
}

// Goes depth first, so items follow the order of the parts in the message. For a multipart/mixed
// of text/plain, a.pdf and b.zip, the text becomes the body and the files attachments 0 and 1. A
// null object matches neither type check and adds nothing.
void Walk(GMimeObject* object, GMimeMultipart* parent, MessageParts& parts) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            Walk(g_mime_multipart_get_part(multipart, i), multipart, parts);
        return;
    }
    if (!GMIME_IS_PART(object))
        return; // an attached message travels inside its part's parent; not an item of its own
    GMimePart* part = GMIME_PART(object);
    if (IsAttachment(part)) {
        parts.attachments.push_back({parent, part});
        return;
    }
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // The first text part that is not an attachment is taken as the body and later ones do not
    // displace it.
    if (!parts.body.part && type && g_mime_content_type_is_type(type, "text", "*"))
        parts.body = {parent, part};
}

// Returns the bytes with the transfer encoding (base64, quoted-printable) undone. The charset is
// not converted. A missing part or missing content gives an empty string.
std::string Decoded(GMimePart* part) {
    if (!part)
        return std::string();
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return std::string();
    GMimeStream* stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, stream);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    // The array belongs to the memory stream, so it has to be copied before the stream is
    // released.
    std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(stream);
    return out;
}

// The new bytes are raw, hence the default encoding on the wrapper; the encoding set on the part
// decides how they are encoded when the message is written. The part takes its own reference to
// the wrapper, so both local ones are released.
void SetContent(GMimePart* part, const std::string& bytes, GMimeContentEncoding encoding) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_mime_part_set_content_encoding(part, encoding);
    g_object_unref(wrapper);
    g_object_unref(stream);
}

// The caller owns the returned message and must unref it. Null comes with a reason in why.
GMimeMessage* Parse(const std::string& path, std::string* why) {
    GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
    if (!stream) {
        *why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // Only the local references go; what the message still needs of the stream it holds itself.
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message)
        *why = path + ": not a message";
    return message;
}

// Appends to both lists in step, so addresses[i] and names[i] belong together. Groups are
// flattened recursively, so a group of two mailboxes adds two entries and none for itself. A
// mailbox without a display name uses its address as the name.
void AddMailboxes(InternetAddressList* list, std::vector<std::string>& addresses,
                  std::vector<std::string>& names) {
    if (!list)
        return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            AddMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), addresses, names);
            continue;
        }
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        const char* name = internet_address_get_name(a);
        addresses.push_back(addr ? addr : "");
        names.push_back(name && *name ? name : (addr ? addr : ""));
    }
}

// Puts the separator between entries only: "a" and "b" give "a;b", and an empty list gives an
// empty text.
std::wstring Joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? ";" : "") + items[i];
    return platform::FromUtf8(text);
}

// The kind is left at its default, Text. Setting the same property again overwrites the earlier
// value.
void SetText(StoreItemData& item, const char* name, const std::wstring& text) {
    ItemProperty p;
    p.text = text;
    item.properties[StoreTag(name)] = p;
}

void SetNumber(StoreItemData& item, const char* name, int32_t number) {
    ItemProperty p;
    p.kind = ItemProperty::Number;
    p.number = number;
    item.properties[StoreTag(name)] = p;
}

// The envelope every item of the message carries.
void Envelope(GMimeMessage* message, const std::string& mailbox, const std::string& folder,
              StoreItemData& item) {
    const char* subject = g_mime_message_get_subject(message);
    SetText(item, "PR_SUBJECT", platform::FromUtf8(subject ? subject : ""));
    std::vector<std::string> to, toNames, cc, ccNames, from, fromNames;
    AddMailboxes(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), to, toNames);
    AddMailboxes(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_CC), cc, ccNames);
    AddMailboxes(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_FROM), from, fromNames);
    // Without store addresses the directory finds recipients by their SMTP addresses.
    SetText(item, "PR_DISPLAY_TO", Joined(to));
    SetText(item, "PR_DISPLAY_CC", Joined(cc));
    // Set to empty texts rather than left out, because a tag the item does not hold is answered
    // with a not-found error.
    SetText(item, "PR_ADDR_TO", L"");
    SetText(item, "PR_ADDR_CC", L"");
    // Without a From address the sender properties are left out, so asking for them gets that
    // error instead of an empty text.
    if (!from.empty()) {
        SetText(item, "PR_SENDER_NAME", platform::FromUtf8(fromNames[0]));
        SetText(item, "PR_SENDER_ADDRTYPE", L"SMTP");
        SetText(item, "PR_SENDER_EMAIL_ADDRESS", platform::FromUtf8(from[0]));
    }
    SetText(item, "MessageMailbox", platform::FromUtf8(mailbox));
    SetText(item, "MessageFolder", platform::FromUtf8(folder));
    // The first To address stands for the receiving user; further recipients appear only in
    // PR_DISPLAY_TO.
    if (!to.empty()) {
        SetText(item, "ReceivedByName", platform::FromUtf8(toNames[0]));
        SetText(item, "ReceivedByAddress", platform::FromUtf8(to[0]));
    }
}

// A body item without a part gets neither a content type nor a code page.
void PartProperties(GMimePart* part, StoreItemData& item) {
    if (!part)
        return;
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
    if (type) {
        // GMime allocates this string for the caller, unlike the charset below, which belongs to
        // the content type.
        char* text = g_mime_content_type_get_mime_type(type);
        SetText(item, "ContentType", platform::FromUtf8(text ? text : ""));
        g_free(text);
        // Only utf-8 and us-ascii give a CodePage; for any other charset the property stays
        // absent.
        const char* charset = g_mime_content_type_get_parameter(type, "charset");
        if (charset && g_ascii_strcasecmp(charset, "utf-8") == 0)
            SetNumber(item, "CodePage", 65001);
        else if (charset && g_ascii_strcasecmp(charset, "us-ascii") == 0)
            SetNumber(item, "CodePage", 20127);
    }
}

// cur/ names carry the flags after ":2,"; a message from new/ has none yet.
std::string Flags(const std::string& file) {
    // For "17.P4Q1.host:2,FS" the marker is found and the three characters after its start are
    // skipped, leaving "FS".
    std::string name = fs::path(file).filename().string();
    size_t at = name.rfind(":2,");
    return at == std::string::npos ? std::string() : name.substr(at + 3);
}

// Combines time, process id and a counter, so two names made in the same second differ, also
// across threads, as the counter is atomic.
std::string NewName() {
    static std::atomic<unsigned> counter{0};
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    // A slash would split the path and a colon would be confused with the start of the flags, so
    // neither may remain in the host name.
    for (char* c = host; *c; ++c)
        if (*c == '/' || *c == ':')
            *c = '_';
    return std::to_string(std::time(nullptr)) + ".P" + std::to_string(getpid()) + "Q" +
           std::to_string(++counter) + "." + host;
}

bool WriteMessage(GMimeMessage* message, const std::string& path, std::string* why) {
    // O_EXCL makes an existing file an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    GMimeStream* stream = g_mime_stream_fs_new(fd);
    // The stream must not close the descriptor when it is released, as fsync and close still need
    // it below.
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(stream), FALSE);
    bool ok = g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream) >= 0 &&
              g_mime_stream_flush(stream) == 0;
    g_object_unref(stream);
    // The data must be on disk before Apply renames the file and unlinks the old message;
    // otherwise a crash could lose both.
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        *why = path + ": cannot write the message";
        ::unlink(path.c_str());
    }
    return ok;
}

// The body item comes first even when the message has no body part; it is then empty. Edit's index
// arithmetic depends on that.
SourceMessage ItemsOf(GMimeMessage* message, const std::string& name, const std::string& mailbox,
                      const std::string& storeFolder) {
    MessageParts parts;
    Walk(g_mime_message_get_mime_part(message), nullptr, parts);
    SourceMessage m;
    m.name = name;
    StoreItemData body;
    body.name = m.name + "/body";
    Envelope(message, mailbox, storeFolder, body);
    body.content = Decoded(parts.body.part);
    PartProperties(parts.body.part, body);
    SetText(body, "PR_ATTACH_FILENAME", L"");
    // The property is a signed 32-bit number, so larger sizes are capped at INT32_MAX.
    SetNumber(body, "PR_CONTENT_LENGTH", int32_t(std::min<size_t>(body.content.size(), INT32_MAX)));
    m.items.push_back(body);
    for (size_t i = 0; i < parts.attachments.size(); ++i) {
        GMimePart* part = parts.attachments[i].part;
        StoreItemData item;
        const char* filename = g_mime_part_get_filename(part);
        std::string file = filename ? filename : "";
        // Numbers start at 1 and keep two attachments of the same name apart: the second, a.zip,
        // of message "m" becomes "m/2:a.zip".
        item.name = m.name + "/" + std::to_string(i + 1) + ":" + file;
        Envelope(message, mailbox, storeFolder, item);
        PartProperties(part, item);
        item.content = Decoded(part);
        SetText(item, "PR_ATTACH_FILENAME", platform::FromUtf8(file));
        SetNumber(item, "PR_CONTENT_LENGTH", int32_t(std::min<size_t>(item.content.size(), INT32_MAX)));
        m.items.push_back(std::move(item));
    }
    return m;
}

// Decides whether an outcome touches the message at all. An unscanned item does not count, nor
// does a replaced status for which the module wrote neither content nor name.
bool Changes(const ItemOutcome& o) {
    return o.scanned && (o.status == VsapiStatusDelete ||
                         (o.status == VsapiStatusReplaced && (o.contentReplaced || o.nameReplaced)));
}

// Carries the verdicts out on the parsed message; false with why when the message no
// longer has the parts the items came from.
bool Edit(GMimeMessage* parsed, const std::vector<ItemOutcome>& outcomes, bool* wholeMessageGone,
          std::string* why) {
    *wholeMessageGone = false;
    // Deleting the body means deleting the message, whatever the attachments' verdicts are, so no
    // parts need to be looked up.
    if (!outcomes.empty() && outcomes[0].scanned && outcomes[0].status == VsapiStatusDelete) {
        *wholeMessageGone = true;
        return true;
    }
    MessageParts parts;
    Walk(g_mime_message_get_mime_part(parsed), nullptr, parts);
    // The extra one is the body: a message with two attachments must come with three outcomes. A
    // mismatch stops the edit before any part is touched.
    if (parts.attachments.size() + 1 != outcomes.size()) {
        *why = "the message changed while it was scanned";
        return false;
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const ItemOutcome& o = outcomes[i];
        if (!Changes(o))
            continue;
        // The references were collected before the loop, so removing one attachment does not shift
        // the others' indexes.
        PartRef ref = i == 0 ? parts.body : parts.attachments[i - 1];
        if (!ref.part)
            continue; // a body that the message does not have
        if (o.status == VsapiStatusDelete) {
            // An attachment without a parent is the whole content of the message; with nothing to
            // remove it from, the message itself goes.
            if (ref.parent)
                g_mime_multipart_remove(ref.parent, GMIME_OBJECT(ref.part));
            else
                *wholeMessageGone = true;
            continue;
        }
        // The body is written as quoted-printable, which keeps text mostly readable, and
        // attachments as base64, which suits arbitrary bytes.
        if (o.contentReplaced)
            SetContent(ref.part, o.content,
                       i == 0 ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE : GMIME_CONTENT_ENCODING_BASE64);
        if (o.nameReplaced)
            g_mime_part_set_filename(ref.part, platform::ToUtf8(o.name).c_str());
    }
    return true;
}

// The in-memory counterpart of Parse, with the same ownership: the caller unrefs the message.
GMimeMessage* ParseBytes(const std::string& bytes, std::string* why) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message)
        *why = "not a message";
    return message;
}

} // namespace

// May be called from several threads and any number of times; later callers wait until the first
// initialization is done.
void InitMime() {
    std::call_once(g_gmime, [] { g_mime_init(); });
}

// The items hold copies of all they need, so the parsed message is released before returning. On
// failure *out is not changed.
bool MessageItems(const std::string& bytes, const std::string& name, const std::string& mailbox,
                  const std::string& folder, SourceMessage* out, std::string* why) {
    InitMime();
    GMimeMessage* message = ParseBytes(bytes, why);
    if (!message)
        return false;
    *out = ItemsOf(message, name, mailbox, folder);
    g_object_unref(message);
    return true;
}

bool RebuildMessage(const std::string& bytes, const std::vector<ItemOutcome>& outcomes, Rebuilt* result,
                    std::string* rebuilt, std::string* why) {
    InitMime();
    *result = Rebuilt::Unchanged;
    // With nothing to change, the message is not even parsed and *rebuilt is left alone, so the
    // caller keeps the original bytes.
    if (std::none_of(outcomes.begin(), outcomes.end(), Changes))
        return true;
    GMimeMessage* parsed = ParseBytes(bytes, why);
    if (!parsed)
        return false;
    // Edit sets this for a deleted body or a deleted attachment that is the entire message;
    // *rebuilt is then not filled.
    bool gone = false;
    if (!Edit(parsed, outcomes, &gone, why)) {
        g_object_unref(parsed);
        return false;
    }
    if (gone) {
        *result = Rebuilt::Removed;
    } else {
        *result = Rebuilt::Rewritten;
        char* text = g_mime_object_to_string(GMIME_OBJECT(parsed), nullptr);
        rebuilt->assign(text ? text : "");
        g_free(text);
    }
    g_object_unref(parsed);
    return true;
}

// Load and Apply parse without initializing GMime themselves, so it is done here.
MaildirSource::MaildirSource() {
    InitMime();
}

MaildirSource::~MaildirSource() = default;

bool MaildirSource::Load(const std::string& folder, std::string* why) {
    folder_ = folder;
    std::vector<std::string> files;
    // Both subfolders must exist; if either cannot be listed, the load fails.
    for (const char* sub : {"cur", "new"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(folder) / sub, ec))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                files.push_back(entry.path().string());
        if (ec) {
            *why = folder + "/" + sub + ": " + ec.message();
            return false;
        }
    }
    // Sorts by full path, so messages in cur come before those in new.
    std::sort(files.begin(), files.end());
    fs::path base = fs::path(folder).lexically_normal();
    // A folder given with a trailing slash has an empty last component; stepping up once gives its
    // real name.
    if (base.filename().empty())
        base = base.parent_path();
    std::string folderName = base.filename().string();
    std::string mailbox = folderName, storeFolder = "Inbox";
    // Subfolders start with a dot: ".Sent" inside "bob" gives folder "Sent" and mailbox "bob",
    // while "bob" itself gives "Inbox" and "bob".
    if (!folderName.empty() && folderName[0] == '.') {
        storeFolder = folderName.substr(1);
        mailbox = base.parent_path().filename().string();
    }
    for (const std::string& file : files) {
        GMimeMessage* message = Parse(file, why);
        if (!message)
            return false;
        // Pushed together with files_ below, so that equal indexes mean the same message. One file
        // that cannot be parsed ends the load.
        messages_.push_back(ItemsOf(message, fs::path(file).filename().string(), mailbox, storeFolder));
        g_object_unref(message);
        files_.push_back(file);
    }
    return true;
}

bool MaildirSource::Apply(SourceMessage& message, const std::vector<ItemOutcome>& outcomes,
                          std::string* why) {
    // The position is computed from the address, so the caller must pass the element of Messages()
    // itself and not a copy.
    size_t index = size_t(&message - messages_.data());
    if (index >= files_.size()) {
        *why = "not a message of this source";
        return false;
    }
    const std::string& file = files_[index];
    if (std::none_of(outcomes.begin(), outcomes.end(), Changes))
        return true;
    // An empty outcome list has already returned above, so index 0 exists. When the body is
    // deleted, the file need not be parsed.
    bool wholeMessageGone = outcomes[0].scanned && outcomes[0].status == VsapiStatusDelete;
    GMimeMessage* parsed = wholeMessageGone ? nullptr : Parse(file, why);
    if (!wholeMessageGone && !parsed)
        return false;
    if (parsed && !Edit(parsed, outcomes, &wholeMessageGone, why)) {
        g_object_unref(parsed);
        *why = file + ": " + *why;
        return false;
    }
    if (wholeMessageGone) {
        // Edit can also find that the whole message goes, and then a parsed message is still held
        // here.
        if (parsed)
            g_object_unref(parsed);
        if (::unlink(file.c_str()) != 0) {
            *why = file + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // The new message is written under tmp and then renamed into cur, so mail readers do not see
    // it half written.
    std::string name = NewName();
    std::string temporary = folder_ + "/tmp/" + name;
    // The old flags are carried over; a message from new has none and gets a bare ":2,".
    std::string target = folder_ + "/cur/" + name + ":2," + Flags(file);
    bool ok = WriteMessage(parsed, temporary, why);
    g_object_unref(parsed);
    if (!ok)
        return false;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        *why = target + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The old file goes only once the new one is in place; a stop in between leaves both, not
    // neither.
    if (::unlink(file.c_str()) != 0) {
        *why = file + ": " + std::strerror(errno);
        return false;
    }
    // Keeps the index pointing at the message's present file, so that a further Apply edits the
    // rewritten one.
    files_[index] = target;
    return true;
}

} // namespace infostore
