/*
 * Keeps events, semaphores, mutexes and thread and process end markers in one shared memory table,
 * so that processes mapping the same file can name them and wait on them together. A call on an
 * object takes the table lock through Locked, checks the index and changes the slot; if that may
 * satisfy a wait, Signalled gives the object to its waiters and their wake-ups follow the unlock.
 * Wait first tries to take its objects at once, and otherwise links a wait block to each and
 * sleeps on the block's word. Handles are counted per process, known by pid and start time, so
 * sweeps can drop those of dead processes.
 */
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
// InitTable wipes a table whose version differs, so any change to the shared structs or limits
// below needs a new number; otherwise processes would read one another's slots at wrong offsets.
constexpr uint32_t kVersion = 2;
constexpr int32_t kMaxObjects = 8192;
constexpr int32_t kMaxRefs = 32768;
constexpr int32_t kMaxWaits = 4096; // threads waiting at once, machine-wide
constexpr int32_t kMaxLinks = 32768;
constexpr int32_t kMaxWaitObjects = 64;
constexpr size_t kNameMax = 1024;
// Waits on a mutex owned by another process look at its owner this often, since a
// process killed outright signals nothing.
constexpr DWORD kOwnerPollMs = 100;
// A wait that finds no free wait block looks again this often.
constexpr DWORD kNoBlockPollMs = 2;

// The high marks only grow. Slots below them are reused, objects and refs by scanning for a free
// one, wait blocks and links through the free lists.
struct Header {
    uint32_t magic;
    uint32_t version;
    pthread_mutex_t lock;
    int32_t objectHigh; // slots at and above are unused
    int32_t refHigh;
    int32_t waitHigh;
    int32_t waitFree; // free lists, index + 1
    int32_t linkHigh;
    int32_t linkFree;
};

// Links are stored as index + 1 so that a zero-filled table is a valid empty one.
struct Object {
    // A slot is in use exactly when its type is not Free; index checks and scans rely on this
    // alone.
    ObjectType type;
    uint8_t manualReset;
    uint8_t signalled;
    // Set when a mutex lost its owner without a release; the next taker clears it and gets
    // WAIT_ABANDONED_0 instead of WAIT_OBJECT_0.
    uint8_t abandoned;
    int32_t count;
    int32_t maximum;
    // The owner is a thread, so pid and tid are compared together; ownerTid 0 means that nobody
    // owns the mutex.
    int32_t ownerPid;
    int32_t ownerTid;
    uint32_t recursion;
    // Equals the sum of count over the Ref list. The slot is freed when it reaches zero, so both
    // must change together.
    int32_t handles;
    int32_t refHead;
    int32_t waitHead; // the threads waiting on it, oldest first
    int32_t waitTail;
    uint32_t nameHash;
    uint32_t nameLen;
    uint64_t ownerStart;
};

// The handles one process holds on one object. Further handles of that process raise count instead
// of taking another Ref, and start tells the process from a later one with the same pid.
struct Ref {
    int32_t inUse;
    int32_t object;
    int32_t next;
    int32_t pid;
    int32_t count;
    uint64_t start;
};

// One waiting thread. It sleeps on its own word, so only a change of an object it
// waits on wakes it; whoever makes its wait satisfiable takes what the wait consumes
// on its behalf and hands over the result, as a Windows kernel does. The thread holds
// its robust mutex for as long as it waits, which tells a signaller whether it still
// lives.
struct WaitBlock {
    pthread_mutex_t life;
    // The futex word: 0 while the thread waits, 1 once a signaller has filled in result. Sleeping
    // with expected value 0 returns at once if the signaller was faster.
    uint32_t word;
    uint32_t satisfied;
    uint32_t result;
    // Number of objects waited on, 0 in a free block; SweepBlocks uses it to tell used blocks from
    // free ones.
    uint32_t count;
    uint32_t waitAll;
    int32_t pid;
    int32_t tid;
    int32_t nextFree;
    uint64_t start;
    int32_t objects[kMaxWaitObjects];
    int32_t links[kMaxWaitObjects];
};

