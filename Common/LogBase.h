// The two abstract sinks of logging: a Writer takes text, a LogBase is one named log
// as a module sees it (SimpleLog locally, COMLog through the log server).
#pragma once

#include <string>

class Writer {
public:
    virtual ~Writer() {}
    virtual void Write(const std::wstring& text) = 0;
};

class LogBase {
public:
    virtual ~LogBase() {}
    virtual void Write(const std::wstring& text) = 0;
};
