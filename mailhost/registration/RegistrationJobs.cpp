#include "mailhost/registration/RegistrationJobs.h"

#include <atomic>
#include <memory>

namespace {
std::atomic<RegistrationJobQueue> g_queue{nullptr};
std::atomic<VirusEventForwarder> g_events{nullptr};
} // namespace

void SetRegistrationJobQueue(RegistrationJobQueue queue) {
    g_queue = queue;
}

void QueueRegistrationJob(IRequest* job) {
    if (RegistrationJobQueue queue = g_queue.load()) {
        queue(job);
        return;
    }
    std::unique_ptr<IRequest> owned(job);
    owned->Execute();
}

void SetVirusEventForwarder(VirusEventForwarder forwarder) {
    g_events = forwarder;
}

void ForwardVirusEvent(const PropertyMap& messageProperties, const VirusMap& viruses,
                       const std::wstring& action) {
    if (VirusEventForwarder forwarder = g_events.load())
        forwarder(messageProperties, viruses, action);
}
