#include "platform/kernel/ObjectTable.h"

#include "platform/base/LastError.h"
#include "platform/base/Machine.h"
#include "platform/base/WinError.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace platform::kernel {
namespace {

constexpr uint32_t kMagic = 0x4b4f424a; // "KOBJ"
constexpr uint32_t kVersion = 1;
constexpr int32_t kMaxObjects = 8192;
constexpr int32_t kMaxRefs = 32768;
constexpr size_t kNameMax = 1024;
// Waits on a mutex owned by another process look at its owner this often, since a
// process killed outright signals nothing.
constexpr DWORD kOwnerPollMs = 100;

struct Header {
    uint32_t magic;
    uint32_t version;
    pthread_mutex_t lock;
    uint32_t seq; // the futex word every waiter sleeps on
    uint32_t waiters;
    int32_t objectHigh; // slots at and above are unused
    int32_t refHigh;
};

// Links are stored as index + 1 so that a zero-filled table is a valid empty one.
struct Object {
    ObjectType type;
    uint8_t manualReset;
    uint8_t signalled;
    uint8_t abandoned;
    int32_t count;
    int32_t maximum;
    int32_t ownerPid;
    int32_t ownerTid;
    uint32_t recursion;
    uint32_t pulseGen;
    uint32_t pulseAvail;
    int32_t handles;
    int32_t refHead;
    uint32_t nameHash;
    uint32_t nameLen;
    uint64_t ownerStart;
};

struct Ref {
    int32_t inUse;
    int32_t object;
    int32_t next;
    int32_t pid;
    int32_t count;
    uint64_t start;
};

constexpr size_t kHeaderSize = 4096;
constexpr size_t kObjectsOffset = kHeaderSize;
constexpr size_t kRefsOffset = kObjectsOffset + sizeof(Object) * kMaxObjects;
constexpr size_t kNamesOffset = (kRefsOffset + sizeof(Ref) * kMaxRefs + 4095) / 4096 * 4096;
constexpr size_t kTableSize = kNamesOffset + kNameMax * kMaxObjects;
static_assert(sizeof(Header) <= kHeaderSize);

struct Table {
    Header* header = nullptr;
    Object* objects = nullptr;
    Ref* refs = nullptr;
    char* names = nullptr;
    int32_t pid = 0;
    uint64_t start = 0;
    DWORD error = 0;
};

int32_t CurrentTid() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

bool ReadStat(int32_t pid, char* state, uint64_t* start) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buffer[n] = 0;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    char* p = strrchr(buffer, ')');
    if (!p)
        return false;
    p += 2;
    *state = *p;
    // starttime is field 22; the state is field 3.
    for (int field = 3; field < 22 && *p; ++p)
        if (*p == ' ')
            ++field;
    *start = strtoull(p, nullptr, 10);
    return true;
}

void InitTable(Table& t) {
    t.pid = getpid();
    t.start = ProcessStartTime(t.pid);
    std::string dir = EnsureMachineFolder("run");
    std::string path = dir + "/objects.shm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        t.error = Win32FromErrno(errno);
        return;
    }
    // The first process sizes and initialises the table; the others wait for it.
    flock(fd, LOCK_EX);
    struct stat st {};
    if (fstat(fd, &st) != 0 ||
        (static_cast<size_t>(st.st_size) < kTableSize && ftruncate(fd, kTableSize) != 0)) {
        t.error = Win32FromErrno(errno);
        flock(fd, LOCK_UN);
        ::close(fd);
        return;
    }
    void* base = mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        t.error = Win32FromErrno(errno);
        flock(fd, LOCK_UN);
        ::close(fd);
        return;
    }
    auto* bytes = static_cast<char*>(base);
    t.header = reinterpret_cast<Header*>(bytes);
    t.objects = reinterpret_cast<Object*>(bytes + kObjectsOffset);
    t.refs = reinterpret_cast<Ref*>(bytes + kRefsOffset);
    t.names = bytes + kNamesOffset;
    if (t.header->magic != kMagic || t.header->version != kVersion) {
        std::memset(bytes, 0, kNamesOffset);
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&t.header->lock, &attr);
        pthread_mutexattr_destroy(&attr);
        t.header->version = kVersion;
        __atomic_store_n(&t.header->magic, kMagic, __ATOMIC_RELEASE);
    }
    flock(fd, LOCK_UN);
    ::close(fd);
}

