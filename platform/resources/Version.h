// Version blocks of programs and modules.
//
// The build writes each program's and module's version strings into the ELF section
// .strata_rsrc (see cmake/Resources.cmake); these functions read it from the file,
// so a file is read without being loaded. The block holds the 12 string fields that
// have a value, under the one translation 0409/04b0, and a VS_FIXEDFILEINFO made from
// FileVersion and ProductVersion. VerQueryValueW takes "\", "\VarFileInfo\Translation"
// and "\StringFileInfo\<lang><codepage>\<field>" (without regard to case); a string's
// length counts its characters with the terminator. A file without a block gives 0
// with ERROR_RESOURCE_TYPE_NOT_FOUND.
#pragma once

#include "platform/base/WinTypes.h"

#define VS_FFI_SIGNATURE 0xFEEF04BDu
#define VS_FFI_STRUCVERSION 0x00010000u
#define VS_FFI_FILEFLAGSMASK 0x0000003Fu
#define VOS_NT_WINDOWS32 0x00040004u
#define VFT_APP 0x00000001u
#define VFT_DLL 0x00000002u

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

typedef UINT* PUINT;

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);
