// Path preparation of the scanning client: Windows-form full paths, "." and ".."
// segments, long names, NT device paths and the translation of a DOS or UNC path into
// the NT object namespace (drive links followed through substitutes, at most 32
// levels). The strings these return are new blocks from the C heap (free).
//
// The object namespace, the per-drive current directories and the long names are the
// platform's; here they come through a hook (path_platform_t) that tests fill with a
// namespace of their own. Without one, no link object opens, so drive paths go to the engine in
// the "\\?\" form, and a POSIX absolute path is never translated: the engine on this
// platform opens POSIX paths, and the scanning client sends them unchanged.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>

namespace kyrix {

// The platform services the path functions rely on.
struct path_platform_t {
    virtual ~path_platform_t() = default;
    // Target of a symbolic-link object of the NT namespace ("\??\C:" ->
    // "\Device\HarddiskVolume1"); false when there is no such link.
    virtual bool symlink_target(const std::wstring& name, std::wstring* target) = 0;
    // The current directory of a drive ("C:\dir"); false when unknown.
    virtual bool drive_directory(wchar_t drive, std::wstring* directory) = 0;
    // The process's current directory; false when unknown.
    virtual bool current_directory(std::wstring* directory) = 0;
    // GetLongPathNameW: the long form of a path into a buffer of size characters; its
    // length without the terminator, the size needed with it when the buffer is too
    // small, 0 on failure. This platform has no short names: the path itself.
    virtual DWORD long_path_name(const wchar_t* path, wchar_t* buffer, DWORD size);
};
// Sets the hook (null: none); returns the previous one.
path_platform_t* set_path_platform(path_platform_t* platform);

// NT symbolic links: a handle (0 on failure, last error set), the target with its
// terminator and size in bytes, and the close.
HANDLE nt_open_symlink(const wchar_t* name, size_t length_bytes);
bool nt_query_symlink(HANDLE handle, wchar_t* buffer, size_t capacity_bytes, size_t* length_bytes);
bool nt_close(HANDLE handle);
void close_nt_handle(HANDLE& handle);

wchar_t* make_full_path(const wchar_t* path);
void normalize_dot_segments(wchar_t* separator);
void normalize_unc_dot_segments(wchar_t* path);
wchar_t* expand_long_names(const wchar_t* path);

wchar_t* normalize_scan_path(const wchar_t* path);
wchar_t* normalize_scan_path_nt(const wchar_t* path);
wchar_t* to_nt_scan_path(const wchar_t* path);
wchar_t* drive_to_nt_scan_path(const wchar_t* path);
bool query_dos_device_link(const wchar_t* drive, wchar_t* buffer, size_t size_bytes, size_t* length);

} // namespace kyrix
