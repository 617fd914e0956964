// The event log: sources, reported events and reading them back.
//
// Records go to a file per log under the machine root, eventlog/<Log>.log, one
// record per line (appended under a file lock, so many processes can report at
// once), and are mirrored to syslog with the source as the identity. The log of a
// source is the key under SYSTEM\CurrentControlSet\Services\EventLog that holds it
// (Application when no key names it). A source's EventMessageFile value names its
// message catalogue: a UTF-8 text file of "<id>=<text>" lines ('#' starts a comment),
// where %1..%99 are the insertion strings; a Linux path, or a name relative to the
// installation folder. Events without a catalogue text show their strings joined by
// blanks.
//
// Line layout: fields separated by tabs, in this order: time (UTC,
// "YYYY-MM-DD HH:MM:SS.mmm"), type word (Error, Warning, Information, AuditSuccess,
// AuditFailure, Success), category, event id, source, computer, process id, number
// of strings, then each string, then the account that wrote the record (missing in
// records of older versions). Tab, line feed, carriage return and backslash in a field
// are written as \t, \n, \r and \\.
//
// Any account may report events, as on Windows, but only the owner of the folder (root,
// or the account the machine belongs to) writes the files: the folder is 0700 and the
// files 0600, opened relative to the folder and never through a link. Other accounts
// hand their events to the service manager, which writes them with the process id and
// account it sees on its socket, so a record cannot pass for another writer's.
// ReportEventW in such a process fails with RPC_S_SERVER_UNAVAILABLE when no manager
// runs.
//
// Differences from Windows: no remote computers (a server name other than null or
// empty fails with RPC_S_SERVER_UNAVAILABLE); raw data and user SIDs are accepted and
// not stored.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <sys/types.h>
#include <vector>

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PVOID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

namespace platform::eventlog {

struct EventRecord {
    std::wstring time;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::wstring source;
    std::wstring computer;
    DWORD processId = 0;
    std::vector<std::wstring> strings;
    std::wstring user; // the writer's account
};

// The log a source writes to ("Application" unless the registry names another).
std::wstring LogOfSource(const std::wstring& source);
// File of a log under the machine root.
std::string LogFilePath(const std::wstring& log);
// Every record of a log, oldest first; lines that do not parse are skipped.
std::vector<EventRecord> ReadRecords(const std::wstring& log);
// Parses one line; false when it is not a record.
bool ParseRecord(const std::string& line, EventRecord* record);
// The line of a record (without line end).
std::string FormatRecord(const EventRecord& record);
// The event's text: the catalogue message with its strings inserted, or the strings
// joined by blanks.
std::wstring MessageText(const EventRecord& record);
// Names of the logs that have a file.
std::vector<std::wstring> LogNames();
// Fills a record's time, computer, process id and writer.
void StampRecord(EventRecord* record, DWORD processId, uid_t writer);
// Appends a record to a log as the folder's owner; returns a Win32 code.
DWORD AppendRecord(const std::wstring& log, const EventRecord& record);
// Empties a log; false when it cannot be written.
bool ClearLog(const std::wstring& log);
const wchar_t* TypeWord(WORD type);

} // namespace platform::eventlog
