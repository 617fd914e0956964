// Sessions on the machine's message store: logon, the mailbox's store and Outbox,
// messages with recipients and attachments, and submission into the spool and the
// server's relay.
#include "platform/mapi/MapiSession.h"
#include "platform/mapi/MapiObjects.h"
#include "platform/mapi/MessageStore.h"
#include "platform/mapi/StoreFiles.h"

#include "platform/base/Guid.h"
#include "platform/base/Text.h"
#include "platform/mail/MimeCompose.h"
#include "platform/mail/SmtpSend.h"
#include "platform/security/ThreadAccount.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::mapi {
namespace {

// Numbers the sessions of this process from 1; it is atomic because several threads may log on at
// once. MAPILogonEx resolves a profile to a server and mailbox, Bind checks the identity against
// the mailbox's owner, and the resulting Binding is shared by the session and the store, folder,
// address book and messages opened from it. A message gathers properties, recipients and
// attachments in memory, and SaveChanges or SubmitMessage composes them into a file.
std::atomic<unsigned long> g_sessions{0};

// Session names in the log: the process and its count of sessions.
std::string SessionName(unsigned long id) {
    return std::to_string(::getpid()) + "." + std::to_string(id);
}

// Names the effective user, the identity MAPILogonEx falls back on when the thread has no account
// of its own.
std::string ProcessUser() {
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when there is no entry, so found has to be tested too. The name
    // lies in the local buffer and is copied into the returned string. Without an entry, or when
    // the lookup fails, the numeric uid stands in.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(::geteuid());
}

// Whether the identity may log on to a mailbox of this owner.
bool IsOwner(const std::string& identity, const std::string& owner) {
    // A mailbox without an owner must not match an empty identity, so an empty side means no.
    if (identity.empty() || owner.empty())
        return false;
    size_t a = identity.rfind('@'), b = owner.rfind('@');
    // A plain name and a name with a domain don't match, even when the part before the '@' is the
    // same.
    if ((a == std::string::npos) != (b == std::string::npos))
        return false;
    if (a == std::string::npos)
        return identity == owner;
    // The part before the last '@' has to match exactly, the domain after it without regard to
    // case: user "ops" in domain "HOST" matches "ops" in "host", but "Ops" doesn't.
    return identity.compare(0, a, owner, 0, b) == 0 && a == b &&
           ::strcasecmp(identity.c_str() + a + 1, owner.c_str() + b + 1) == 0;
}

std::string HexCode(HRESULT hr) {
    char text[16];
    // The cast gives %X the unsigned value it expects, so E_FAIL is logged as "0x80004005". That
    // is ten characters plus the terminator.
    std::snprintf(text, sizeof text, "0x%08X", unsigned(hr));
    return text;
}

// What a session is bound to at logon.
struct Binding {
    // The server and mailbox names lead to the folders on disk; the address is the From line of
    // composed messages and the sender towards the relay.
    std::string server, mailbox, address;
    // The server's generation at logon. When SessionGeneration later gives another number, the
    // session counts as ended.
    unsigned long long generation = 0;
    unsigned long id = 0;
    // Set by Logoff and read by the objects that share this binding, possibly on other threads.
    std::atomic<bool> loggedOff{false};

