// The console tools' command-line family: a tool declares its arguments, parses its
// command line (optionally with "@file" argument files), and prints a version
// banner, a usage line and one help line per argument.
//
// A token longer than one character that begins with '-' names a switch; one that
// begins with '/' does so only when a registered switch bears the rest of it as a
// name, so absolute paths stay positional.
#pragma once

#include <cwchar>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cmdline {

// The tools' wide string class.
using CAString = std::wstring;

enum ArgumentKind { Switch = 0, Positional = 1 };

class Argument {
public:
    static constexpr unsigned char kPresent = 1;
    static constexpr unsigned char kCaseSensitive = 2;

    Argument(const std::wstring& name, const std::wstring& description) : m_description(description) {
        m_names.push_back(name);
    }
    virtual ~Argument() = default;
    virtual bool IsSatisfied() const = 0;
    virtual bool TakesValue() const = 0;
    virtual bool CanAcceptValue() const = 0;
    virtual bool SetValue(const std::wstring& value) = 0;
    virtual std::wstring GetUsage(const std::wstring& prefix) const = 0;
    virtual std::wstring GetHelp(const std::wstring& prefix) const = 0;

    bool IsPresent() const { return (m_flags & kPresent) != 0; }
    void SetPresent() { m_flags |= kPresent; }
    bool IsCaseSensitive() const { return (m_flags & kCaseSensitive) != 0; }
    const std::vector<std::wstring>& Names() const { return m_names; }
    const std::wstring& PrimaryName() const { return m_names.front(); }
    const std::wstring& Description() const { return m_description; }
    bool HasName(const std::wstring& name) const;

protected:
    std::wstring UsageForm(const std::wstring& prefix, bool optional, const std::wstring& valueName) const;
    std::wstring HelpForm(const std::wstring& prefix, const std::wstring& valueName) const;

private:
    unsigned char m_flags = 0;
    std::vector<std::wstring> m_names;
    std::wstring m_description;
};

class FlagArg : public Argument {
public:
    using Argument::Argument;
    bool IsSatisfied() const override { return true; }
    bool TakesValue() const override { return false; }
    bool CanAcceptValue() const override { return false; }
    bool SetValue(const std::wstring&) override { return false; }
    std::wstring GetUsage(const std::wstring& prefix) const override { return UsageForm(prefix, true, L""); }
    std::wstring GetHelp(const std::wstring& prefix) const override { return HelpForm(prefix, L""); }
};

// Text to value conversions of the argument classes; false refuses the text.
bool ConvertValue(const std::wstring& text, std::wstring* value);
bool ConvertValue(const std::wstring& text, int* value);
// An address: decimal, or hexadecimal after "0x" as pointers are printed; 64 bits.
bool ConvertValue(const std::wstring& text, unsigned long long* value);

template <class T> class ValueArg : public Argument {
public:
    ValueArg(const std::wstring& name, const std::wstring& description, const std::wstring& valueName)
        : Argument(name, description), m_valueName(valueName) {}
    void SetDefault(const T& v) {
        m_optional = true;
        m_default = v;
        m_value = v;
    }
    const T& Value() const { return m_value; }

    bool IsSatisfied() const override { return m_optional || IsPresent(); }
    bool TakesValue() const override { return true; }
    bool CanAcceptValue() const override { return !IsPresent(); }
    bool SetValue(const std::wstring& text) override { return ConvertValue(text, &m_value); }
    std::wstring GetUsage(const std::wstring& prefix) const override {
        return UsageForm(prefix, m_optional, prefix.empty() ? L"" : m_valueName);
    }
    std::wstring GetHelp(const std::wstring& prefix) const override { return HelpForm(prefix, m_valueName); }

private:
    std::wstring m_valueName;
    bool m_optional = false;
    T m_default{};
    T m_value{};
};

// Max -1: no upper limit.
template <class T, int Min, int Max> class MultiValueArg : public Argument {
public:
    MultiValueArg(const std::wstring& name, const std::wstring& description, const std::wstring& valueName)
        : Argument(name, description), m_valueName(valueName) {}
    const std::vector<T>& Values() const { return m_values; }

    bool IsSatisfied() const override { return static_cast<int>(m_values.size()) >= Min; }
    bool TakesValue() const override { return true; }
    bool CanAcceptValue() const override { return static_cast<int>(m_values.size()) != Max; }
    bool SetValue(const std::wstring& text) override {
        T value{};
        if (!ConvertValue(text, &value))
            return false;
        m_values.push_back(std::move(value));
        return true;
    }
    std::wstring GetUsage(const std::wstring& prefix) const override {
        return UsageForm(prefix, true, prefix.empty() ? L"" : m_valueName) + L"...";
    }
    std::wstring GetHelp(const std::wstring& prefix) const override { return HelpForm(prefix, m_valueName); }

private:
    std::wstring m_valueName;
    std::vector<T> m_values;
};

class CommandLineParser {
public:
    explicit CommandLineParser(bool argFilesAllowed) : m_argFilesAllowed(argFilesAllowed) {}
    virtual ~CommandLineParser() = default;
    CommandLineParser(const CommandLineParser&) = delete;
    CommandLineParser& operator=(const CommandLineParser&) = delete;

    void AddArgument(ArgumentKind kind, Argument* argument) { m_entries.emplace_back(kind, argument); }

    bool Parse(int argc, char** argv);
    bool Parse(int argc, wchar_t** argv);
    bool ParseTokens(const std::vector<std::wstring>& tokens);
    bool HandleStandard();

    std::wstring GetUsageText(const std::wstring& message) const;
    virtual std::wstring GetBanner() const;
    // Where the tools print; replaced by tests.
    virtual void Show(const std::wstring& text) const;

    static std::wstring GetProgramName();
    static bool IsConsoleProgram() { return true; }

    const std::wstring& ErrorText() const { return m_error; }
    bool ArgFilesAllowed() const { return m_argFilesAllowed; }

    // Argument-file text and its tokens; public for the tools' tests.
    static std::vector<std::wstring> SplitArgText(const std::wstring& text);
    bool LoadArgText(const std::wstring& path, std::wstring* text);

protected:
    // The version flag of the standard parser; null for a bare parser.
    FlagArg* m_version = nullptr;

private:
    bool ReadArgFile(const std::wstring& name);
    Argument* FindSwitch(const std::wstring& name) const;
    Argument* FindPositional() const;

    std::vector<std::pair<ArgumentKind, Argument*>> m_entries;
    std::wstring m_error;
    bool m_argFilesAllowed;
};

class StandardCommandLineParser : public CommandLineParser {
public:
    explicit StandardCommandLineParser(bool argFilesAllowed);
    FlagArg& VersionArg() { return m_versionArg; }

private:
    FlagArg m_versionArg{L"v", L"version"};
};

} // namespace cmdline
