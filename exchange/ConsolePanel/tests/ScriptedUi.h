// Doubles of the console's modal services and of the console tree for headless tests:
// message boxes are recorded and answered from a queue (IDOK, or IDNO for a question,
// when the queue is empty); the node records every call it receives.
#pragma once

#include "exchange/ConsoleApi/IConsole2.h"
#include "exchange/ConsoleApi/INodeIntf.h"
#include "exchange/ConsolePanel/UiServices.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct ShownBox {
    std::wstring text;
    std::wstring caption;
    unsigned style;
};

class ScriptedMessageBoxes : public ConsolePanel::IMessageBoxService {
public:
    ScriptedMessageBoxes() { ConsolePanel::SetMessageBoxService(this); }
    ~ScriptedMessageBoxes() override { ConsolePanel::SetMessageBoxService(nullptr); }

    void Answer(int answer) { m_answers.push_back(answer); }
    int Show(QWidget*, const std::wstring& text, const std::wstring& caption, unsigned style) override {
        m_shown.push_back({text, caption, style});
        if (!m_answers.empty()) {
            int answer = m_answers.front();
            m_answers.pop_front();
            return answer;
        }
        return (style & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
    }
    const std::vector<ShownBox>& Shown() const { return m_shown; }
    void Clear() { m_shown.clear(); }

private:
    std::deque<int> m_answers;
    std::vector<ShownBox> m_shown;
};

class RecordingNode : public INodeIntf {
public:
    void SetNodeName(IConsole2*, const std::wstring& name) override {
        calls.push_back(L"SetNodeName " + name);
    }
    void SetChildNodeName(IConsole2*, const std::wstring& oldName, const std::wstring& newName) override {
        calls.push_back(L"SetChildNodeName " + oldName + L" " + newName);
    }
    int RenameChildNode(IConsole2*, const std::wstring& oldName, const std::wstring& newName) override {
        calls.push_back(L"RenameChildNode " + oldName + L" " + newName);
        return renameAnswer;
    }
    void AddChildNode(IConsole2*, const std::wstring& name) override {
        calls.push_back(L"AddChildNode " + name);
    }
    void DeleteChildNode(IConsole2*, const std::wstring& name) override {
        calls.push_back(L"DeleteChildNode " + name);
    }
    void SelectChildNode(IConsole2*, unsigned kind) override {
        calls.push_back(L"SelectChildNode " + std::to_wstring(kind));
    }
    const std::vector<std::wstring>* GetServerNames() override { return &serverNames; }
    void SelectServerNode(IConsole2*, const std::wstring& name) override {
        calls.push_back(L"SelectServerNode " + name);
    }
    void RebuildServerNode(IConsole2*, const std::wstring& name) override {
        calls.push_back(L"RebuildServerNode " + name);
    }
    void SetConsoleNameSpace(IConsoleNameSpace2*) override { calls.push_back(L"SetConsoleNameSpace"); }

    std::vector<std::wstring> calls;
    std::vector<std::wstring> serverNames;
    int renameAnswer = 1;
};

// The console: answers IConsole2 (its message box recorded, answered IDOK).
class RecordingConsole : public IConsole2 {
public:
    explicit RecordingConsole(bool offerConsole2 = true) : m_offer(offerConsole2) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || (m_offer && IsEqualIID(riid, IID_IConsole2))) {
            *object = static_cast<IConsole2*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override {
        boxes.push_back({text ? text : L"", title ? title : L"", style});
        if (result)
            *result = IDOK;
        return S_OK;
    }

    std::atomic<ULONG> refs{1};
    std::vector<ShownBox> boxes;

private:
    bool m_offer;
};

// Modal dialogs run by the test: the script gets the dialog (its controls built and
// initialised) and returns the result, usually after pressing one of its buttons.
class ScriptedModals : public ConsolePanel::IModalRunner {
public:
    ScriptedModals() { ConsolePanel::SetModalRunner(this); }
    ~ScriptedModals() override { ConsolePanel::SetModalRunner(nullptr); }
    std::function<int(QDialog&)> script = [](QDialog&) { return IDCANCEL; };
    int RunModal(QDialog& dialog) override {
        ++runs;
        return script(dialog);
    }
    int runs = 0;
};

// File dialogs answered by the test: every request recorded, the queued paths returned
// (a cancel when the queue is empty).
class ScriptedFileDialogs : public ConsolePanel::IFileDialogService {
public:
    ScriptedFileDialogs() { ConsolePanel::SetFileDialogService(this); }
    ~ScriptedFileDialogs() override { ConsolePanel::SetFileDialogService(nullptr); }
    void Answer(std::vector<std::wstring> paths) { m_answers.push_back(std::move(paths)); }
    bool Run(QWidget*, const ConsolePanel::FileDialogRequest& request,
             std::vector<std::wstring>& paths) override {
        requests.push_back(request);
        if (m_answers.empty())
            return false;
        paths = m_answers.front();
        m_answers.pop_front();
        return !paths.empty();
    }
    std::vector<ConsolePanel::FileDialogRequest> requests;

private:
    std::deque<std::vector<std::wstring>> m_answers;
};