struct WaitLink {
    int32_t block; // index + 1; 0 when free
    // Position of the object in the block's objects and links arrays, so that a link found from
    // the object side can be removed from the block too.
    int32_t k;
    int32_t prev;
    int32_t next;
};

// Rounds up to a multiple of a by integer division: Align(100, 64) is 163 / 64 = 2, times 64,
// which gives 128.
constexpr size_t Align(size_t n, size_t a) {
    return (n + a - 1) / a * a;
}
// The table is laid out as header, objects, refs, wait blocks, links and names. Each offset builds
// on the one before, so growing one part moves all that follow it.
constexpr size_t kHeaderSize = 4096;
constexpr size_t kObjectsOffset = kHeaderSize;
constexpr size_t kRefsOffset = kObjectsOffset + sizeof(Object) * kMaxObjects;
constexpr size_t kWaitsOffset = Align(kRefsOffset + sizeof(Ref) * kMaxRefs, 64);
constexpr size_t kLinksOffset = Align(kWaitsOffset + sizeof(WaitBlock) * kMaxWaits, 64);
constexpr size_t kNamesOffset = Align(kLinksOffset + sizeof(WaitLink) * kMaxLinks, 4096);
constexpr size_t kTableSize = kNamesOffset + kNameMax * kMaxObjects;
static_assert(sizeof(Header) <= kHeaderSize);

struct Table {
    Header* header = nullptr;
    Object* objects = nullptr;
    Ref* refs = nullptr;
    WaitBlock* waits = nullptr;
    WaitLink* links = nullptr;
    char* names = nullptr;
    int32_t pid = 0;
    uint64_t start = 0;
    DWORD error = 0;
};

// Counts each return from sleep in Wait, including the timed looks at mutex owners and for free
// blocks.
thread_local uint64_t t_wakeups = 0;

int32_t CurrentTid() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

// Reads the state letter and start time of a process from /proc. Returns false when the process is
// gone or its entry cannot be read, and then leaves both outputs untouched.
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
    // Skips the parenthesis and the space after it: in "12 (a b) S 1" the pointer lands on S,
    // field 3. The loop then passes 19 spaces to reach field 22.
    p += 2;
    *state = *p;
    // starttime is field 22; the state is field 3.
    for (int field = 3; field < 22 && *p; ++p)
        if (*p == ' ')
            ++field;
    *start = strtoull(p, nullptr, 10);
    return true;
}

// The mutex lives in shared memory, so it must be process-shared. Being robust, it reports
// EOWNERDEAD to the next locker when its holder died, where a plain mutex would block forever.
void InitRobust(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

// On failure header stays null and error holds the reason. Locked then never holds the lock, and
// callers see this through ok().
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
    // Only a file that is too short is extended, and the new part reads as zeros. A file of full
    // size keeps its contents, which may be in use by other processes.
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
    t.waits = reinterpret_cast<WaitBlock*>(bytes + kWaitsOffset);
    t.links = reinterpret_cast<WaitLink*>(bytes + kLinksOffset);
    t.names = bytes + kNamesOffset;
    // A new file has magic 0 and is initialised here. Names are not cleared, since a name is read
    // only for a slot in use with a matching length.
    if (t.header->magic != kMagic || t.header->version != kVersion) {
        std::memset(bytes, 0, kNamesOffset);
        InitRobust(&t.header->lock);
        for (int32_t i = 0; i < kMaxWaits; ++i)
            InitRobust(&t.waits[i].life);
        t.header->version = kVersion;
        // Magic is written last: a process that dies halfway leaves it zero, and the next one to
        // get the file lock starts the initialisation again.
        __atomic_store_n(&t.header->magic, kMagic, __ATOMIC_RELEASE);
    }
    // The mapping stays valid after the descriptor is closed; the file lock was needed only for
    // sizing and initialising.
    flock(fd, LOCK_UN);
    ::close(fd);
}

// Mapped on first use, once per process. The table is never destroyed, so destructors that run
// late, such as that of MutexOwnerWatch, can still lock it.
Table& table() {
    static Table* t = [] {
        auto* created = new Table; // stays mapped until the process ends
        InitTable(*created);
        return created;
    }();
    return *t;
}

