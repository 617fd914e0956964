// Where the registration's jobs (quarantine, notifications) and its agent events
// go. The main service plugs its shared request pool and its management-agent
// connector in at start-up; unset, a job runs at once on the calling thread and
// an event goes nowhere.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/IRequest.h"

#include <string>
#include <vector>

// Takes ownership of the job: runs it once and deletes it (or deletes it unrun).
typedef void (*RegistrationJobQueue)(IRequest* job);
void SetRegistrationJobQueue(RegistrationJobQueue queue);
void QueueRegistrationJob(IRequest* job);

// The management-agent connector's virus event (message properties, detections,
// action counter name). Must not throw.
typedef void (*VirusEventForwarder)(const PropertyMap& messageProperties, const VirusMap& viruses,
                                    const std::wstring& action);
void SetVirusEventForwarder(VirusEventForwarder forwarder);
void ForwardVirusEvent(const PropertyMap& messageProperties, const VirusMap& viruses,
                       const std::wstring& action);

// While one lives on a thread, the registration's outward steps taken on that thread
// (counters handed to the agent connector, jobs queued, virus events forwarded) are
// held in the order they were asked for instead of being taken at once; Release takes
// them, in that order. So a registration can be worked out outside its object's lock
// and show its steps under it, as one block in the order of the lock. Steps still
// held when it ends are dropped (their jobs deleted unrun). Holds nest: the innermost
// one holds.
class CHeldRegistrationSteps {
public:
    CHeldRegistrationSteps();
    ~CHeldRegistrationSteps();
    CHeldRegistrationSteps(const CHeldRegistrationSteps&) = delete;
    CHeldRegistrationSteps& operator=(const CHeldRegistrationSteps&) = delete;

    void Release();

    // The hold of the calling thread, or null.
    static CHeldRegistrationSteps* Current();
    void HoldCounter(void (*forward)(const wchar_t*), const wchar_t* counterName);

private:
    friend void QueueRegistrationJob(IRequest* job);
    friend void ForwardVirusEvent(const PropertyMap&, const VirusMap&, const std::wstring&);

    struct Step {
        void (*counter)(const wchar_t*) = nullptr;
        std::wstring name; // a counter's name or an event's action
        IRequest* job = nullptr;
        VirusEventForwarder event = nullptr;
        PropertyMap properties;
        VirusMap viruses;
    };
    std::vector<Step> m_steps;
    CHeldRegistrationSteps* m_outer;
};
