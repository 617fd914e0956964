// What the tree of nodes needs of the console program that hosts it, beyond the scope
// pane (IConsoleNameSpace2) and the console's own message box (IConsole2).
//
// IConsole, queried from the console object: selection, expansion, the result view of
// the window, the rename verb and help. IResultControl is the console control as the
// tree drives it (one per window; Setup3 with the node's kind, connection and names).
// IConsoleUi is the program's user interface outside the console object: boxes with no
// owner or on the active window, the modal dialogs, and the two ways work leaves and
// re-enters the user-interface thread. Tests put doubles in the place of all three.
#pragma once

#include "exchange/ConsoleApi/IConsole2.h"
#include "exchange/ConsoleApi/IConsoleNameSpace2.h"
#include "exchange/ConsoleApi/INodeIntf.h"

#include <functional>
#include <string>
#include <vector>

class IResultControl {
public:
    // The control takes the connection (null for none), the names, the console and the
    // node; kind 24 hides every sheet. The result is the control's (always 0).
    virtual ULONG Setup3(ULONG kind, IUnknown* connection, const std::wstring& host,
                         const std::wstring& profile, const std::wstring& group, IConsole2* console,
                         INodeIntf* node) = 0;

protected:
    ~IResultControl() = default;
};

// {4F0C9B1E-3E0D-4A6B-9A0E-6C1B2D7E8F31}
STRATA_DEFINE_GUID(IID_IConsole, 0x4F0C9B1E, 0x3E0D, 0x4A6B, 0x9A, 0x0E, 0x6C, 0x1B, 0x2D, 0x7E, 0x8F, 0x31);

struct IConsole : IUnknown {
    // Selects the item: the console sends the deselection of the item selected so far,
    // then the selection of this one.
    virtual HRESULT STDMETHODCALLTYPE SelectScopeItem(HSCOPEITEM item) = 0;
    // Expands (or collapses) the item; an expansion sends the expand notification.
    virtual HRESULT STDMETHODCALLTYPE Expand(HSCOPEITEM item, BOOL expand) = 0;
    // The console control of the window (owned by the console); E_NOINTERFACE when the
    // window has none.
    virtual HRESULT STDMETHODCALLTYPE QueryResultView(IResultControl** control) = 0;
    // The rename verb of the selected item: when enabled, its text can be edited in
    // place and the console sends the rename notification with the new text.
    virtual HRESULT STDMETHODCALLTYPE SetRenameVerb(BOOL enabled) = 0;
    // Shows a help topic ("file.chm::/page.htm": the page of the program's help).
    virtual HRESULT STDMETHODCALLTYPE ShowTopic(const wchar_t* topic) = 0;

protected:
    ~IConsole() = default;
};
template <> struct InterfaceId<IConsole> { static constexpr const IID& value = IID_IConsole; };

struct FileChoice {
    bool save = false;
    // "description|pattern|...||".
    std::wstring filter;
    // Appended (with a dot) to a name typed without an extension.
    std::wstring defaultExtension;
};

class IConsoleUi {
public:
    virtual ~IConsoleUi() = default;
    // A box with no owner window (or on the active window); returns IDOK, IDYES or IDNO.
    virtual int WindowBox(const std::wstring& text, const std::wstring& caption, unsigned style) = 0;
    // The add-server dialog: shows the history names (in the order given; the dialog
    // lists them sorted) with the texts, and gives the text typed or picked. False for
    // Cancel.
    virtual bool AskServerName(const std::vector<std::wstring>& history, const std::wstring& title,
                               const std::wstring& prompt, const std::wstring& okText,
                               const std::wstring& cancelText, std::wstring* name) = 0;
    // A file dialog; false for Cancel. A save asks before it overwrites.
    virtual bool ChooseFile(const FileChoice& choice, std::wstring* path) = 0;
    // Runs work that can wait (connecting, a server call) off the user-interface thread
    // and returns when it is done; the window keeps painting meanwhile but takes no
    // input, and calls posted meanwhile wait until the work is done.
    virtual void RunBlocking(const std::function<void()>& work) = 0;
    // Hands a call to the user-interface thread from any thread; never waits.
    virtual void Post(std::function<void()> call) = 0;
};