    // The check behind most calls on a session's objects. It takes StoreAccess itself, and callers
    // such as Message::SaveChanges already hold one when they get here, so StoreAccess has to
    // allow nesting on one thread.
    HRESULT Alive() const {
        StoreAccess access;
        if (loggedOff || SessionGeneration(server) != generation)
            return MAPI_E_END_OF_SESSION;
        return S_OK;
    }
    std::string EntryId(char kind) const {
        // Four zero bytes, where an ENTRYID has its flags, then the tag, the kind ('S' for the
        // store, 'O' for the Outbox) and the names. For server "srv" and mailbox "box" that makes
        // 4 + 6 + 1 + 3 + 1 + 3 = 18 bytes. Ids are compared as a whole and not taken apart, so
        // the format can change as long as both ends use this method.
        return std::string(4, '\0') + "STRATA" + kind + server + "/" + mailbox;
    }
};
using BindingPtr = std::shared_ptr<Binding>;

bool SameEntry(ULONG cb, LPENTRYID eid, const std::string& want) {
    // The length is compared before the bytes, so memcmp reads no more than the cb bytes the
    // caller vouches for, and a null id matches nothing.
    return eid && cb == want.size() && std::memcmp(eid, want.data(), cb) == 0;
}

// ModifyRecipients lets in just To, Cc and Bcc with an SMTP address; Compose and GetRecipientTable
// rely on that.
struct Recipient {
    LONG type = MAPI_TO;
    std::wstring address, display;
};

// The message's copy of an attachment, as it was at the last Attach::SaveChanges.
struct Attachment {
    std::wstring name;
    std::string content;
};

// Strips blanks and tabs at both ends. For " ab " the first kept position is 1 and the last is 2,
// so 2 - 1 + 1 = 2 characters remain.
std::wstring Trim(const std::wstring& text) {
    size_t b = text.find_first_not_of(L" \t");
    if (b == std::wstring::npos)
        return std::wstring();
    return text.substr(b, text.find_last_not_of(L" \t") - b + 1);
}

// Attach and Message refer to each other, so the methods of Attach that use the message are
// defined after Message.
class Message;

// An attachment under construction. Its properties and data stream belong to this object, and the
// message learns of them through SaveChanges; an attachment released without it appears in neither
// the attachment table nor the composed text.
class Attach : public PropObject<IAttach> {
public:
    Attach(Message* message, ULONG number);
    ~Attach() override;
    HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags,
                                           IUnknown** out) override;
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG flags) override;

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IAttachment || PropObject::Accepts(iid); }
    HRESULT Check() const override;

private:
    // Holds a reference, taken in the constructor and given back in the destructor, so an
    // attachment stays usable after the caller has released the message.
    Message* message_;
    ULONG number_;
    // The object's own reference to the data stream; null until OpenProperty creates it.
    IStream* data_ = nullptr;
};

// A message in the making. It can be changed and saved repeatedly until SubmitMessage succeeds;
// from then on submitted_ makes changes to its properties and recipients, new attachments, saving
// and a second submission fail with MAPI_E_NO_ACCESS.
class Message : public PropObject<IMessage> {
public:
    explicit Message(BindingPtr binding) : binding_(std::move(binding)) {}

    HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                       LPSPropProblemArray* problems) override {
        if (submitted_)
            return MAPI_E_NO_ACCESS;
        return PropObject::SetProps(count, values, problems);
    }
    HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID, ULONG, ULONG* number, IAttach** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        HRESULT hr = Check();
        if (FAILED(hr))
            return hr;
        if (submitted_)
            return MAPI_E_NO_ACCESS;
        // Numbers start at 0 and aren't handed out twice. An attachment that is never saved leaves
        // a gap, so a number is a key and not a position in the table.
        ULONG n = nextAttach_++;
        auto* attach = new (std::nothrow) Attach(this, n);
        if (!attach)
            return MAPI_E_NOT_ENOUGH_MEMORY;
        if (number)
            *number = n;
        *out = attach;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG flags, LPADRLIST list) override {
        if (!list)
            return MAPI_E_INVALID_PARAMETER;
        HRESULT hr = Check();
        if (FAILED(hr))
            return hr;
        if (submitted_)
            return MAPI_E_NO_ACCESS;
        // Without flags the list replaces the present recipients, with MODRECIP_ADD it is
        // appended. Other changes to single recipients aren't supported.
        if (flags != 0 && flags != MODRECIP_ADD)
            return MAPI_E_NO_SUPPORT;
        // The limit applies to the result: with 3 recipients held and 2 passed, the total is 5
        // when adding and 2 when replacing.
        size_t total = list->cEntries + (flags == MODRECIP_ADD ? recipients_.size() : 0);
        if (total > kMaxRecipients)
            return MAPI_E_TOO_BIG;
        // Entries are checked into a separate list first, so one bad entry fails the call and
        // leaves the message's recipients as they were.
        std::vector<Recipient> parsed;
        parsed.reserve(list->cEntries);
        for (ULONG i = 0; i < list->cEntries; ++i) {
            const ADRENTRY& entry = list->aEntries[i];
            if (entry.cValues > 0 && !entry.rgPropVals)
                return MAPI_E_INVALID_PARAMETER;
            PropBag bag;
            for (ULONG v = 0; v < entry.cValues; ++v)
                bag.Set(entry.rgPropVals[v]);
            Recipient r;
            // An entry without a recipient type counts as a To recipient.
            r.type = LONG(bag.Number(PR_RECIPIENT_TYPE, MAPI_TO));
            r.address = bag.Text(PR_EMAIL_ADDRESS_W);
            r.display = bag.Text(PR_DISPLAY_NAME_W);
            std::wstring type = bag.Text(PR_ADDRTYPE_W);
            if (::strcasecmp(ToUtf8(type).c_str(), "SMTP") != 0 || !IsAddress(r.address))
                return MAPI_E_INVALID_PARAMETER;
            if (r.type != MAPI_TO && r.type != MAPI_CC && r.type != MAPI_BCC)
                return MAPI_E_INVALID_PARAMETER;
            parsed.push_back(std::move(r));
        }
        // Replacing with a list of no entries is allowed and removes the recipients; SubmitMessage
        // then answers MAPI_E_NO_RECIPIENTS.
        if (flags == 0)
            recipients_.clear();
        recipients_.insert(recipients_.end(), parsed.begin(), parsed.end());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) override {
        StoreAccess access;
        HRESULT hr = Check();
        if (FAILED(hr))
            return hr;
        if (submitted_)
            return MAPI_E_NO_ACCESS;
        // Writes the current state as one file in the Outbox. The name comes from Id(), so a later
        // save replaces the earlier file instead of adding another.
        std::string text;
        if (FAILED(hr = Compose(text)))
            return hr;
        if (!WriteFileAtomic(OutboxFile(), text))
            return MAPI_E_NOT_FOUND;
        saved_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG) override;
    HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG, IMAPITable** table) override {
        std::vector<PropBag> rows;
        for (const Recipient& r : recipients_) {
            PropBag row;
            row.SetText(PR_DISPLAY_NAME_W, r.display);
            row.SetLong(PR_RECIPIENT_TYPE, r.type);
            // A constant will do, since ModifyRecipients accepts no other address type.
            row.SetText(PR_ADDRTYPE_W, L"SMTP");
            row.SetText(PR_EMAIL_ADDRESS_W, r.address);
            rows.push_back(row);
        }
        return MakeTable(std::move(rows), table);
    }
    HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG, IMAPITable** table) override {
        std::vector<PropBag> rows;
        // The map is ordered by number, so the rows follow the order of creation, not that of
        // saving.
        for (const auto& entry : attachments_) {
            PropBag row;
            row.SetLong(PR_ATTACH_NUM, LONG(entry.first));
            row.SetText(PR_ATTACH_FILENAME_W, entry.second.name);
            row.SetBinary(PR_ATTACH_DATA_BIN, entry.second.content);
            rows.push_back(row);
        }
        return MakeTable(std::move(rows), table);
    }

    // The public way to the session check for Attach, which can't call the protected Check of
    // another class.
    HRESULT CheckSession() const { return binding_->Alive(); }
    // Saving the same attachment again replaces its earlier content, because the number is the
    // key.
    void Attached(ULONG number, Attachment attachment) { attachments_[number] = std::move(attachment); }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IMessage || PropObject::Accepts(iid); }
    HRESULT Check() const override { return binding_->Alive(); }

