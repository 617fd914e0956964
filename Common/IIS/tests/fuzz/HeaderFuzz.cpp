// Header text from a sender: a message made of the bytes, its address and subject
// fields read as the anti-spam sink reads them, decoded and split into addresses.
#include "Common/IIS/DecodeHelpers.h"
#include "Common/IIS/helpers.h"

#include "Common/HRX.h"
#include "platform/base/Text.h"
#include "platform/smtp/CMailMsg.h"

#include <cstddef>
#include <cstdint>
#include <set>

STRATA_EXE_MODULE(_AtlModule)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    CComPtr<IMailMsgProperties> msg;
    if (FAILED(platform::smtp::CreateMailMsg({}, content, &msg.p)))
        return 0;
    for (DWORD id :
         {IMMPID_MP_RFC822_TO_ADDRESS, IMMPID_MP_RFC822_FROM_ADDRESS, IMMPID_MP_RFC822_MSG_SUBJECT}) {
        try {
            bool usedDefault = false;
            std::wstring text = helpers::SafeGetString(msg, id, L"Unknown recipient", &usedDefault);
            std::string encoded = platform::ToUtf8(text);
            std::wstring decoded = text;
            decoder::DecodeString(encoded, decoded);
            std::set<std::wstring> addresses;
            helpers::AddressListToSet(decoded, addresses);
            for (const std::wstring& a : addresses)
                helpers::ExtractAddress(a.c_str());
        } catch (const HRXEx&) {
        }
    }
    // The raw bytes as one header value, too.
    std::string raw = content;
    std::wstring out;
    decoder::DecodeString(raw, out);
    return 0;
}
