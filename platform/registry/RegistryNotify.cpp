#include "platform/registry/RegistryNotify.h"

#include "platform/base/LastError.h"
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
#include "platform/kernel/KernelObject.h"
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
    Store::Armed armed{}; // published to the writers
    int32_t held = -1;    // the event's kernel object, held while published
    bool closed = false;
};

bool Under(std::string_view path, std::string_view ancestor) {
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
        ReapLocked();
        // Read after the watcher's starting point, so no change between the two is lost.
        int64_t seq = Store::Process().LastSeq();
        Registration reg{owner, UpperName(path), subtree, filter, event, seq, std::move(waiter)};
        if (!reg.waiter)
            PublishLocked(reg);
        regs_.push_back(std::move(reg));
        return ERROR_SUCCESS;
    }

    void Disarm(const void* owner) {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = regs_.begin(); it != regs_.end();) {
            if (it->owner == owner) {
                if (it->waiter)
                    it->waiter->Fire();
                if (it->held >= 0 && !store_->TakeArmed(it->armed)) {
                    // A writer has it: the slot goes once that writer is through.
                    it->closed = true;
                    taken_.push_back(std::move(*it));
                } else {
                    ReleaseLocked(*it);
                }
                it = regs_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
#ifdef STRATA_REGISTRY_HAS_KERNEL
    // This process's start time as the kernel facility's handles record it.
    static uint64_t OwnStart() {
        static pid_t pid = 0;
        static uint64_t start = 0;
        if (pid != getpid()) {
            start = platform::kernel::ProcessStartTime(getpid());
            pid = getpid();
        }
        return start;
    }
#endif

    // Registrations on an event of the kernel facility, signalled the usual way, are
    // published to the writers.
    void PublishLocked(Registration& reg) {
#ifdef STRATA_REGISTRY_HAS_KERNEL
        if (g_signal.load() != &DefaultSignal || !reg.event)
            return;
        DWORD saved = GetLastError();
        auto object = platform::kernel::ReferenceKernelObject(reg.event);
        SetLastError(saved);
        if (!object || platform::kernel::TypeOf(object->index()) != platform::kernel::ObjectType::Event)
            return;
        int32_t index = object->index();
        platform::kernel::AddHandle(index);
        if (store_->PublishArmed(reg.upath, reg.subtree, reg.filter, index, OwnStart(), reg.armSeq,
                                 &reg.armed))
            reg.held = index;
        else
            platform::kernel::ReleaseHandle(index);
#else
        (void)reg;
#endif
    }

    // A published registration's event, through the handle held on it: the caller's
    // own may be closed by now.
    static void SignalHeld(const Registration& reg) {
#ifdef STRATA_REGISTRY_HAS_KERNEL
        DWORD saved = GetLastError();
        platform::kernel::SetEvent(reg.held);
        SetLastError(saved);
#else
        (void)reg;
#endif
    }

    void ReleaseLocked(Registration& reg) {
        if (reg.held < 0)
            return;
        store_->FreeArmed(reg.armed);
#ifdef STRATA_REGISTRY_HAS_KERNEL
        platform::kernel::ReleaseHandle(reg.held);
#endif
        reg.held = -1;
    }

    // A registration a row fires: its waiter or event, unless a writer took it first.
    void FireLocked(Registration& reg) {
        if (reg.waiter) {
            reg.waiter->Fire();
        } else if (reg.held < 0) {
            g_signal.load()(reg.event);
        } else if (store_->TakeArmed(reg.armed)) {
            SignalHeld(reg);
            ReleaseLocked(reg);
        } else {
            // Mostly the writer is through by now (it wakes the watchers after); one that
            // could not signal leaves it to this watcher.
            taken_.push_back(std::move(reg));
            ReapLocked();
        }
    }

    // Frees the slots of registrations writers took once they are through with them.
    void ReapLocked() {
        for (auto it = taken_.begin(); it != taken_.end();) {
            bool lost = false;
            if (!store_->ArmedSettled(it->armed, &lost)) {
                ++it;
                continue;
            }
            if (lost && !it->closed)
                SignalHeld(*it);
            ReleaseLocked(*it);
            it = taken_.erase(it);
        }
    }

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
            {
                std::lock_guard<std::mutex> g(m_);
                ReapLocked();
            }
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
            ReapLocked();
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
                    FireLocked(*it);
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
    std::vector<Registration> taken_; // by writers, their slots not yet free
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

bool NotificationConcerns(std::string_view upath, bool subtree, DWORD filter, int kind,
                          std::string_view rowPath) {
    switch (kind) {
    case kJournalName:
        return (filter & REG_NOTIFY_CHANGE_NAME) && (rowPath == upath || (subtree && Under(rowPath, upath)));
    case kJournalLastSet:
        return (filter & REG_NOTIFY_CHANGE_LAST_SET) &&
               (rowPath == upath || (subtree && Under(rowPath, upath)));
    case kJournalDeleted:
        // The watched key itself, or a key above it, went away.
        return rowPath == upath || Under(upath, rowPath);
    case kJournalCreated:
        return rowPath == upath;
    default:
        return false;
    }
}

bool NotificationMatches(const std::string& upath, bool subtree, DWORD filter, const JournalRow& row) {
    return NotificationConcerns(upath, subtree, filter, row.kind, row.upath);
}

bool SignalArmedEvent(int32_t event, int32_t owner, uint64_t ownerStart) {
#ifdef STRATA_REGISTRY_HAS_KERNEL
    DWORD saved = GetLastError();
    BOOL ok = platform::kernel::SetEventHeldBy(event, owner, ownerStart);
    SetLastError(saved);
    return ok != FALSE;
#else
    (void)event, (void)owner, (void)ownerStart;
    return false;
#endif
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