private:
    static bool IsAddress(const std::wstring& address) {
        bool letters = false;
        for (wchar_t c : address) {
            // Compose joins addresses with commas into header lines, so separators, quotes and
            // angle brackets would change the list, and control characters such as a line break
            // would break the header.
            if (c < 0x20 || c == 0x7F || c == L',' || c == L';' || c == L'<' || c == L'>' || c == L'"')
                return false;
            // At least one character other than a space is needed, since Trim would leave nothing
            // of a blank address. Nothing more is checked about the address's form.
            letters = letters || c != L' ';
        }
        return letters;
    }
    std::string Id() {
        // Made at first use and then kept, so that the Outbox file and the submitted copy carry
        // the same name and a repeated save or submission hits the same file.
        if (id_.empty()) {
            GUID guid;
            CoCreateGuid(&guid);
            std::string text = ToUtf8(GuidToString(guid));
            // Drops the first and last character, the braces: 38 characters become 36.
            id_ = text.substr(1, text.size() - 2);
        }
        return id_;
    }
    std::string OutboxFile() {
        return MailboxFolder(binding_->server, binding_->mailbox, "Outbox") + "/" + Id() + ".eml";
    }
    std::string SpoolFile() {
        return MailboxFolder(binding_->server, binding_->mailbox, "Submitted") + "/" + Id() + ".eml";
    }
    // Builds the mail text from the properties, recipients and saved attachments as they are now.
    // It changes nothing in the message, so SaveChanges and SubmitMessage can each call it anew.
    HRESULT Compose(std::string& text) const {
        std::wstring subject = bag_.Text(PR_SUBJECT_W);
        if (subject.size() > kMaxSubject)
            return MAPI_E_TOO_BIG;
        // A line break in the subject would end its header line, and the rest would be read as
        // further headers.
        if (subject.find_first_of(L"\r\n") != std::wstring::npos)
            return MAPI_E_INVALID_PARAMETER;
        CDO::MimeMessage m;
        m.from = FromUtf8(binding_->address);
        for (const Recipient& r : recipients_) {
            // Blind copies must not show in the text that the other recipients get; SubmitMessage
            // still passes them to the relay in the envelope.
            if (r.type == MAPI_BCC)
                continue;
            // With Bcc skipped above and the types limited by ModifyRecipients, whatever isn't To
            // is Cc.
            std::wstring& list = r.type == MAPI_TO ? m.to : m.cc;
            // The separator goes before an address once the list has content, so "a" and "b" give
            // "a, b".
            list += (list.empty() ? L"" : L", ") + Trim(r.address);
        }
        m.subject = subject;
        m.text = bag_.Text(PR_BODY_W);
        m.root.charset = L"utf-8";
        m.root.mediaType = L"text/plain";
        for (const auto& entry : attachments_) {
            CDO::MimePart part;
            part.fileName = entry.second.name;
            // Attachments go out with this general type whatever their file name.
            part.mediaType = L"application/octet-stream";
            part.content = entry.second.content;
            m.attachments.push_back(std::move(part));
        }
        return CDO::ComposeMime(m, text);
    }

    BindingPtr binding_;
    std::vector<Recipient> recipients_;
    std::map<ULONG, Attachment> attachments_;
    ULONG nextAttach_ = 0;
    std::string id_;
    bool saved_ = false, submitted_ = false;
};

Attach::Attach(Message* message, ULONG number) : message_(message), number_(number) {
    // Balanced by the Release in the destructor.
    message_->AddRef();
    bag_.SetLong(PR_ATTACH_NUM, LONG(number));
}

Attach::~Attach() {
    if (data_)
        data_->Release();
    // Comes last because it may free the message when the caller has already let go of it.
    message_->Release();
}

HRESULT Attach::Check() const {
    return message_->CheckSession();
}