Table& table() {
    static Table* t = [] {
        auto* created = new Table; // stays mapped until the process ends
        InitTable(*created);
        return created;
    }();
    return *t;
}

uint32_t HashName(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    return h;
}

void FutexWake(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(uint32_t* word, uint32_t value, DWORD ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT, value, ms == INFINITE ? nullptr : &ts, nullptr, 0);
}

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds the table lock; wakes the waiters on release when the state changed.
class Locked {
public:
    Locked() : t_(table()) {
        if (!t_.header)
            return;
        int r = pthread_mutex_lock(&t_.header->lock);
        if (r == EOWNERDEAD)
            pthread_mutex_consistent(&t_.header->lock);
        held_ = true;
    }
    ~Locked() { Unlock(); }
    void Unlock() {
        if (!held_)
            return;
        held_ = false;
        if (changed_)
            __atomic_add_fetch(&t_.header->seq, 1, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&t_.header->lock);
        if (changed_ && __atomic_load_n(&t_.header->waiters, __ATOMIC_SEQ_CST) != 0)
            FutexWake(&t_.header->seq);
        changed_ = false;
    }
    bool ok() const { return held_; }
    void Changed() { changed_ = true; }
    Table& t() { return t_; }
    Object& obj(int32_t i) { return t_.objects[i]; }

private:
    Table& t_;
    bool held_ = false;
    bool changed_ = false;
};

bool ValidIndex(Locked& l, int32_t i) {
    return i >= 0 && i < kMaxObjects && l.obj(i).type != ObjectType::Free;
}

void FreeObject(Locked& l, int32_t i) {
    Object& o = l.obj(i);
    for (int32_t r = o.refHead; r != 0;) {
        Ref& ref = l.t().refs[r - 1];
        r = ref.next;
        ref = Ref{};
    }
    o = Object{};
    l.Changed();
}

// Drops the handles of dead processes from one object; frees it when none are left.
// Returns false when the object went.
bool SweepObject(Locked& l, int32_t i, std::unordered_map<int32_t, bool>* cache = nullptr) {
    Table& t = l.t();
    Object& o = l.obj(i);
    auto alive = [&](int32_t pid, uint64_t start) {
        if (pid == t.pid)
            return true;
        if (cache) {
            auto it = cache->find(pid);
            if (it != cache->end())
                return it->second;
        }
        bool a = ProcessAlive(pid, start);
        if (cache)
            (*cache)[pid] = a;
        return a;
    };
    int32_t* link = &o.refHead;
    while (*link != 0) {
        Ref& ref = t.refs[*link - 1];
        if (!alive(ref.pid, ref.start)) {
            o.handles -= ref.count;
            int32_t next = ref.next;
            ref = Ref{};
            *link = next;
        } else {
            link = &ref.next;
        }
    }
    if (o.type == ObjectType::Mutex && o.ownerTid != 0 && !alive(o.ownerPid, o.ownerStart)) {
        o.ownerPid = o.ownerTid = 0;
        o.recursion = 0;
        o.abandoned = 1;
        l.Changed();
    }
    if (o.handles <= 0) {
        FreeObject(l, i);
        return false;
    }
    return true;
}

void SweepAll(Locked& l) {
    std::unordered_map<int32_t, bool> cache;
    for (int32_t i = 0; i < l.t().header->objectHigh; ++i)
        if (l.obj(i).type != ObjectType::Free)
            SweepObject(l, i, &cache);
}

int32_t FindSlot(Locked& l) {
    Header* h = l.t().header;
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t i = 0; i < h->objectHigh; ++i)
            if (l.obj(i).type == ObjectType::Free)
                return i;
        if (h->objectHigh < kMaxObjects)
            return h->objectHigh++;
        SweepAll(l);
    }
    return -1;
}

