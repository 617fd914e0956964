#include "platform/registry/RegistryNotify.h"

#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef STRATA_REGISTRY_HAS_KERNEL
#include "platform/kernel/Sync.h"
#endif

namespace platform::registry {
namespace {

BOOL DefaultSignal(HANDLE event) {
#ifdef STRATA_REGISTRY_HAS_KERNEL
    return SetEvent(event);
#else
    // The kernel facility may be loaded without being linked to us.
    using Fn = BOOL (*)(HANDLE);
    static Fn fn = (Fn)dlsym(RTLD_DEFAULT, "_Z8SetEventPv");
    return fn ? fn(event) : FALSE;
#endif
}

std::atomic<BOOL (*)(HANDLE)> g_signal{&DefaultSignal};

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    void Fire() {
        std::lock_guard<std::mutex> g(m);
        fired = true;
        cv.notify_all();
    }
};

struct Registration {
    const void* owner;
    std::string upath;
    bool subtree;
    DWORD filter;
    HANDLE event;
    int64_t armSeq;
    std::shared_ptr<Waiter> waiter;
};

bool Under(const std::string& path, const std::string& ancestor) {
    return path.size() > ancestor.size() && path[ancestor.size()] == '\\' &&
           path.compare(0, ancestor.size(), ancestor) == 0;
}

class Watcher {
public:
    // How often a quiet watcher looks for a commit nobody announced.
    static constexpr DWORD kCheckMs = 1000;

    DWORD Arm(const void* owner, const std::string& path, bool subtree, DWORD filter, HANDLE event,
              std::shared_ptr<Waiter> waiter) {
        std::lock_guard<std::mutex> g(m_);
        if (DWORD rc = StartLocked())
            return rc;
        // Read after the watcher's starting point, so no change between the two is lost.
        int64_t seq = Store::Process().LastSeq();
        regs_.push_back(Registration{owner, UpperName(path), subtree, filter, event, seq, std::move(waiter)});
        return ERROR_SUCCESS;
    }

    void Disarm(const void* owner) {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = regs_.begin(); it != regs_.end();) {
            if (it->owner == owner) {
                if (it->waiter)
                    it->waiter->Fire();
                it = regs_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    DWORD StartLocked() {
        if (started_)
            return ERROR_SUCCESS;
        store_ = Store::OpenPrivate();
        seen_ = store_->CommitSignal();
        lastSeq_ = store_->LastSeq();
        std::thread([this] { Run(); }).detach();
        started_ = true;
        return ERROR_SUCCESS;
    }

    void Run() {
        for (;;) {
            store_->WaitForCommit(seen_, kCheckMs);
            uint32_t now = store_->CommitSignal();
            if (now != seen_) {
                seen_ = now;
                Process(true);
                continue;
            }
            // Quiet for a while: a writer may have died between its commit and its signal.
            store_->RecoverDeadWriter();
            if (store_->LastSeq() > lastSeq_) {
                store_->AnnounceCommits();
                seen_ = store_->CommitSignal();
                Process();
            }
        }
    }

    // recent: woken by a commit signal, whose rows the shared memory holds.
    void Process(bool recent = false) {
        for (;;) {
            std::vector<JournalRow> rows =
                recent ? store_->RecentJournalAfter(lastSeq_, 1000) : store_->JournalAfter(lastSeq_, 1000);
            if (rows.empty())
                return;
            std::lock_guard<std::mutex> g(m_);
            // Rows pruned before this process read them: fire everything rather than miss one.
            bool gap = rows.front().seq != lastSeq_ + 1;
            for (auto it = regs_.begin(); it != regs_.end();) {
                bool fire = false;
                for (auto& row : rows) {
                    if (row.seq <= it->armSeq)
                        continue;
                    if (gap || NotificationMatches(it->upath, it->subtree, it->filter, row)) {
                        fire = true;
                        break;
                    }
                }
                if (fire) {
                    if (it->waiter)
                        it->waiter->Fire();
                    else
                        g_signal.load()(it->event);
                    it = regs_.erase(it);
                } else {
                    ++it;
                }
            }
            lastSeq_ = rows.back().seq;
            if (rows.size() < 1000)
                return;
        }
    }

    std::mutex m_;
    std::vector<Registration> regs_;
    bool started_ = false;
    std::unique_ptr<Store> store_;
    uint32_t seen_ = 0;
    int64_t lastSeq_ = 0;
};

Watcher& ProcessWatcher() {
    static std::mutex m;
    static Watcher* w = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> g(m);
    // The watcher thread does not survive a fork; the child starts its own. The old
    // one is left alone (its mutex may have been held by a thread that is gone).
    if (!w || owner != getpid()) {
        w = new Watcher();
        owner = getpid();
    }
    return *w;
}

} // namespace

bool NotificationMatches(const std::string& upath, bool subtree, DWORD filter, const JournalRow& row) {
    switch (row.kind) {
    case kJournalName:
        return (filter & REG_NOTIFY_CHANGE_NAME) &&
               (row.upath == upath || (subtree && Under(row.upath, upath)));
    case kJournalLastSet:
        return (filter & REG_NOTIFY_CHANGE_LAST_SET) &&
               (row.upath == upath || (subtree && Under(row.upath, upath)));
    case kJournalDeleted:
        // The watched key itself, or a key above it, went away.
        return row.upath == upath || Under(upath, row.upath);
    case kJournalCreated:
        return row.upath == upath;
    default:
        return false;
    }
}

DWORD ArmNotification(const void* owner, const std::string& path, bool subtree, DWORD filter, HANDLE event,
                      bool wait) {
    std::shared_ptr<Waiter> waiter = wait ? std::make_shared<Waiter>() : nullptr;
    DWORD rc = ProcessWatcher().Arm(owner, path, subtree, filter, event, waiter);
    if (rc || !waiter)
        return rc;
    std::unique_lock<std::mutex> g(waiter->m);
    waiter->cv.wait(g, [&] { return waiter->fired; });
    return ERROR_SUCCESS;
}

void DisarmNotifications(const void* owner) {
    ProcessWatcher().Disarm(owner);
}

void SetEventSignaller(BOOL (*signal)(HANDLE)) {
    g_signal = signal ? signal : &DefaultSignal;
}

} // namespace platform::registry