HRESULT Attach::OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, IUnknown** out) {
    if (!out)
        return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // The data as an IStream opened for writing is the one combination offered; tag, interface and
    // access are tested in turn, each with its own error.
    if (tag != PR_ATTACH_DATA_BIN)
        return MAPI_E_NO_SUPPORT;
    if (!iid || *iid != IID_IStream)
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    if (!(flags & MAPI_MODIFY))
        return MAPI_E_NO_ACCESS;
    // The stream is made once, and later calls return the same one with its content and position.
    // MAPI_CREATE is therefore needed just for the first opening and doesn't empty an existing
    // stream.
    if (!data_) {
        if (!(flags & MAPI_CREATE))
            return MAPI_E_NOT_FOUND;
        // TRUE ties the memory to the stream, so it is freed with the last reference.
        HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &data_);
        if (FAILED(hr))
            return hr;
    }
    // The caller gets a reference of its own. data_ keeps another, so the content is still there
    // for SaveChanges after the caller has released the stream.
    data_->AddRef();
    *out = data_;
    return S_OK;
}

HRESULT Attach::SaveChanges(ULONG) {
    HRESULT hr = Check();
    if (FAILED(hr))
        return hr;
    // A missing method counts as by value; linked files and embedded objects aren't supported.
    if (bag_.Number(PR_ATTACH_METHOD, ATTACH_BY_VALUE) != ATTACH_BY_VALUE)
        return MAPI_E_NO_SUPPORT;
    Attachment attachment;
    attachment.name = bag_.Text(PR_ATTACH_FILENAME_W);
    // Once a stream has been opened it is the source, even if it is empty; data set as a property
    // counts only without one.
    if (data_) {
        STATSTG stat = {};
        if (FAILED(hr = data_->Stat(&stat, STATFLAG_NONAME)))
            return hr;
        // The limit is 2147483647 bytes, so the size also fits the ULONG that Read takes below.
        if (stat.cbSize.QuadPart > 0x7FFFFFFF)
            return MAPI_E_TOO_BIG;
        attachment.content.resize(size_t(stat.cbSize.QuadPart));
        LARGE_INTEGER start = {};
        ULONG read = 0;
        // After writing, the position is normally at the end, where Read would return nothing, so
        // it goes back to the start. The caller's pointer to the same stream sees this move too.
        if (FAILED(hr = data_->Seek(start, STREAM_SEEK_SET, nullptr)) ||
            FAILED(hr = data_->Read(attachment.content.data(), ULONG(attachment.content.size()), &read)))
            return hr;
        // Keeps just what was really read, in case it is less than the size reported.
        attachment.content.resize(read);
    } else {
        Prop data;
        if (bag_.Find(PR_ATTACH_DATA_BIN, data))
            attachment.content = data.bytes;
    }
    // From here on the message has the attachment, and this object may be released. Further
    // changes need another SaveChanges.
    message_->Attached(number_, std::move(attachment));
    return S_OK;
}

