// A sink for the transport host's tests: it does what the first word of the message's
// Subject says, on every event it is bound to, and counts its calls in property 0x9000.
//   pass      nothing
//   reject    550 "Rejected", command status "end the session", result 2
//   delete    550 "Deleted <id>", command status "the command failed", result 2
//   consume   result 2 and nothing else
//   abort     message status 2
//   retry     message status 1 on its first two calls
//   redirect  the delivery list becomes redirect@example.test
//   prepend   "X-Test: 1" written before the content, committed
//   scribble  content written and not committed
//   junk      5 into the first id of a property range
#include "platform/com/Atl.h"
#include "platform/smtp/CMailMsg.h"

#include <cstring>
#include <string>

// {75750375-52B8-4049-A886-8BEED277B4BE}
STRATA_DEFINE_GUID(CLSID_TransportTestSink, 0x75750375, 0x52B8, 0x4049, 0xA8, 0x86, 0x8B, 0xEE, 0xD2, 0x77,
                   0xB4, 0xBE);

namespace {

// The count is kept on the message, not in the sink, so it carries on across events and across
// sink instances that see the same message.
constexpr DWORD kCalls = 0x9000;

// Three event interfaces lead into Act, which does all the work. The class has no data members, so
// concurrent calls under the multi-threaded model share nothing here and need no lock.
class CTransportTestSink : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CTransportTestSink, &CLSID_TransportTestSink>,
                           public ISmtpInCommandSink,
                           public IMailTransportSubmission,
                           public ISmtpOutCommandSink,
                           public IEventIsCacheable {
public:
    DECLARE_REGISTRY_CLASS(L"TransportTestSink Class", L"TransportTestSink.1", L"TransportTestSink", L"Free",
                           nullptr, false)
    BEGIN_COM_MAP(CTransportTestSink)
    COM_INTERFACE_ENTRY(ISmtpInCommandSink)
    COM_INTERFACE_ENTRY(IMailTransportSubmission)
    COM_INTERFACE_ENTRY(ISmtpOutCommandSink)
    COM_INTERFACE_ENTRY(IEventIsCacheable)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE OnSmtpInCommand(IUnknown*, IUnknown*, IMailMsgProperties* msg,
                                              ISmtpInCommandContext* ctx) override {
        return Act(msg, ctx);
    }
    // There is no command context to answer through here, so Act gets null and its reject, delete
    // and consume words do nothing; the same holds for OnSmtpOutCommand.
    HRESULT STDMETHODCALLTYPE OnMessageSubmission(IMailMsgProperties* msg, IMailMsgNotify*, void*) override {
        return Act(msg, nullptr);
    }
    HRESULT STDMETHODCALLTYPE OnSmtpOutCommand(IUnknown*, IUnknown*, IMailMsgProperties* msg,
                                               ISmtpOutCommandContext*) override {
        return Act(msg, nullptr);
    }
    // S_OK lets the host keep the object for later events, which suits a sink without state of its
    // own.
    HRESULT STDMETHODCALLTYPE IsCacheable() override { return S_OK; }

private:
    // ctx must not be null; Act tests it before calling.
    static void Respond(ISmtpInCommandContext* ctx, const std::string& text, DWORD code, DWORD status) {
        std::string line = text + "\r\n";
        // The length counts the closing null: "550 Rejected" with CR LF is 14 characters, so 15 is
        // passed.
        ctx->SetResponse(line.data(), DWORD(line.size() + 1));
        ctx->SetSmtpStatusCode(code);
        ctx->SetCommandStatus(status);
    }

    HRESULT Act(IMailMsgProperties* msg, ISmtpInCommandContext* ctx) {
        // Counting comes before any action, so calls that return early are counted too. calls
        // keeps the value from before this call: 0 on the first.
        DWORD calls = 0;
        msg->GetDWORD(kCalls, &calls);
        msg->PutDWORD(kCalls, calls + 1);
        char subject[256] = "";
        msg->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, sizeof subject, subject);
        std::string word = subject;
        // Leading spaces go first, then everything from the next space: "  retry now" becomes
        // "retry". With nothing but spaces, find_first_not_of gives npos and the erase empties the
        // word, which matches no action. The comparisons below are case-sensitive.
        word.erase(0, word.find_first_not_of(' '));
        word = word.substr(0, word.find(' '));
        if (word == "reject" && ctx) {
            Respond(ctx, "550 Rejected", 550, EXPE_DROP_SESSION);
            return 2;
        }
        if (word == "delete" && ctx) {
            char id[128] = "";
            msg->GetStringA(IMMPID_MP_RFC822_MSG_ID, sizeof id, id);
            Respond(ctx, std::string("Deleted") + id, 550, EXPE_COMPLETE_FAILURE);
            return 2;
        }
        if (word == "consume" && ctx)
            return 2;
        if (word == "abort")
            msg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_ABORT_DELIVERY);
        // calls is 0 and 1 on the first two calls; the third sees 2 and leaves the status alone.
        // Calls from every bound event add to this count.
        if (word == "retry" && calls < 2)
            msg->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_RETRY);
        if (word == "redirect") {
            CComPtr<IMailMsgRecipients> rcpt;
            CComPtr<IMailMsgRecipientsAdd> list;
            if (SUCCEEDED(msg->QueryInterface(IID_IMailMsgRecipients, reinterpret_cast<void**>(&rcpt.p))) &&
                SUCCEEDED(rcpt->AllocNewList(&list.p))) {
                LPCSTR names[] = {"redirect@example.test"};
                DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
                DWORD index = 0;
                // The new list replaces the old one only after the address was added, so a failure
                // on the way leaves the message's recipients as they were.
                if (SUCCEEDED(list->AddPrimary(1, names, ids, &index, nullptr, 0)))
                    rcpt->WriteList(list);
            }
        }
        if (word == "prepend" || word == "scribble") {
            DWORD size = 0, n = 0;
            msg->GetContentSize(&size, nullptr);
            // "X-Test: 1" with CR LF is 11 bytes, which is why the old content is read in at
            // text[11]. Content of 100 bytes gives 111 to write. The read must come first, since
            // the write starts at offset 0 and covers the old bytes.
            std::string text = "X-Test: 1\r\n" + std::string(size, '\0');
            msg->ReadContent(0, size, &n, reinterpret_cast<BYTE*>(&text[11]), nullptr);
            msg->WriteContent(0, DWORD(text.size()), &n, reinterpret_cast<BYTE*>(&text[0]), nullptr);
            if (word == "prepend")
                msg->Commit(nullptr);
        }
        if (word == "junk") {
            CComPtr<IMailMsgPropertyManagement> mgmt;
            GUID range = {0x7DCC70E8, 0xF06A, 0x42ED, {0x89, 0xEE, 0xDC, 0xD2, 0xFB, 0xAD, 0x95, 0xA4}};
            DWORD first = 0;
            // The property is written only when a range was obtained; otherwise first would still
            // be 0 and name an id outside the range.
            if (SUCCEEDED(
                    msg->QueryInterface(IID_IMailMsgPropertyManagement, reinterpret_cast<void**>(&mgmt.p))) &&
                SUCCEEDED(mgmt->AllocPropIDRange(&range, 100, &first)))
                msg->PutDWORD(first, 5);
        }
        return S_OK;
    }
};

} // namespace

class CTransportTestSinkModule : public CAtlDllModuleT<CTransportTestSinkModule> {};
STRATA_DLL_MODULE(CTransportTestSinkModule, _AtlModule)
OBJECT_ENTRY_AUTO(CLSID_TransportTestSink, CTransportTestSink)
