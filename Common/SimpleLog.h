// The local log object of a module. It opens its PreserveFile (the logs folder + the
// name, read and write, sharing reading, writing and deletion) only at its first
// Write, as the log server's objects do: until then the module's line jobs own the
// file alone, create it with its module information block, and are never refused.
#pragma once

#include "Common/LogBase.h"

#include <memory>
#include <string>

class SimpleLog : public LogBase {
public:
    explicit SimpleLog(const std::wstring& name);
    SimpleLog(const SimpleLog&) = delete;
    SimpleLog& operator=(const SimpleLog&) = delete;

    void Write(const std::wstring& text) override;
    const std::wstring& Name() const { return m_name; }
    bool IsOpen() const { return m_writer != nullptr; }

private:
    std::wstring m_name;
    std::shared_ptr<Writer> m_writer;
};