// Lets FindNamed pass over most slots without comparing bytes. Equal hashes prove nothing, so the
// length and the name itself are compared as well.
uint32_t HashName(const std::string& name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    return h;
}

// The word is shared between processes, so the futex calls here do not use the private flag; with
// it, a waiter in another process would not be found.
void FutexWake(uint32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps only while the word still equals value, which closes the gap between releasing the table
// lock and falling asleep. It may also return early, so callers must look at the state again. For
// 2500 ms the timespec is 2 s and 500000000 ns; INFINITE passes no timeout.
void FutexWait(uint32_t* word, uint32_t value, DWORD ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT, value, ms == INFINITE ? nullptr : &ts, nullptr, 0);
}

// A monotonic clock, so that setting the system time does not stretch or cut a running wait.
uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Holds the table lock; wakes the threads whose waits were satisfied once it is released,
// so that they do not run into the lock.
class Locked {
public:
    Locked() : t_(table()) { Lock(); }
    ~Locked() { Unlock(); }
    void Lock() {
        if (!t_.header || held_)
            return;
        // When the last holder died with the lock, this thread owns it and must mark it
        // consistent; unlocking without that would make the mutex unusable for everyone. The table
        // is then used as the dead holder left it.
        int r = pthread_mutex_lock(&t_.header->lock);
        if (r == EOWNERDEAD)
            pthread_mutex_consistent(&t_.header->lock);
        held_ = true;
    }
    void Unlock() {
        if (!held_)
            return;
        held_ = false;
        pthread_mutex_unlock(&t_.header->lock);
        for (int n = 0; n < wakeCount_; ++n)
            FutexWake(wakes_[n]);
        wakeCount_ = 0;
    }
    // A woken block may be reused before the wake lands: its new waiter just looks again.
    void WakeLater(uint32_t* word) {
        if (wakeCount_ == kMaxWakes) {
            FutexWake(word);
            return;
        }
        wakes_[wakeCount_++] = word;
    }
    // False when the table could not be mapped; obj, block and link must not be used then.
    bool ok() const { return held_; }
    Table& t() { return t_; }
    Object& obj(int32_t i) { return t_.objects[i]; }
    WaitBlock& block(int32_t b) { return t_.waits[b]; }
    WaitLink& link(int32_t l) { return t_.links[l]; }

private:
    static constexpr int kMaxWakes = 64;
    Table& t_;
    bool held_ = false;
    uint32_t* wakes_[kMaxWakes];
    int wakeCount_ = 0;
};

bool ValidIndex(Locked& l, int32_t i) {
    return i >= 0 && i < kMaxObjects && l.obj(i).type != ObjectType::Free;
}

// ---- wait blocks and their links into the objects' wait lists

int32_t AllocLink(Locked& l) {
    Header* h = l.t().header;
    if (h->linkFree) {
        int32_t i = h->linkFree - 1;
        h->linkFree = l.link(i).next;
        return i;
    }
    return h->linkHigh < kMaxLinks ? h->linkHigh++ : -1;
}

// A free link uses next for the free list, so its neighbours in the wait list must be joined
// before this call.
void FreeLink(Locked& l, int32_t i) {
    l.link(i) = WaitLink{0, 0, 0, l.t().header->linkFree};
    l.t().header->linkFree = i + 1;
}

// Removes the block from the wait list of its k-th object. Clearing links[k] first makes a second
// call do nothing, so a block that was unlinked when satisfied can later be freed the same way.
void UnlinkOne(Locked& l, int32_t b, int32_t k) {
    WaitBlock& w = l.block(b);
    int32_t li = w.links[k];
    if (!li)
        return;
    w.links[k] = 0;
    WaitLink& link = l.link(li - 1);
    Object& o = l.obj(w.objects[k]);
    if (link.prev)
        l.link(link.prev - 1).next = link.next;
    else
        o.waitHead = link.next;
    if (link.next)
        l.link(link.next - 1).prev = link.prev;
    else
        o.waitTail = link.prev;
    FreeLink(l, li - 1);
}

void UnlinkBlock(Locked& l, int32_t b) {
    for (uint32_t k = 0; k < l.block(b).count; ++k)
        UnlinkOne(l, b, static_cast<int32_t>(k));
}