bool AddRefLocked(Locked& l, int32_t i) {
    Table& t = l.t();
    Object& o = l.obj(i);
    for (int32_t r = o.refHead; r != 0; r = t.refs[r - 1].next) {
        Ref& ref = t.refs[r - 1];
        if (ref.pid == t.pid && ref.start == t.start) {
            ++ref.count;
            ++o.handles;
            return true;
        }
    }
    Header* h = t.header;
    int32_t slot = -1;
    for (int pass = 0; pass < 2 && slot < 0; ++pass) {
        for (int32_t r = 0; r < h->refHigh; ++r)
            if (!t.refs[r].inUse) {
                slot = r;
                break;
            }
        if (slot < 0 && h->refHigh < kMaxRefs)
            slot = h->refHigh++;
        if (slot < 0)
            SweepAll(l);
    }
    if (slot < 0 || o.type == ObjectType::Free)
        return false;
    t.refs[slot] = Ref{1, i, o.refHead, t.pid, 1, t.start};
    o.refHead = slot + 1;
    ++o.handles;
    return true;
}

int32_t FindNamed(Locked& l, const std::string& name) {
    uint32_t hash = HashName(name);
    for (int32_t i = 0; i < l.t().header->objectHigh; ++i) {
        Object& o = l.obj(i);
        if (o.type != ObjectType::Free && o.nameLen == name.size() && o.nameHash == hash &&
            std::memcmp(l.t().names + i * kNameMax, name.data(), name.size()) == 0)
            return i;
    }
    return -1;
}

// Mutex ownership of a thread is given up when the thread ends.
struct MutexOwnerWatch {
    bool armed = false;
    ~MutexOwnerWatch() {
        if (armed)
            AbandonMutexesOfThread(getpid(), CurrentTid());
    }
};
thread_local MutexOwnerWatch t_mutexWatch;

void TakeMutex(Locked& l, Object& o, bool* abandoned) {
    Table& t = l.t();
    int32_t tid = CurrentTid();
    if (o.ownerPid == t.pid && o.ownerTid == tid) {
        ++o.recursion;
        return;
    }
    *abandoned = o.abandoned || o.ownerTid != 0;
    o.ownerPid = t.pid;
    o.ownerTid = tid;
    o.ownerStart = t.start;
    o.recursion = 1;
    o.abandoned = 0;
    t_mutexWatch.armed = true;
}

bool Satisfiable(Locked& l, int32_t i, uint32_t pulseSeen) {
    Object& o = l.obj(i);
    switch (o.type) {
    case ObjectType::Event:
    case ObjectType::ThreadEnd:
    case ObjectType::ProcessEnd:
        return o.signalled || (o.pulseGen != pulseSeen && (o.manualReset || o.pulseAvail));
    case ObjectType::Semaphore:
        return o.count > 0;
    case ObjectType::Mutex:
        if (o.ownerTid == 0)
            return true;
        if (o.ownerPid == l.t().pid)
            return o.ownerTid == CurrentTid() || !ProcessAlive(o.ownerPid, o.ownerStart);
        return !ProcessAlive(o.ownerPid, o.ownerStart);
    default:
        return false;
    }
}

// Takes what the wait consumes; returns true when a mutex came abandoned.
bool Acquire(Locked& l, int32_t i) {
    Object& o = l.obj(i);
    bool abandoned = false;
    switch (o.type) {
    case ObjectType::Event:
        if (!o.manualReset) {
            if (o.signalled)
                o.signalled = 0;
            else
                o.pulseAvail = 0;
            l.Changed();
        }
        break;
    case ObjectType::Semaphore:
        --o.count;
        l.Changed();
        break;
    case ObjectType::Mutex:
        TakeMutex(l, o, &abandoned);
        l.Changed();
        break;
    default:
        break;
    }
    return abandoned;
}

} // namespace

uint64_t ProcessStartTime(int32_t pid) {
    char state = 0;
    uint64_t start = 0;
    return ReadStat(pid, &state, &start) ? start : 0;
}

bool ProcessAlive(int32_t pid, uint64_t startTime) {
    char state = 0;
    uint64_t start = 0;
    if (pid <= 0 || !ReadStat(pid, &state, &start))
        return false;
    if (state == 'Z' || state == 'X' || state == 'x')
        return false;
    return startTime == 0 || start == startTime;
}

