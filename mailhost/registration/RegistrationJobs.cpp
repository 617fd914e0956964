/*
 * Routes a registration's jobs and virus events to process-wide function pointers, or holds them
 * back while a CHeldRegistrationSteps lives on the calling thread. Queue and forward calls look at
 * the thread's innermost hold first; with none they act at once. Release replays the held steps in
 * order.
 */
#include "mailhost/registration/RegistrationJobs.h"

#include <atomic>
#include <memory>

namespace {
std::atomic<RegistrationJobQueue> g_queue{nullptr};
std::atomic<VirusEventForwarder> g_events{nullptr};
// Head of a chain linked through m_outer, one per thread, so a hold never catches another thread's
// steps.
thread_local CHeldRegistrationSteps* t_held = nullptr;

void RunQueued(IRequest* job) {
    // Loaded once, so the pointer tested is the pointer called even if another thread changes it
    // meanwhile.
    if (RegistrationJobQueue queue = g_queue.load()) {
        queue(job);
        return;
    }
    std::unique_ptr<IRequest> owned(job);
    owned->Execute();
}
} // namespace

void SetRegistrationJobQueue(RegistrationJobQueue queue) {
    g_queue = queue;
}

void QueueRegistrationJob(IRequest* job) {
    if (CHeldRegistrationSteps* held = t_held) {
        // Keeps the job owned until its slot exists; if growing the vector throws, the job is
        // deleted and not leaked.
        std::unique_ptr<IRequest> owned(job);
        held->m_steps.emplace_back();
        held->m_steps.back().job = owned.release();
        return;
    }
    RunQueued(job);
}

void SetVirusEventForwarder(VirusEventForwarder forwarder) {
    g_events = forwarder;
}

void ForwardVirusEvent(const PropertyMap& messageProperties, const VirusMap& viruses,
                       const std::wstring& action) {
    VirusEventForwarder forwarder = g_events.load();
    if (!forwarder)
        return;
    if (CHeldRegistrationSteps* held = t_held) {
        // Copies: the caller's maps may change or go before the step is taken.
        CHeldRegistrationSteps::Step step;
        step.event = forwarder;
        step.properties = messageProperties;
        step.viruses = viruses;
        step.name = action;
        held->m_steps.push_back(std::move(step));
        return;
    }
    forwarder(messageProperties, viruses, action);
}

CHeldRegistrationSteps::CHeldRegistrationSteps() : m_outer(t_held) {
    t_held = this;
}

CHeldRegistrationSteps::~CHeldRegistrationSteps() {
    // Correct only if nested holds end in reverse order of their creation, as scoped objects do.
    t_held = m_outer;
    for (Step& step : m_steps)
        delete step.job;
}

CHeldRegistrationSteps* CHeldRegistrationSteps::Current() {
    return t_held;
}

void CHeldRegistrationSteps::HoldCounter(void (*forward)(const wchar_t*), const wchar_t* counterName) {
    Step step;
    step.counter = forward;
    step.name = counterName;
    m_steps.push_back(std::move(step));
}

void CHeldRegistrationSteps::Release() {
    // Taken with this hold out of the way, so that the steps go where they were headed;
    // a step that throws leaves the rest dropped, as the hold's end would.
    struct Restore {
        CHeldRegistrationSteps* current;
        std::vector<Step> steps;
        size_t next = 0;
        ~Restore() {
            for (; next < steps.size(); ++next)
                delete steps[next].job;
            // Reinstates the hold even after a throw, so later steps are held again.
            t_held = current;
        }
    } taking{t_held, {}};
    t_held = m_outer;
    taking.steps.swap(m_steps);
    for (; taking.next < taking.steps.size(); ++taking.next) {
        Step& step = taking.steps[taking.next];
        if (step.counter) {
            step.counter(step.name.c_str());
        } else if (step.job) {
            IRequest* job = step.job;
            // RunQueued takes ownership. Cleared first, because after a throw the clean-up starts
            // at this very step and would delete the job twice.
            step.job = nullptr;
            RunQueued(job);
        } else if (step.event) {
            step.event(step.properties, step.viruses, step.name);
        }
    }
}