void FreeBlock(Locked& l, int32_t b) {
    UnlinkBlock(l, b);
    WaitBlock& w = l.block(b);
    // Cleared only after unlinking, since UnlinkBlock runs over count entries.
    w.count = 0;
    w.pid = w.tid = 0;
    w.nextFree = l.t().header->waitFree;
    l.t().header->waitFree = b + 1;
}

// Whether the thread behind an unsatisfied block still waits: it holds the block's life
// mutex until it leaves, and a thread that died left the mutex marked by the kernel.
bool BlockAlive(Locked& l, int32_t b) {
    pthread_mutex_t* m = &l.block(b).life;
    int r = pthread_mutex_trylock(m);
    if (r == EBUSY)
        return true;
    if (r == EOWNERDEAD)
        pthread_mutex_consistent(m);
    if (r == 0 || r == EOWNERDEAD)
        pthread_mutex_unlock(m);
    return false;
}

// Satisfied blocks are left alone: their threads still have to read the result and give the block
// back themselves.
void SweepBlocks(Locked& l) {
    Header* h = l.t().header;
    for (int32_t b = 0; b < h->waitHigh; ++b) {
        WaitBlock& w = l.block(b);
        if (w.count && !w.satisfied && !BlockAlive(l, b))
            FreeBlock(l, b);
    }
}

// A block for the calling thread, linked at the end of each object's wait list; -1
// when the table has no room (the caller then polls).
int32_t AllocBlock(Locked& l, const int32_t* indices, DWORD count, bool waitAll) {
    Header* h = l.t().header;
    int32_t b = -1;
    // The first pass sweeps if neither a freed nor an unused block is left; the second takes what
    // the sweep gave back.
    for (int pass = 0; pass < 2 && b < 0; ++pass) {
        if (h->waitFree) {
            b = h->waitFree - 1;
            h->waitFree = l.block(b).nextFree;
        } else if (h->waitHigh < kMaxWaits) {
            b = h->waitHigh++;
        } else if (pass == 0) {
            SweepBlocks(l);
        }
    }
    if (b < 0)
        return -1;
    WaitBlock& w = l.block(b);
    // Held until ReleaseBlock, in the waiting thread itself, because its ownership is what
    // BlockAlive tests. ReleaseBlock unlocks it before the block becomes free, so a block from the
    // free list does not stall this thread while it holds the table lock.
    int r = pthread_mutex_lock(&w.life);
    if (r == EOWNERDEAD)
        pthread_mutex_consistent(&w.life);
    w.word = 0;
    w.satisfied = 0;
    w.result = WAIT_FAILED;
    w.count = count;
    w.waitAll = waitAll;
    w.pid = l.t().pid;
    w.tid = CurrentTid();
    w.start = l.t().start;
    w.nextFree = 0;
    // All links are zeroed before the first is allocated. If links run out halfway, FreeBlock then
    // removes just those already made and skips the rest.
    for (DWORD k = 0; k < count; ++k) {
        w.objects[k] = indices[k];
        w.links[k] = 0;
    }
    for (DWORD k = 0; k < count; ++k) {
        int32_t li = AllocLink(l);
        if (li < 0) {
            pthread_mutex_unlock(&w.life);
            FreeBlock(l, b);
            return -1;
        }
        Object& o = l.obj(indices[k]);
        // Appending at the tail keeps the list oldest first, the order in which Signalled serves
        // it.
        l.link(li) = WaitLink{b + 1, static_cast<int32_t>(k), o.waitTail, 0};
        if (o.waitTail)
            l.link(o.waitTail - 1).next = li + 1;
        else
            o.waitHead = li + 1;
        o.waitTail = li + 1;
        w.links[k] = li + 1;
    }
    return b;
}

// The calling thread's block goes back to the table.
void ReleaseBlock(Locked& l, int32_t b) {
    pthread_mutex_unlock(&l.block(b).life);
    FreeBlock(l, b);
}