// Writes the composed message to the Submitted folder and, if the server has a relay, sends it
// there at once. The text is composed from the object's current state and not read from the
// Outbox, so a message may be submitted without having been saved.
HRESULT Message::SubmitMessage(ULONG) {
    StoreAccess access;
    HRESULT hr = Check();
    if (FAILED(hr))
        return hr;
    if (submitted_)
        return MAPI_E_NO_ACCESS;
    std::string spool = SpoolFile(), outbox = OutboxFile();
    // A message that cannot go stays nowhere: no caller comes back for it.
    auto refuse = [&](HRESULT why) {
        ::unlink(outbox.c_str());
        return why;
    };
    // Since submitted_ isn't set on a refusal, the caller can still add recipients and submit the
    // same object again, though its Outbox file is gone.
    if (recipients_.empty())
        return refuse(MAPI_E_NO_RECIPIENTS);
    std::string text;
    if (FAILED(hr = Compose(text)))
        return refuse(hr);
    // The copy is written before the relay is tried, so a folder that can't be written stops the
    // submission before anything is sent.
    if (!WriteFileAtomic(spool, text))
        return refuse(MAPI_E_NOT_FOUND);
    std::string line =
        "Submit " + binding_->server + " " + binding_->mailbox + " " + Id() +
        " session=" + SessionName(binding_->id) + " recipients=" + std::to_string(recipients_.size()) +
        " attachments=" + std::to_string(attachments_.size()) + " bytes=" + std::to_string(text.size());
    std::vector<std::pair<std::string, std::string>> conf;
    ReadConf(ServerFolder(binding_->server) + "/server.conf", conf);
    std::string relay = ConfValue(conf, "Relay");
    if (!relay.empty()) {
        CDO::SmtpRequest request;
        // "relay:2525" gives server "relay" and port 2525. Without a colon rfind returns npos,
        // substr then takes the whole text, and the request keeps its default port.
        size_t colon = relay.rfind(':');
        request.server = relay.substr(0, colon);
        if (colon != std::string::npos)
            request.port = std::atoi(relay.c_str() + colon + 1);
        request.sender = binding_->address;
        // The envelope names the recipients of all three types; this is how Bcc recipients are
        // reached although the text leaves them out.
        for (const Recipient& r : recipients_)
            request.recipients.push_back(CDO::EnvelopeAddress(r.address));
        request.content = text;
        HRESULT sent = CDO::SmtpSend(request);
        if (FAILED(sent)) {
            // Not sent: the store keeps no copy that looks submitted.
            ::unlink(spool.c_str());
            LogLine(line + " relay=" + relay + " failed " + HexCode(sent));
            return refuse(MAPI_E_NETWORK_ERROR);
        }
        line += " relay=" + relay + " ok";
    }
    // Set after the last step that can fail, so a message that wasn't accepted stays open to
    // changes and another attempt.
    submitted_ = true;
    // Without this property a saved message keeps its Outbox file after submission, next to the
    // copy in Submitted.
    if (bag_.Number(PR_DELETE_AFTER_SUBMIT, 0)) {
        ::unlink(outbox.c_str());
        // Sent and not to be kept: without a relay the spool is the delivery.
        if (!relay.empty())
            ::unlink(spool.c_str());
    }
    LogLine(line);
    return S_OK;
}

// The Outbox, the one folder a session opens, and the place where messages are created. Its entry
// id is the one the store gives as PR_IPM_OUTBOX_ENTRYID.
class Folder : public PropObject<IMAPIFolder> {
public:
    explicit Folder(BindingPtr binding) : binding_(std::move(binding)) {
        bag_.SetBinary(PR_ENTRYID, binding_->EntryId('O'));
        bag_.SetText(PR_DISPLAY_NAME_W, L"Outbox");
    }
    HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                       LPSPropValue* out) override {
        StoreAccess access;
        // The count is taken from the disk at each call, because other sessions and processes may
        // add or remove messages; a value set once in the constructor would go stale.
        size_t files = 0;
        for (const std::string& file : FolderFiles(binding_->server, binding_->mailbox, "Outbox"))
            files += file.size() > 4 && file.compare(file.size() - 4, 4, ".eml") == 0;
        bag_.SetLong(PR_CONTENT_COUNT, LONG(files));
        return PropObject::GetProps(tags, flags, count, out);
    }
    // Creates the object in memory; a file appears with SaveChanges or SubmitMessage.
    HRESULT STDMETHODCALLTYPE CreateMessage(LPCIID, ULONG, IMessage** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        HRESULT hr = Check();
        if (FAILED(hr))
            return hr;
        *out = new (std::nothrow) Message(binding_);
        return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IMAPIFolder || PropObject::Accepts(iid); }
    HRESULT Check() const override { return binding_->Alive(); }

private:
    BindingPtr binding_;
};

// The mailbox as a message store. It offers properties alone: a caller reads the Outbox's entry id
// here and opens the folder through Session::OpenEntry.
class Store : public PropObject<IMsgStore> {
public:
    explicit Store(BindingPtr binding) : binding_(std::move(binding)) {
        bag_.SetBinary(PR_ENTRYID, binding_->EntryId('S'));
        bag_.SetBinary(PR_IPM_OUTBOX_ENTRYID, binding_->EntryId('O'));
        bag_.SetText(PR_DISPLAY_NAME_W, L"Mailbox - " + FromUtf8(binding_->mailbox));
        Prop yes;
        yes.tag = PR_DEFAULT_STORE;
        yes.number = 1;
        bag_.Set(yes);
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IMsgStore || PropObject::Accepts(iid); }
    HRESULT Check() const override { return binding_->Alive(); }

private:
    BindingPtr binding_;
};

