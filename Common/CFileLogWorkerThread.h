// The job that writes one log line. The logger does not make one per line: it queues
// a line record (QueueLine) that the logging thread lays out, stamped with the time,
// as every column of the line but the time; the queue's thread puts the time in front
// and appends the line (WriteRecord). A record taken off the queue with Pop becomes
// the job that writes it.
//
// Line bytes: 24-byte local time " | " 20-byte source file name (NUL-padded) "(line)"
// NUL-padded to 5 " | " thread id NUL-padded to 4 " | " UTF-8 message, NUL, CR LF.
//
// The queue's thread collects the lines of the jobs it runs and appends them in
// batches: one append of whole lines at a time, as soon as the queue runs empty, so
// the lines of one thread keep their order, reach the file without delay and are
// never cut by other processes appending to the same file. The file stays open only
// while lines keep coming (it is closed before the thread sleeps, and never held
// longer than kHoldMilliseconds), and it is opened sharing deletion, so the log
// compressor can move it between or during batches:
// what was appended before the move goes with the moved file, the rest into a new
// file. A file that a batch creates starts with the module information block,
// written with that batch's lines in the same append; the creator refuses write
// sharing meanwhile, and a batch that meets the file so refused waits for the
// creator instead of being dropped. A file that stays empty for a second was left so
// by a creator that lost its create: the batch that finds it writes the block.
#pragma once

#include "Common/IRequest.h"

#include "platform/base/WinTypes.h"

#include <cstddef>
#include <string>

class CRequestQueue;

class CFileLogWorkerThread : public IRequest {
public:
    CFileLogWorkerThread(const std::wstring& path, const char* sourceFile, int line,
                         const std::string& message, const std::string& threadText);
    // The logger's road: the path is one the logger keeps for as long as its queue
    // runs; the message is converted here.
    CFileLogWorkerThread(const std::wstring* sharedPath, const char* sourceFile, int line,
                         const std::wstring& message, const char* threadText, size_t threadLength);

    void Execute() override;
    void StampTime();

    // Queues the line record of a statement, stamped with the time now: the shared
    // path is one the logger keeps for as long as its queue runs (null: the path is
    // copied into the record). False when the queue does not run. The calling
    // thread's id may be passed when the caller has it.
    static bool QueueLine(CRequestQueue& queue, const std::wstring* sharedPath, const std::wstring& path,
                          const char* sourceFile, int line, const std::wstring& message,
                          const char* threadText, size_t threadLength, DWORD self = 0);
    // Appends the line of a record (as Execute does with its job's line).
    static void WriteRecord(const void* record, size_t size);
    // The same into the calling thread's batch as CurrentBatch gave it (null: none),
    // for a thread that writes many records at once.
    static void WriteRecord(const void* record, size_t size, void* batch);
    static void* CurrentBatch();
    // The job that writes the line of a record.
    static CFileLogWorkerThread* FromRecord(const void* record, size_t size);

    // The assembled bytes of the line.
    std::string FormatLine() const;
    std::string TimeText() const;
    const std::wstring& Path() const { return m_sharedPath ? *m_sharedPath : m_path; }

    // Local time in the C run time's ctime layout, without the newline, day zero-padded.
    static std::string FormatTime(long long seconds);

    // While one lives on a thread, the jobs run there collect their lines for
    // FlushLines (or until they fill a batch) instead of writing each one; its end
    // writes what is left. Without one, each job writes its own line.
    class LineBatch {
    public:
        LineBatch();
        ~LineBatch();
        LineBatch(const LineBatch&) = delete;
        LineBatch& operator=(const LineBatch&) = delete;

    private:
        void* m_sink;
    };
    // Appends the lines collected on the calling thread; FlushLines also closes the file.
    static void WriteLines();
    static void FlushLines();

    // A batch is written once it holds this many bytes, and a file is not kept open
    // longer than this while lines keep coming.
    static constexpr size_t kBatchBytes = 65536;
    static constexpr DWORD kHoldMilliseconds = 100;

private:
    // A record's line: the columns after the time, laid out already, in m_message.
    CFileLogWorkerThread(const std::wstring& path, const std::wstring* sharedPath, long long seconds,
                         const char* columns, size_t length);
    void SetSource(const char* sourceFile);
    void SetThread(const char* text, size_t length);
    void AppendLine(std::string& out, const char* timeText) const;

    int m_line;
    char m_source[20];
    unsigned char m_sourceLength;
    // The UTF-8 message with its NUL: a short ASCII one right here, so that a line
    // costs one allocation, else in m_message.
    std::string m_message;
    char m_shortMessage[112];
    unsigned char m_shortLength;
    long long m_time;
    char m_thread[24];
    unsigned char m_threadLength;
    std::wstring m_path;
    const std::wstring* m_sharedPath;
    bool m_laidOut;
};