void FreeObject(Locked& l, int32_t i) {
    Object& o = l.obj(i);
    for (int32_t r = o.refHead; r != 0;) {
        // The next index is read before the Ref is cleared, or the walk would end after one entry.
        Ref& ref = l.t().refs[r - 1];
        r = ref.next;
        ref = Ref{};
    }
    // Only threads of dead processes can still be listed (a waiter holds a handle).
    while (o.waitHead) {
        WaitLink& link = l.link(o.waitHead - 1);
        UnlinkOne(l, link.block - 1, link.k);
    }
    o = Object{};
}

// ---- object states

// Mutex ownership of a thread is given up when the thread ends.
struct MutexOwnerWatch {
    bool armed = false;
    ~MutexOwnerWatch() {
        if (armed)
            AbandonMutexesOfThread(getpid(), CurrentTid());
    }
};
thread_local MutexOwnerWatch t_mutexWatch;

struct Waiter {
    int32_t pid;
    int32_t tid;
    uint64_t start;
};

Waiter CurrentWaiter(Locked& l) {
    return Waiter{l.t().pid, CurrentTid(), l.t().start};
}

// The owner taking it again only raises recursion, and needs as many releases. Otherwise Ready has
// found the mutex free or its owner dead; a leftover ownerTid means the latter, so the mutex
// counts as abandoned even if no sweep has marked it.
void TakeMutex(Object& o, const Waiter& w, bool* abandoned) {
    if (o.ownerPid == w.pid && o.ownerTid == w.tid) {
        ++o.recursion;
        return;
    }
    *abandoned = o.abandoned || o.ownerTid != 0;
    o.ownerPid = w.pid;
    o.ownerTid = w.tid;
    o.ownerStart = w.start;
    o.recursion = 1;
    o.abandoned = 0;
}

// Whether a wait of w on the object can be satisfied now. checkOwner looks whether the
// owner of a held mutex still lives (costly: only the waiter itself does that).
bool Ready(Locked& l, int32_t i, const Waiter& w, bool checkOwner) {
    Object& o = l.obj(i);
    switch (o.type) {
    case ObjectType::Event:
    case ObjectType::ThreadEnd:
    case ObjectType::ProcessEnd:
        return o.signalled;
    case ObjectType::Semaphore:
        return o.count > 0;
    case ObjectType::Mutex:
        if (o.ownerTid == 0 || (o.ownerPid == w.pid && o.ownerTid == w.tid))
            return true;
        // An owner in this very process needs no look at /proc: the process is running, and an
        // ending thread gives up its mutexes through MutexOwnerWatch.
        if (!checkOwner || (o.ownerPid == l.t().pid && o.ownerStart == l.t().start))
            return false;
        return !ProcessAlive(o.ownerPid, o.ownerStart);
    default:
        return false;
    }
}

// Takes what the wait consumes; returns true when a mutex came abandoned.
bool Acquire(Locked& l, int32_t i, const Waiter& w) {
    Object& o = l.obj(i);
    bool abandoned = false;
    switch (o.type) {
    case ObjectType::Event:
        if (!o.manualReset)
            o.signalled = 0;
        break;
    case ObjectType::Semaphore:
        --o.count;
        break;
    case ObjectType::Mutex:
        TakeMutex(o, w, &abandoned);
        break;
    default:
        break;
    }
    return abandoned;
}

// Result of a wait that can be satisfied now, having taken what it consumes; WAIT_TIMEOUT
// when it cannot.
DWORD TrySatisfy(Locked& l, const int32_t* indices, DWORD count, bool waitAll, const Waiter& w,
                 bool checkOwner) {
    // All objects are checked before any is taken, so a wait for all that must go on has consumed
    // nothing. If the mutex at position 1 of three came abandoned, the result is WAIT_ABANDONED_0
    // + 1.
    if (waitAll) {
        for (DWORD k = 0; k < count; ++k)
            if (!Ready(l, indices[k], w, checkOwner))
                return WAIT_TIMEOUT;
        DWORD abandonedAt = count;
        for (DWORD k = 0; k < count; ++k)
            if (Acquire(l, indices[k], w) && abandonedAt == count)
                abandonedAt = k;
        return abandonedAt < count ? WAIT_ABANDONED_0 + abandonedAt : WAIT_OBJECT_0;
    }
    // The lowest ready position wins, and only that object is consumed.
    for (DWORD k = 0; k < count; ++k)
        if (Ready(l, indices[k], w, checkOwner))
            return Acquire(l, indices[k], w) ? WAIT_ABANDONED_0 + k : WAIT_OBJECT_0 + k;
    return WAIT_TIMEOUT;
}

