// Thread message queues and message boxes.
//
// Every thread of the process can receive messages: its queue is made on first use,
// by the thread itself (GetMessageW, PeekMessageW) or by a poster
// (PostThreadMessageW to a live thread of this process), so a WM_QUIT posted before
// the thread enters its loop is not lost. Only thread messages exist (no windows):
// DispatchMessageW does nothing, TranslateMessage returns FALSE.
//
// MessageBoxW never blocks: it writes "<caption>: <text>" as one line to standard
// error and returns IDOK (IDYES for yes/no boxes), as if the user had agreed.
#pragma once

#include "platform/base/WinTypes.h"

#define WM_NULL 0x0000
#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_USER 0x0400
#define WM_APP 0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNO 0x00000004L
#define MB_ICONERROR 0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define MB_SERVICE_NOTIFICATION 0x00200000L
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

// Waits for the next message; FALSE for WM_QUIT, -1 for bad arguments. hwnd must be
// null; the filter range is honoured.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMessage);
// ERROR_INVALID_THREAD_ID for a thread that is not a live thread of this process.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
