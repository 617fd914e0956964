// The two jobs that the stream scanner queues: one virus scan or one spam check of
// a message that an agent outside the service holds.
#pragma once

#include "mailhost/scan/ScanUtils.h"

#include "Common/HRX.h"
#include "Common/IRequest.h"

#include <functional>
#include <map>
#include <utility>

// Key chosen by the agent -> (name, the attachment's stream or null).
typedef std::map<LONG, std::pair<std::wstring, CComPtr<IStream>>> AttachmentMap;

// Releases a scanner reference off the calling thread: the last reference of a
// scanner must not go on one of its own pool threads, whose shutdown waits for them.
void ReleaseScannerLater(IStreamScanner* scanner);
// Raises the error alert of a failed scan.
void RaiseScanAlert(const wchar_t* context, const wchar_t* function, HRESULT hr);
// Runs a scan job's body with the components it needs, waiting for them while the
// service starts. When they do not come (or the service stops) the job ends without a
// verdict and releases the agent, which keeps the message for a later submission. A
// body that fails is logged and raised as an error alert and never stamps the message;
// then onFailure runs when given (the spam check passes the message as not spam), and
// without it the job ends without a verdict as above, so a message whose virus scan
// did not complete never passes as clean.
void RunScanJob(const wchar_t* kind, const wchar_t* function, const std::function<void()>& onFailure,
                const std::function<void(const ScanUtils::ScanComponents&)>& body);

class CVirusScanWorker : public IRequest {
public:
    CVirusScanWorker(IKRXVirusScanAgent* agent, IStreamScanner* scanner);
    ~CVirusScanWorker() override;
    void Execute() override;
    void GetMessageInfo(PropertyMap* properties, AttachmentMap* attachments, bool* withAttachments);
    static bool IsMessageBody(const AttachmentMap::value_type& entry);

private:
    void Run(const ScanUtils::ScanComponents& components);

    IKRXVirusScanAgent* m_agent;
    IStreamScanner* m_scanner;
};

class CSpamCheckWorker : public IRequest {
public:
    CSpamCheckWorker(IKRXSpamScanAgent* agent, IStreamScanner* scanner);
    ~CSpamCheckWorker() override;
    void Execute() override;
    void GetMimeStream(PropertyMap* properties, CComPtr<IStream>* stream);

private:
    void Run(const ScanUtils::ScanComponents& components);

    IKRXSpamScanAgent* m_agent;
    IStreamScanner* m_scanner;
};

namespace ScanUtils {
// Strips CR, LF and the other control characters from a header value, so a value
// made of engine output or settings cannot start a header of its own.
std::wstring CleanHeaderValue(const std::wstring& value);
} // namespace ScanUtils