// The object may satisfy waits now: hands it to its waiters, oldest first, for as long as
// it stays signalled (one waiter for an auto-reset event, all of them for a manual-reset one).
void Signalled(Locked& l, int32_t i) {
    // Starts again from the oldest waiter after each one served, since serving changes the list
    // and may use up the object. Each round with progress takes a block off the list, so the loop
    // ends. With a semaphore raised from 0 to 2 and three single waiters, two are served and the
    // third finds count 0 and stays.
    for (;;) {
        bool progress = false;
        for (int32_t li = l.obj(i).waitHead; li;) {
            WaitLink& link = l.link(li - 1);
            int32_t b = link.block - 1;
            li = link.next;
            WaitBlock& w = l.block(b);
            Waiter who{w.pid, w.tid, w.start};
            // Only look, before taking anything on behalf of a thread that may be gone.
            bool ready = true;
            if (w.waitAll) {
                // A wait for all needs its other objects as well; if one is not ready, the waiter
                // is passed over and a younger one may take this object.
                for (uint32_t k = 0; k < w.count && ready; ++k)
                    ready = Ready(l, w.objects[k], who, false);
            } else {
                ready = Ready(l, i, who, false);
            }
            if (!ready)
                continue;
            if (!BlockAlive(l, b)) {
                FreeBlock(l, b);
            } else {
                // Result and satisfied are written before the word, and the block leaves all wait
                // lists at once, so no other signal can serve the same wait twice.
                w.result = TrySatisfy(l, w.objects, w.count, w.waitAll, who, false);
                w.satisfied = 1;
                UnlinkBlock(l, b);
                __atomic_store_n(&w.word, 1, __ATOMIC_RELEASE);
                l.WakeLater(&w.word);
            }
            progress = true;
            break;
        }
        if (!progress)
            return;
    }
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
            // One answer per pid is kept for a whole sweep, which spares reading /proc again for a
            // process that holds many objects.
            auto it = cache->find(pid);
            if (it != cache->end())
                return it->second;
        }
        bool a = ProcessAlive(pid, start);
        if (cache)
            (*cache)[pid] = a;
        return a;
    };
    // Points at the field that names the current Ref, either refHead or a next, so removing an
    // entry is the same step at the head and in the middle.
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
    if (o.handles <= 0) {
        FreeObject(l, i);
        return false;
    }
    // Other processes may still hold handles on the mutex, so it stays and goes on to the next
    // waiter as abandoned.
    if (o.type == ObjectType::Mutex && o.ownerTid != 0 && !alive(o.ownerPid, o.ownerStart)) {
        o.ownerPid = o.ownerTid = 0;
        o.recursion = 0;
        o.abandoned = 1;
        Signalled(l, i);
    }
    return true;
}

void SweepAll(Locked& l) {
    std::unordered_map<int32_t, bool> cache;
    for (int32_t i = 0; i < l.t().header->objectHigh; ++i)
        if (l.obj(i).type != ObjectType::Free)
            SweepObject(l, i, &cache);
}

// Scans for a free slot, then extends the used range, and sweeps dead processes only when the
// table is full. The second pass picks up what the sweep freed; -1 means every slot is held by a
// living process.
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

// Adds one handle for this process, to its existing Ref if there is one. Returns false when no Ref
// is free even after a sweep.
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
    // The sweep may have freed this very object, as happens to one just created that has no handle
    // yet, so its type is checked again.
    if (slot < 0 || o.type == ObjectType::Free)
        return false;
    t.refs[slot] = Ref{1, i, o.refHead, t.pid, 1, t.start};
    o.refHead = slot + 1;
    ++o.handles;
    return true;
}

// Callers must not pass an empty name: unnamed objects have length 0 and would match it.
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

} // namespace