class AddrBook : public PropObject<IAddrBook> {
public:
    explicit AddrBook(BindingPtr binding) : binding_(std::move(binding)) {}
    // Looks nothing up and leaves the list as it came. Success means just that the session is
    // alive, so the entries must already carry the SMTP address and type that ModifyRecipients
    // asks for.
    HRESULT STDMETHODCALLTYPE ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST list) override {
        if (!list)
            return MAPI_E_INVALID_PARAMETER;
        return binding_->Alive();
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IAddrBook || PropObject::Accepts(iid); }

private:
    BindingPtr binding_;
};

// The object a logon returns. The usual path is the stores table, OpenMsgStore with the entry id
// found there, then OpenEntry with the Outbox id from the store's properties. The objects opened
// share the binding and can outlive this one.
class Session : public MapiObject<IMAPISession> {
public:
    explicit Session(BindingPtr binding) : binding_(std::move(binding)) {}

    HRESULT STDMETHODCALLTYPE GetMsgStoresTable(ULONG, IMAPITable** table) override {
        if (!table)
            return MAPI_E_INVALID_PARAMETER;
        *table = nullptr;
        HRESULT hr = binding_->Alive();
        if (FAILED(hr))
            return hr;
        // A session has one store, so the table has a single row, with the same values that the
        // Store object sets for itself.
        PropBag row;
        row.SetBinary(PR_ENTRYID, binding_->EntryId('S'));
        Prop yes;
        yes.tag = PR_DEFAULT_STORE;
        yes.number = 1;
        row.Set(yes);
        row.SetText(PR_DISPLAY_NAME_W, L"Mailbox - " + FromUtf8(binding_->mailbox));
        return MakeTable({row}, table);
    }
    HRESULT STDMETHODCALLTYPE OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID eid, LPCIID, ULONG,
                                           IMsgStore** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        HRESULT hr = binding_->Alive();
        if (FAILED(hr))
            return hr;
        // The entry id contains server and mailbox, so an id from a session on another mailbox
        // isn't found here.
        if (!SameEntry(cb, eid, binding_->EntryId('S')))
            return MAPI_E_NOT_FOUND;
        *out = new (std::nothrow) Store(binding_);
        return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    HRESULT STDMETHODCALLTYPE OpenEntry(ULONG cb, LPENTRYID eid, LPCIID, ULONG, ULONG* type,
                                        IUnknown** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        HRESULT hr = binding_->Alive();
        if (FAILED(hr))
            return hr;
        // Just the session's own Outbox and store can be opened. The kind of object found goes
        // into type, if the caller asked for it.
        if (SameEntry(cb, eid, binding_->EntryId('O'))) {
            auto* folder = new (std::nothrow) Folder(binding_);
            if (!folder)
                return MAPI_E_NOT_ENOUGH_MEMORY;
            if (type)
                *type = MAPI_FOLDER;
            *out = static_cast<IMAPIFolder*>(folder);
            return S_OK;
        }
        if (SameEntry(cb, eid, binding_->EntryId('S'))) {
            auto* store = new (std::nothrow) Store(binding_);
            if (!store)
                return MAPI_E_NOT_ENOUGH_MEMORY;
            if (type)
                *type = MAPI_STORE;
            *out = static_cast<IMsgStore*>(store);
            return S_OK;
        }
        return MAPI_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE OpenAddressBook(ULONG_PTR, LPCIID, ULONG, IAddrBook** out) override {
        if (!out)
            return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        HRESULT hr = binding_->Alive();
        if (FAILED(hr))
            return hr;
        *out = new (std::nothrow) AddrBook(binding_);
        return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    HRESULT STDMETHODCALLTYPE Logoff(ULONG_PTR, ULONG, ULONG) override {
        // Marks the shared binding, so the store, folders and messages of this session answer
        // MAPI_E_END_OF_SESSION from now on. Their memory stays until the callers release them.
        binding_->loggedOff = true;
        return S_OK;
    }

protected:
    bool Accepts(REFIID iid) const override { return iid == IID_IMAPISession || MapiObject::Accepts(iid); }

private:
    BindingPtr binding_;
};

// The logon's check of server, mailbox and identity.
HRESULT Bind(const std::string& server, const std::string& mailbox, const std::string& identity,
             BindingPtr& binding) {
    struct stat info {};
    // The name is checked before it becomes part of a path. An unknown server looks like one that
    // can't be reached, hence the network error.
    if (server.empty() || !IsStoreName(server) ||
        ::lstat((ServerFolder(server) + "/server.conf").c_str(), &info) != 0)
        return MAPI_E_NETWORK_ERROR;
    std::vector<std::pair<std::string, std::string>> conf;
    // A missing mailbox gives the same answer as a wrong owner below, so the result doesn't tell
    // the caller whether the mailbox exists.
    if (!IsStoreName(mailbox) || !ReadConf(MailboxPath(server, mailbox) + "/mailbox.conf", conf))
        return MAPI_E_LOGON_FAILED;
    if (!IsOwner(identity, ConfValue(conf, "Owner")))
        return MAPI_E_LOGON_FAILED;
    binding = std::make_shared<Binding>();
    binding->server = server;
    binding->mailbox = mailbox;
    binding->address = ConfValue(conf, "Address");
    // Without a configured address the mailbox name serves as the sender.
    if (binding->address.empty())
        binding->address = mailbox;
    // Alive compares against this number, so it has to be set before the binding is used.
    binding->generation = SessionGeneration(server);
    binding->id = ++g_sessions;
    return S_OK;
}

} // namespace
} // namespace platform::mapi

