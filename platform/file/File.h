// Files, folders, paths and mapped views with Win32 names and failure codes.
//
// Paths: every function takes Windows paths as the system builds them and maps them
// with platform::ToLinuxPath: "X:\" is the folder drive_x/ of the machine root, "\"
// separates like "/", a POSIX absolute path passes unchanged, a relative path stays
// relative, and the "\\?\" long-path prefix is dropped.
//
// Handles: a file handle is a platform::HandleObject (CloseHandle closes it). ReadFile
// and WriteFile work on any handle whose object derives from platform::FdObject.
//
// Share modes: every handle announces its access (read, write, delete) and the
// sharing it refuses through OFD byte-range locks on the file, so they hold across
// processes; an open fails with ERROR_SHARING_VIOLATION only when it clashes with a
// handle that refused sharing (or refuses sharing that an open handle uses). Deleting
// or moving a file that a handle holds without FILE_SHARE_DELETE fails the same way.
// Differences from Windows: FILE_FLAG_DELETE_ON_CLOSE deletes when that handle
// closes; file names compare case-sensitively, except that FindFirstFileW patterns
// match without regard to case; read-only is the owner's write permission bit; new
// files are the owner's only (0600, 0400 read-only) and new folders 0700, whatever
// the umask, where Windows would inherit the folder's access list.
//
// Provides: CreateFileW, ReadFile, WriteFile, FlushFileBuffers, SetFilePointer(Ex),
// SetEndOfFile, GetFileSize(Ex), GetFileAttributesW, PathFileExistsW, DeleteFileW,
// MoveFileW, MoveFileExW, CopyFileW, CreateDirectoryW, RemoveDirectoryW,
// SHCreateDirectoryExW, FindFirstFileW/FindNextFileW/FindClose, GetTempPathW,
// GetTempFileNameW, GetFullPathNameW, GetCurrentDirectoryW, CreateFileMappingW,
// MapViewOfFile (allocation granularity 65536), UnmapViewOfFile, PathFindFileNameW,
// PathRemoveFileSpecW, PathAppendW, PathCombineW.
#pragma once

#include "platform/base/Handle.h"
#include "platform/base/WinTypes.h"

#include <string>
#include <string_view>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAW* PWIN32_FIND_DATAW;

namespace platform {

// The Linux path (UTF-8) of a Windows or POSIX path.
std::string ToLinuxPath(std::wstring_view path);

// A handle object backed by a descriptor: ReadFile and WriteFile accept it.
class FdObject : public HandleObject {
public:
    virtual int Descriptor() const = 0;
};

} // namespace platform

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Reads until the count or the end of the file; at the end it succeeds with 0 bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
// One write call for the whole buffer (a partial write is continued), so appends of
// a line from several processes do not interleave.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, PLARGE_INTEGER newFilePointer,
                      DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER fileSize);

DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL PathFileExistsW(LPCWSTR path);
BOOL DeleteFileW(LPCWSTR fileName);
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR pathName);
// Creates the folder and its parents; returns ERROR_SUCCESS, ERROR_ALREADY_EXISTS (a
// folder is there), ERROR_FILE_EXISTS (a file is there), ERROR_BAD_PATHNAME (not a full
// path) or the error of the failing step.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* security);

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);

// <machine root>/drive_c/Temp/ (created on demand), with its trailing separator.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// unique 0: creates <path><prefix (3 chars)><hex>.tmp exclusively (mode 0600) and
// returns the number used; otherwise only builds the name.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
// Drive paths come back in Windows form ("C:\a\b"); others as absolute Linux paths.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);

// File-backed sections only (no page-file sections, no names). A read-write section
// larger than the file grows the file, as on Windows.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
// The offset must be a multiple of 65536 (else ERROR_MAPPED_ALIGNMENT); 0 bytes maps
// to the end of the section. A view outlives the section handle.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     SIZE_T numberOfBytesToMap);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

// Path helpers cut at the last '\' or '/'.
LPWSTR PathFindFileNameW(LPCWSTR path);
BOOL PathRemoveFileSpecW(LPWSTR path);
// Buffers of MAX_PATH characters; the separator added is '/' for a path that uses
// '/' only, else '\'.
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);