// Returns 0 when the process cannot be read, and ProcessAlive takes a start time of 0 as matching
// any process with that pid.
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
    // A zombie still has its /proc entry but runs no more code, so it counts as dead.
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
        // Sweeping first matters: an object kept only by dead processes is freed here, and the
        // name then gets a fresh object instead of the old state.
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
    // Stored without a terminator; nameLen tells where the name ends.
    std::memcpy(l.t().names + i * kNameMax, name.data(), name.size());
    if (!AddRefLocked(l, i)) {
        o = Object{};
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    if (p.type == ObjectType::Mutex && p.initialState) {
        bool abandoned = false;
        // The slot is new, so this makes the calling thread the owner with recursion 1. Arming the
        // watch ensures that the mutex is given up if the thread ends while holding it.
        TakeMutex(o, CurrentWaiter(l), &abandoned);
        t_mutexWatch.armed = true;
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

// Drops one handle of this process; the Ref goes with its last handle and the object with the last
// handle of any process.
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
    // Checked again because the sweep frees the object when only dead processes held it; the count
    // is then 0.
    return ValidIndex(l, index) ? l.obj(index).handles : 0;
}

namespace {
// Runs f with the table lock held and only on a live slot of the wanted type. The lock goes, and
// queued waiters wake, after f has returned its result.
template <class F> BOOL WithObject(int32_t index, ObjectType type, F&& f) {
    Locked l;
    if (!l.ok() || !ValidIndex(l, index) || l.obj(index).type != type)
        return FailWith(ERROR_INVALID_HANDLE);
    return f(l, l.obj(index));
}
} // namespace

BOOL SetEvent(int32_t index) {
    return WithObject(index, ObjectType::Event, [index](Locked& l, Object& o) {
        o.signalled = 1;
        // An auto-reset event is cleared again in here if a waiter takes it; without one it stays
        // set for the next wait.
        Signalled(l, index);
        return TRUE;
    });
}

// Sets the event only if the given process holds a handle on it, so an index whose slot has since
// gone to an object unknown to that process is refused.
BOOL SetEventHeldBy(int32_t index, int32_t pid, uint64_t startTime) {
    return WithObject(index, ObjectType::Event, [&](Locked& l, Object& o) {
        for (int32_t r = o.refHead; r != 0; r = l.t().refs[r - 1].next) {
            const Ref& ref = l.t().refs[r - 1];
            if (ref.pid == pid && ref.start == startTime && ref.count > 0) {
                o.signalled = 1;
                Signalled(l, index);
                return TRUE;
            }
        }
        return FailWith(ERROR_INVALID_HANDLE);
    });
}

BOOL ResetEvent(int32_t index) {
    return WithObject(index, ObjectType::Event, [](Locked&, Object& o) {
        o.signalled = 0;
        return TRUE;
    });
}

BOOL PulseEvent(int32_t index) {
    return WithObject(index, ObjectType::Event, [index](Locked& l, Object& o) {
        // Only the threads waiting now see the pulse; one of them for an auto-reset event.
        o.signalled = 1;
        Signalled(l, index);
        o.signalled = 0;
        return TRUE;
    });
}

BOOL ReleaseSemaphore(int32_t index, LONG release, LONG* previous) {
    return WithObject(index, ObjectType::Semaphore, [&](Locked& l, Object& o) {
        if (release <= 0)
            return FailWith(ERROR_INVALID_PARAMETER);
        // The sum is formed in 64 bits so that it cannot overflow. With count 3, release 2 and
        // maximum 4 the call fails, and neither count nor previous is changed.
        if (static_cast<int64_t>(o.count) + release > o.maximum)
            return FailWith(ERROR_TOO_MANY_POSTS);
        if (previous)
            *previous = o.count;
        o.count += release;
        Signalled(l, index);
        return TRUE;
    });
}

BOOL ReleaseMutex(int32_t index) {
    return WithObject(index, ObjectType::Mutex, [index](Locked& l, Object& o) {
        if (o.ownerPid != l.t().pid || o.ownerTid != CurrentTid())
            return FailWith(ERROR_NOT_OWNER);
        // Only the release that matches the first take frees the mutex: after three takes by the
        // owner, two releases merely lower recursion to 1.
        if (--o.recursion == 0) {
            o.ownerPid = o.ownerTid = 0;
            o.ownerStart = 0;
            Signalled(l, index);
        }
        return TRUE;
    });
}

// Nothing resets such a signal: ResetEvent accepts only events and Acquire leaves it set, so waits
// begun after the end succeed at once.
void SignalEnd(int32_t index) {
    Locked l;
    if (!l.ok() || !ValidIndex(l, index))
        return;
    l.obj(index).signalled = 1;
    Signalled(l, index);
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
            // A listed waiter becomes the owner right here and gets the abandoned result; without
            // one, the flag stays for the next taker.
            Signalled(l, i);
        }
    }
}

