// CHMConnector: reports to the local management agent while Settings\HMMode of the
// suite root is 1: at start the virus-record total, the service account and the web
// administration address; afterwards every statistics increment and virus event of
// the infection registration, each as a job on the main service's thread pool. All
// sends go through HMA::CHMInfoSender; nothing here fails a caller. Lines go to
// "HMConnector.log".
//
// The pool is reached through a job queue that the main service sets at start
// (SetJobQueue: CThreadPoolEx::Enqueue with IsBusy as the own-queue flag); until it
// is set, each job runs on a system work item.
#pragma once

#include "Common/Helpers/ServiceUtils.h"
#include "Common/IRequest.h"
#include "Common/Singleton.h"

#include <string>

class CHMConnector {
public:
    typedef void (*JobQueue)(IRequest* job);

    virtual ~CHMConnector();

    void Init();
    void ShutDown();
    void IncrementStatistic(const wchar_t* counterName);
    void RegisterVirusEvent(const PropertyMap& properties, const VirusMap& viruses,
                            const wchar_t* actionCounter);
    int GetBasesTotal();
    bool IsHMModeOn();
    // True once Init has run.
    bool Started() const { return m_started; }

    static void SetJobQueue(JobQueue queue);

    enum Category { kNone, kScanned, kScanResult, kScanAction };
    struct Classification {
        Category category;
        int code;
        const wchar_t* codeName;
    };
    static Classification ClassifyCounter(const std::wstring& counterName);
    static int VirusEventActionCode(const std::wstring& actionCounter);
    static std::wstring BuildEventLocation(const PropertyMap& properties);

    class CStatisticIncreaser : public IRequest {
    public:
        explicit CStatisticIncreaser(const wchar_t* counterName) : m_counterName(counterName) {}
        void Execute() override;

    private:
        const wchar_t* m_counterName;
    };

    class CVirusEventNotifier : public IRequest {
    public:
        CVirusEventNotifier(const PropertyMap& properties, const VirusMap& viruses,
                            const wchar_t* actionCounter)
            : m_properties(properties), m_viruses(viruses),
              m_actionCounter(actionCounter ? actionCounter : L"") {}
        void Execute() override;

    private:
        PropertyMap m_properties;
        VirusMap m_viruses;
        std::wstring m_actionCounter;
    };

protected:
    CHMConnector() = default;

private:
    static void Queue(IRequest* job);
    bool m_started = false;
};

// The service account, set by CHMConnector::Init.
extern std::wstring ServiceAccountUser;