// Turns a profile name into a session: the profile gives server and mailbox, the thread or the
// process gives the identity, and Bind decides. The password isn't used. Refusals after the
// profile name has been read are written to the log, as is a successful logon with its session
// number.
HRESULT MAPILogonEx(ULONG_PTR, LPTSTR lpszProfileName, LPTSTR, FLAGS flFlags, LPMAPISESSION* lppSession) {
    using namespace platform::mapi;
    StoreAccess access;
    if (!lppSession)
        return MAPI_E_INVALID_PARAMETER;
    *lppSession = nullptr;
    if (!ThreadInitialized())
        return MAPI_E_NOT_INITIALIZED;
    std::string profile, server, mailbox;
    if (!TextArgument(lpszProfileName, flFlags, profile) || profile.empty())
        return MAPI_E_LOGON_FAILED;
    // No service, no mailbox name and an unreadable profile all end here with the same error.
    if (!ProfileTarget(profile, server, mailbox)) {
        LogLine("Logon " + profile + " failed " + HexCode(MAPI_E_LOGON_FAILED));
        return MAPI_E_LOGON_FAILED;
    }
    // The account set for the thread comes first, so a server working for a user logs on as that
    // user; the process's own user applies when there is none.
    std::string identity = platform::ToUtf8(platform::security::GetThreadAccount());
    if (identity.empty())
        identity = ProcessUser();
    BindingPtr binding;
    HRESULT hr = Bind(server, mailbox, identity, binding);
    // The dash keeps the field in its place in the log line when the profile names no server.
    std::string line =
        "Logon " + (server.empty() ? std::string("-") : server) + " " + mailbox + " as " + identity;
    if (FAILED(hr)) {
        LogLine(line + " failed " + HexCode(hr));
        return hr;
    }
    LogLine(line + " session=" + SessionName(binding->id));
    *lppSession = new (std::nothrow) Session(binding);
    return *lppSession ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}