void AbandonMutexesOfCurrentThread() {
    if (!t_mutexWatch.armed)
        return;
    // Disarmed first, so the thread's own destructor does not scan the table a second time.
    t_mutexWatch.armed = false;
    AbandonMutexesOfThread(getpid(), CurrentTid());
}

uint64_t WaitWakeupsOfThisThread() {
    return t_wakeups;
}

DWORD Wait(const int32_t* indices, DWORD count, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > static_cast<DWORD>(kMaxWaitObjects)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // 0 stands for no deadline. A timeout of 0 ms gives the current time, so the wait tries once
    // and then returns WAIT_TIMEOUT.
    uint64_t deadline = milliseconds == INFINITE ? 0 : NowMs() + milliseconds;
    Locked l;
    if (!l.ok()) {
        SetLastError(table().error ? table().error : ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    bool mutexes = false;
    for (DWORD k = 0; k < count; ++k) {
        if (!ValidIndex(l, indices[k])) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        mutexes = mutexes || l.obj(indices[k]).type == ObjectType::Mutex;
    }
    // A mutex may be handed over while this thread sleeps.
    if (mutexes)
        t_mutexWatch.armed = true;
    const Waiter self = CurrentWaiter(l);
    int32_t b = -1;
    for (;;) {
        // Runs under the same lock hold as the linking of the block below, so no signal can fall
        // between finding the objects not ready and being listed as a waiter.
        DWORD r = TrySatisfy(l, indices, count, waitAll, self, true);
        if (r != WAIT_TIMEOUT) {
            if (b >= 0)
                ReleaseBlock(l, b);
            return r;
        }
        DWORD slice = INFINITE;
        if (deadline) {
            uint64_t now = NowMs();
            if (now >= deadline) {
                if (b >= 0)
                    ReleaseBlock(l, b);
                return WAIT_TIMEOUT;
            }
            slice = static_cast<DWORD>(deadline - now);
        }
        bool poll = false;
        for (DWORD k = 0; k < count; ++k) {
            Object& o = l.obj(indices[k]);
            if (o.type == ObjectType::Mutex && o.ownerTid != 0 && o.ownerPid != self.pid)
                poll = true;
        }
        // After at most 100 ms the loop tries again with the owner check, which finds a killed
        // owner and takes its mutex as abandoned.
        if (poll && slice > kOwnerPollMs)
            slice = kOwnerPollMs;
        // Allocated once and kept through all rounds, so the thread keeps its place in the wait
        // lists when a poll wakes it early.
        if (b < 0)
            b = AllocBlock(l, indices, count, waitAll);
        uint32_t* word = nullptr;
        if (b >= 0) {
            word = &l.block(b).word;
        } else if (slice > kNoBlockPollMs) {
            slice = kNoBlockPollMs;
        }
        l.Unlock();
        if (word) {
            FutexWait(word, 0, slice);
        } else {
            // The slice is at most 2 ms here, so the nanoseconds stay within the range that
            // nanosleep accepts.
            timespec ts{0, static_cast<long>(slice) * 1000000L};
            nanosleep(&ts, nullptr);
        }
        ++t_wakeups;
        l.Lock();
        if (b >= 0) {
            WaitBlock& w = l.block(b);
            // Must be looked at before trying again: the signaller has already taken the objects
            // for this thread, and another TrySatisfy could consume them twice or report a timeout
            // for a wait that succeeded.
            if (w.satisfied) {
                DWORD result = w.result;
                ReleaseBlock(l, b);
                return result;
            }
        }
    }
}

} // namespace platform::kernel