int32_t CreateObject(const CreateParams& p, const std::string& name, bool* existed) {
    if (existed)
        *existed = false;
    if (name.size() >= kNameMax) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return -1;
    }
    Locked l;
    if (!l.ok()) {
        SetLastError(table().error ? table().error : ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    if (!name.empty()) {
        int32_t i = FindNamed(l, name);
        if (i >= 0 && SweepObject(l, i)) {
            if (l.obj(i).type != p.type) {
                SetLastError(ERROR_INVALID_HANDLE);
                return -1;
            }
            if (!AddRefLocked(l, i)) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return -1;
            }
            if (existed)
                *existed = true;
            return i;
        }
    }
    int32_t i = FindSlot(l);
    if (i < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    Object& o = l.obj(i);
    o = Object{};
    o.type = p.type;
    o.manualReset = p.manualReset;
    o.signalled = p.type == ObjectType::Event && p.initialState;
    o.count = p.initialCount;
    o.maximum = p.maximumCount;
    o.nameLen = static_cast<uint32_t>(name.size());
    o.nameHash = HashName(name);
    std::memcpy(l.t().names + i * kNameMax, name.data(), name.size());
    if (!AddRefLocked(l, i)) {
        o = Object{};
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    if (p.type == ObjectType::Mutex && p.initialState) {
        bool abandoned = false;
        TakeMutex(l, o, &abandoned);
    }
    return i;
}

int32_t OpenObject(ObjectType type, const std::string& name) {
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Locked l;
    if (!l.ok()) {
        SetLastError(table().error ? table().error : ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    int32_t i = FindNamed(l, name);
    if (i < 0 || !SweepObject(l, i)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    if (l.obj(i).type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (!AddRefLocked(l, i)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return i;
}

void AddHandle(int32_t index) {
    Locked l;
    if (l.ok() && ValidIndex(l, index))
        AddRefLocked(l, index);
}

void ReleaseHandle(int32_t index) {
    Locked l;
    if (!l.ok() || !ValidIndex(l, index))
        return;
    Table& t = l.t();
    Object& o = l.obj(index);
    for (int32_t* link = &o.refHead; *link != 0; link = &t.refs[*link - 1].next) {
        Ref& ref = t.refs[*link - 1];
        if (ref.pid == t.pid && ref.start == t.start) {
            --o.handles;
            if (--ref.count == 0) {
                *link = ref.next;
                ref = Ref{};
            }
            break;
        }
    }
    if (o.handles <= 0)
        FreeObject(l, index);
}

ObjectType TypeOf(int32_t index) {
    Locked l;
    return l.ok() && ValidIndex(l, index) ? l.obj(index).type : ObjectType::Free;
}

LONG HandleCount(int32_t index) {
    Locked l;
    if (!l.ok() || !ValidIndex(l, index))
        return 0;
    SweepObject(l, index);
    return ValidIndex(l, index) ? l.obj(index).handles : 0;
}

namespace {
template <class F> BOOL WithObject(int32_t index, ObjectType type, F&& f) {
    Locked l;
    if (!l.ok() || !ValidIndex(l, index) || l.obj(index).type != type)
        return FailWith(ERROR_INVALID_HANDLE);
    return f(l, l.obj(index));
}
} // namespace

BOOL SetEvent(int32_t index) {
    return WithObject(index, ObjectType::Event, [](Locked& l, Object& o) {
        o.signalled = 1;
        l.Changed();
        return TRUE;
    });
}

BOOL ResetEvent(int32_t index) {
    return WithObject(index, ObjectType::Event, [](Locked& l, Object& o) {
        o.signalled = 0;
        l.Changed();
        return TRUE;
    });
}

BOOL PulseEvent(int32_t index) {
    return WithObject(index, ObjectType::Event, [](Locked& l, Object& o) {
        // Waiters that were already waiting see the pulse; one of them for an auto-reset event.
        ++o.pulseGen;
        o.pulseAvail = 1;
        o.signalled = 0;
        l.Changed();
        return TRUE;
    });
}

BOOL ReleaseSemaphore(int32_t index, LONG release, LONG* previous) {
    return WithObject(index, ObjectType::Semaphore, [&](Locked& l, Object& o) {
        if (release <= 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        if (static_cast<int64_t>(o.count) + release > o.maximum)
            return FailWith(ERROR_TOO_MANY_POSTS);
        if (previous)
            *previous = o.count;
        o.count += release;
        l.Changed();
        return TRUE;
    });
}

BOOL ReleaseMutex(int32_t index) {
    return WithObject(index, ObjectType::Mutex, [](Locked& l, Object& o) {
        if (o.ownerPid != l.t().pid || o.ownerTid != CurrentTid())
            return FailWith(ERROR_NOT_OWNER);
        if (--o.recursion == 0) {
            o.ownerPid = o.ownerTid = 0;
            o.ownerStart = 0;
            l.Changed();
        }
        return TRUE;
    });
}

void SignalEnd(int32_t index) {
    Locked l;
    if (!l.ok() || !ValidIndex(l, index))
        return;
    l.obj(index).signalled = 1;
    l.Changed();
}

void AbandonMutexesOfThread(int32_t pid, int32_t tid) {
    Locked l;
    if (!l.ok())
        return;
    for (int32_t i = 0; i < l.t().header->objectHigh; ++i) {
        Object& o = l.obj(i);
        if (o.type == ObjectType::Mutex && o.ownerPid == pid && o.ownerTid == tid) {
            o.ownerPid = o.ownerTid = 0;
            o.recursion = 0;
            o.abandoned = 1;
            l.Changed();
        }
    }
}

void AbandonMutexesOfCurrentThread() {
    if (!t_mutexWatch.armed)
        return;
    t_mutexWatch.armed = false;
    AbandonMutexesOfThread(getpid(), CurrentTid());
}

DWORD Wait(const int32_t* indices, DWORD count, bool waitAll, DWORD milliseconds) {
    uint32_t pulseSeen[64] = {};
    uint64_t deadline = milliseconds == INFINITE ? 0 : NowMs() + milliseconds;
    bool first = true;
    for (;;) {
        Locked l;
        if (!l.ok()) {
            SetLastError(table().error ? table().error : ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        for (DWORD k = 0; k < count; ++k) {
            if (!ValidIndex(l, indices[k])) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if (first)
                pulseSeen[k] = l.obj(indices[k]).pulseGen;
        }
        first = false;
        bool poll = false;
        if (waitAll) {
            bool all = true;
            for (DWORD k = 0; k < count && all; ++k)
                all = Satisfiable(l, indices[k], pulseSeen[k]);
            if (all) {
                DWORD abandonedAt = count;
                for (DWORD k = 0; k < count; ++k)
                    if (Acquire(l, indices[k]) && abandonedAt == count)
                        abandonedAt = k;
                return abandonedAt < count ? WAIT_ABANDONED_0 + abandonedAt : WAIT_OBJECT_0;
            }
        } else {
            for (DWORD k = 0; k < count; ++k)
                if (Satisfiable(l, indices[k], pulseSeen[k]))
                    return Acquire(l, indices[k]) ? WAIT_ABANDONED_0 + k : WAIT_OBJECT_0 + k;
        }
        for (DWORD k = 0; k < count; ++k) {
            Object& o = l.obj(indices[k]);
            if (o.type == ObjectType::Mutex && o.ownerTid != 0 && o.ownerPid != l.t().pid)
                poll = true;
        }
        DWORD slice = INFINITE;
        if (deadline) {
            uint64_t now = NowMs();
            if (now >= deadline)
                return WAIT_TIMEOUT;
            slice = static_cast<DWORD>(deadline - now);
        }
        if (poll && slice > kOwnerPollMs)
            slice = kOwnerPollMs;
        Header* h = l.t().header;
        uint32_t seq = __atomic_load_n(&h->seq, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&h->waiters, 1, __ATOMIC_SEQ_CST);
        l.Unlock();
        FutexWait(&h->seq, seq, slice);
        __atomic_sub_fetch(&h->waiters, 1, __ATOMIC_SEQ_CST);
    }
}

} // namespace platform::kernel
