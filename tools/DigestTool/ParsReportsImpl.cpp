/*
 * Produces a report from an XML definition and registry settings, then mails it as an attachment.
 * GenerateReports runs the steps in the order they depend on each other: the registry gives the
 * database path and output folder, the definition fills a ReportRecord, the query's rows go into
 * Document, and the page written from it is handed to PageBundler, whose .mht file is mailed. The
 * steps share Reports, Document, Database and RowCount, while Complete and Rendered on a record
 * carry success forward. Step logs an error and stops it there, except in ReadValueFromXml and
 * OpenDataBase, which pass it on to their caller.
 */
#include "tools/DigestTool/ParsReportsImpl.h"

#include "admin/AdminLink/AdminLink.h"

#include "Common/CFileLogger.h"
#include "Common/CFunctionTracer.h"
#include "Common/HRX.h"
#include "platform/automation/OleAuto.h"
#include "platform/base/Text.h"
#include "platform/base/Time.h"
#include "platform/com/Atl.h"
#include "platform/com/Com.h"
#include "platform/file/File.h"
#include "platform/kernel/Sync.h"
#include "platform/registry/Registry.h"

#include <sqlite3.h>

#include <cmath>
#include <cwctype>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. RunPageBundler passes it on so that the child
// inherits this process's environment.
extern char** environ;

// The message is built only when the level is enabled, so an expression inside it must not have
// side effects the program relies on. The do/while form makes the macro a single statement, usable
// in an if without braces.
#define DT_LOG(level, message)                                                                                 \
    do {                                                                                                       \
        CFileLogger& _logger = stdex::singleton<CFileLogger>::Instance();                                      \
        if (_logger.IsEnabled(level))                                                                          \
            _logger.Write(__FILE__, __LINE__, MakeLogMessage() << message, nullptr);                           \
    } while (0)

namespace {

// The trailing backslash matters: a report's RegName is appended directly to this path to form its
// own key.
const wchar_t kReports[] = L"SOFTWARE\\Norvane\\Strata Suite\\Reports\\";
const wchar_t kSuite[] = L"SOFTWARE\\Norvane\\Strata Suite\\";
const wchar_t kQuarantine[] = L"SOFTWARE\\Norvane\\Kyrix for Exchange\\EDBQuarantine";

// Falls back to the signed decimal code when the error carries no text, so E_FAIL (0x80004005) is
// logged as -2147467259.
std::wstring ErrorText(const HRXEx& e) {
    return e.GetText() ? std::wstring(e.GetText()) : std::to_wstring(static_cast<int>(e.GetHr()));
}

// Logs the error of a step in its own name.
template <class Body> bool Step(const char* name, Body body, bool passOn = false) {
    try {
        body();
        return true;
    } catch (const HRXEx& e) {
        DT_LOG(3, "Error in " << name << ": " << ErrorText(e));
        // Rethrowing keeps the original exception, so the caller's Step logs it a second time
        // under its own name.
        if (passOn)
            throw;
    } catch (...) {
        DT_LOG(3, "Error in " << name << ": "
                              << "Unknown fatal error.");
        if (passOn)
            throw;
    }
    // Reached only after a swallowed error. LoadSettingsReportsFromFile stores this result as the
    // record's Complete flag.
    return false;
}

// A string value of at most `buffer` characters with its terminator; anything else
// (missing, too long, another type) reads as empty.
std::wstring ReadString(HKEY key, const wchar_t* name, DWORD buffer) {
    if (!key)
        return L"";
    std::vector<wchar_t> data(buffer, L'\0');
    // The registry counts in bytes while `buffer` counts characters; on return size holds the
    // bytes actually stored.
    DWORD type = 0, size = buffer * sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return L"";
    // A stored string may or may not include its terminator, so one trailing null is dropped if
    // present. With a buffer of 260, a value of 259 characters and a terminator gives length 259
    // and is accepted.
    size_t length = size / sizeof(wchar_t);
    if (length && data[length - 1] == L'\0')
        --length;
    // A value that fills the whole buffer without a terminator is refused, because wcslen below
    // needs a null inside the buffer. For shorter values the zero fill supplies one.
    if (length >= buffer)
        return L"";
    // An embedded null ends the text early, even if the registry reported more characters after
    // it.
    return std::wstring(data.data(), std::wcslen(data.data()) < length ? std::wcslen(data.data()) : length);
}

// A key that cannot be opened reads as empty, just like a missing value. Use OpenOrThrow where a
// missing key has to stop the step.
std::wstring ReadValue(const std::wstring& keyPath, const wchar_t* name, DWORD buffer) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"";
    std::wstring value = ReadString(key, name, buffer);
    RegCloseKey(key);
    return value;
}

// The caller owns the returned key and must close it. A Win32 status is turned into an HRESULT
// first, so status 2 (file not found) is thrown as 0x80070002.
HKEY OpenOrThrow(const std::wstring& keyPath) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        throw HRXEx(HRESULT_FROM_WIN32(static_cast<DWORD>(status)));
    return key;
}

// An empty folder stays empty; adding a slash to it would turn a relative file name into one at
// the root.
std::wstring WithSeparator(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\')
        folder += L'/';
    return folder;
}

std::wstring DateOnly(DATE date) {
    BSTR text = nullptr;
    // Flooring drops the time of day, so 39800.5 is formatted as 39800, which is midnight and
    // shows as the date alone.
    if (FAILED(VarBstrFromDate(std::floor(date), 0, 0, &text)) || !text)
        return L"Invalid DateTime";
    std::wstring out(text);
    SysFreeString(text);
    return out;
}

// Local time as an OLE date: whole days in the integer part and the time of day in the fraction,
// so subtracting a number of days is plain arithmetic.
DATE Now() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    DATE date = 0;
    SystemTimeToVariantTime(&now, &date);
    return date;
}

std::string Linux(const std::wstring& path) { return platform::ToLinuxPath(path); }

} // namespace

long LeadingInteger(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        value = value < 100000000 ? value * 10 + (text[i] - L'0') : value;
    return negative ? -value : value;
}

std::wstring Variant2DateStr(const std::wstring& value) {
    try {
        std::wstring number;
        bool separated = false;
        // Digits are kept, the first other character becomes the decimal point and later ones are
        // dropped. Both "39800.5" and "39800,5" become "39800.5", which converts to noon on
        // 12/18/2008.
        for (wchar_t c : value) {
            if (c >= L'0' && c <= L'9')
                number += c;
            else if (!separated) {
                number += L'.'; // the decimal separator here
                separated = true;
            }
        }
        // The text goes through a number and then a date, because a direct conversion would read
        // it as a written date and not as a day count. If any conversion fails, the cleaned number
        // text is returned.
        CComVariant text(number.c_str()), real, date, out;
        if (FAILED(VariantChangeType(&real, &text, 0, VT_R8)) || FAILED(VariantChangeType(&date, &real, 0, VT_DATE)) ||
            FAILED(VariantChangeType(&out, &date, 0, VT_BSTR)) || !out.bstrVal)
            return number;
        return out.bstrVal;
    } catch (...) {
        DT_LOG(3, "Error in "
                      << "Variant2DateStr"
                      << ": "
                      << "Unknown fatal error.");
        return value;
    }
}

std::string EmptyReportPage(const std::wstring& period) {
    const std::wstring head =
        L"<HTML>\t\t<HEAD>\t\t<TITLE>Norvane for Exchange Report</TITLE>\t\t<STYLE type=\"text/css\">\t\t"
        L"BODY {margin-right: 0px; margin-left: 0px; margin-top: 0px}\t\t</STYLE>\t\t</HEAD>\t\t";
    const std::wstring body =
        L"<BODY margin=\"0\">\t\t<TABLE width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">\t\t"
        L"<TR>\t\t<TD BACKGROUND=\"pic2.jpg\">\t\t<DIV align=\"right\"><IMG SRC=\"pic1.jpg\" width=\"417\" "
        L"height=\"100\"></DIV></TD>\t\t</TR>\t\t<TR>\t\t<TD><P>&nbsp;</P>\t\t<TABLE width=\"90%\" border=\"0\" "
        L"align=\"center\" cellpadding=\"5\" cellspacing=\"1\" bordercolor=\"#FFFFFF\">\t\t<TR>\t\t"
        L"<TD height=\"3\" colspan=\"3\" align=\"center\"><SPAN class=\"style1\">";
    const std::wstring tail = L"<br>No records in database</SPAN></TD>\t\t</TR>\t\t</TABLE></TD>\t\t</TR>\t\t"
                              L"</TABLE>\t\t</BODY>\t\t</HTML>";
    // The page fills a block of 1024 code units; a long date text is cut to fit.
    constexpr size_t kUnits = 1024;
    std::wstring page = L"\uFEFF" + head + body;
    // The subtraction is unsigned, so the fixed parts together must stay within 1024 units.
    // Lengthening the markup reduces the space left for the period, and going over the limit would
    // wrap around.
    size_t room = kUnits - page.size() - tail.size();
    page += period.substr(0, std::min(room, std::min<size_t>(period.size(), 95))) + tail;
    std::string bytes = platform::ToUtf16LE(page);
    // The unused end of the block is filled with zero bytes, so the result has the same size
    // whatever the length of the period.
    bytes.resize(kUnits * 2, '\0');
    return bytes;
}

ParsReportsImpl::ParsReportsImpl() = default;

// Closes the database if a run ended before its own close; after a normal run the handle is
// already null and nothing happens.
ParsReportsImpl::~ParsReportsImpl() { CloseDataBase(); }

void ParsReportsImpl::GenerateReports(const std::wstring& definitionPath) {
    CFunctionTracer tracer("ParsReportsImpl::GenerateReports", __FILE__, __LINE__);
    Step("ParsReportsImpl::GenerateReports", [&] {
        DT_LOG(3, "Start generating reports...");
        LoadConfigFile(definitionPath);
        DT_LOG(3, "Load config file complete...");
        // This step throws on failure, which skips everything after it, mailing included. The
        // other steps called here handle their own errors.
        OpenDataBase(DatabasePath);
        DT_LOG(3, "Open data base complete...");
        LoadSettingsReportsFromFile();
        DT_LOG(3, "Load settings reports from file complete...");
        ParsReports();
        DT_LOG(3, "Pars reports complete...");
        CloseDataBase();
        DT_LOG(3, "Close data base complete...");
        Sleep(MailPauseMs);
        SendMailReports();
        DT_LOG(3, "Send mail reports complete...");
    });
}

void ParsReportsImpl::LoadConfigFile(const std::wstring& definitionPath) {
    CFunctionTracer tracer("ParsReportsImpl::LoadConfigFile", __FILE__, __LINE__);
    Step("ParsReportsImpl::LoadConfigFile", [&] {
        HKEY key = nullptr;
        // A missing key is not an error at this point: ReadString returns empty text for a null
        // key, and the empty database path then makes OpenDataBase fail.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kReports, 0, KEY_READ, &key) != ERROR_SUCCESS)
            key = nullptr;
        DatabasePath = ReadString(key, L"DBPath", 260);
        DT_LOG(3, "DB Path = " << DatabasePath);
        OutputFolder = ReadString(key, L"Output", 260);
        DT_LOG(3, "Output Path = " << OutputFolder);
        if (key)
            RegCloseKey(key);
        OutputFolder = WithSeparator(OutputFolder);
        ReportRecord record;
        record.DefinitionPath = definitionPath;
        // The record is appended with only its definition path set; LoadSettingsReportsFromFile
        // fills in the rest.
        Reports.push_back(record);
    });
}

void ParsReportsImpl::ReadValueFromXml(ReportDocument& document, const std::wstring& path,
                                       std::vector<std::wstring>& scratch, std::wstring& value) {
    CFunctionTracer tracer("ParsReportsImpl::ReadValueFromXml", __FILE__, __LINE__);
    Step(
        "ParsReportsImpl::ReadValueFromXml",
        [&] {
            // ReadValues appends to the vector, so a value left over from the previous call would
            // be counted as a second match.
            scratch.clear();
            HRXEx hr = document.ReadValues(path, scratch);
            // A setting must occur exactly once in the definition; with two matches there is no
            // rule for choosing one. The error is passed on so that the record is marked
            // incomplete.
            if (scratch.size() > 1)
                throw HRXEx(E_FAIL);
            value = scratch.front();
        },
        true);
}

void ParsReportsImpl::LoadSettingsReportsFromFile() {
    CFunctionTracer tracer("ParsReportsImpl::LoadSettingsReportsFromFile", __FILE__, __LINE__);
    ReportDocument definition;
    std::vector<std::wstring> scratch;
    for (ReportRecord& record : Reports) {
        record.Complete = Step("ParsReportsImpl::LoadSettingsReportsFromFile", [&] {
            HRXEx hr = definition.Load(record.DefinitionPath);
            // RegName has to be read first, since both the LastDays lookup and the style sheet
            // path use the registry key named by it.
            ReadValueFromXml(definition, L"Report->RegName", scratch, record.RegName);
            // Errors in this call are logged inside it and do not reach this Step, so they leave
            // Complete unaffected.
            LoadDataAfter(record.RegName, record.BeginDate);
            ReadValueFromXml(definition, L"Report->Query->Name", scratch, record.Name);
            ReadValueFromXml(definition, L"Report->Query->SQL", scratch, record.Sql);
            // A missing XSLPath gives an empty text and not an error. Transform then fails on it,
            // and ParsReports saves the plain XML as the page.
            record.XslPath = ReadValue(kReports + record.RegName + L"\\", L"XSLPath", 260);
        });
    }
}

void ParsReportsImpl::LoadDataAfter(const std::wstring& regName, std::wstring& beginDate) {
    CFunctionTracer tracer("ParsReportsImpl::LoadDataAfter", __FILE__, __LINE__);
    Step("ParsReportsImpl::LoadDataAfter", [&] {
        HKEY key = OpenOrThrow(kReports + regName);
        // A missing or non-numeric LastDays counts as 0, so the period starts today.
        long days = LeadingInteger(ReadString(key, L"LastDays", 10240));
        RegCloseKey(key);
        DATE begin = Now() - days;
        // The start is kept as a whole day number for the query. With LastDays 7 and a current
        // time of 39800.5, begin is 39793.5 and the text is "39793".
        beginDate = std::to_wstring(static_cast<long long>(std::trunc(begin)));
        std::wstring line = L" " + DateOnly(begin) + L" - " + DateOnly(Now());
        HRXEx hr = Document.WriteValues(L"Report->Header->Dates", {line});
    });
}

void ParsReportsImpl::InjectDateIntoQuery() {
    CFunctionTracer tracer("ParsReportsImpl::InjectDateIntoQuery", __FILE__, __LINE__);
    Step("ParsReportsImpl::InjectDateIntoQuery", [&] {
        const std::wstring token = L"[DEFINED_DATE_OF_BEGIN]";
        // Goes over all records each time it is called, although ParsReports calls it once per
        // report. Repeating it is harmless because a replaced token is no longer found.
        for (ReportRecord& record : Reports) {
            std::wstring quoted = L"\"" + record.BeginDate + L"\"";
            for (size_t at = record.Sql.find(token); at != std::wstring::npos;
                 at = record.Sql.find(token, at + quoted.size()))
                record.Sql.replace(at, token.size(), quoted);
        }
    });
}

void ParsReportsImpl::OpenDataBase(const std::wstring& path) {
    CFunctionTracer tracer("ParsReportsImpl::OpenDataBase", __FILE__, __LINE__);
    Step(
        "ParsReportsImpl::OpenDataBase",
        [&] {
            // Read-only: a report's query never changes the database, and a missing
            // file is not created.
            sqlite3* db = nullptr;
            // An empty path is turned into an error here because SQLite would otherwise open a
            // private temporary database for it.
            int rc = path.empty() ? SQLITE_CANTOPEN
                                  : sqlite3_open_v2(Linux(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
            if (rc != SQLITE_OK) {
                // SQLite can hand back a handle even when opening fails; it holds the error
                // message and still has to be closed.
                if (db) {
                    DT_LOG(3, "SQLite: " << sqlite3_errmsg(db));
                    sqlite3_close(db);
                }
                throw HRXEx(E_INVALIDARG);
            }
            // While another process holds a lock, a query retries for up to ten seconds before it
            // fails as busy.
            sqlite3_busy_timeout(db, 10000);
            // The member is set only after success, so CloseDataBase sees either null or an open
            // handle.
            Database = db;
        },
        true);
}

void ParsReportsImpl::CloseDataBase() {
    CFunctionTracer tracer("ParsReportsImpl::CloseDataBase", __FILE__, __LINE__);
    Step("ParsReportsImpl::CloseDataBase", [&] {
        if (Database)
            sqlite3_close(Database);
        Database = nullptr;
    });
}

// Called by sqlite3_exec for each result row, with the object passed as context. Exceptions are
// caught here because they must not travel through SQLite's C code; returning a nonzero value
// makes the query fail instead.
int ParsReportsImpl::Callback(void* context, int columns, char** values, char** names) {
    auto* self = static_cast<ParsReportsImpl*>(context);
    try {
        ++self->RowCount;
        std::wstring list;
        std::vector<std::wstring> texts;
        for (int i = 0; i < columns; ++i) {
            std::wstring name = platform::FromUtf8(names[i] ? names[i] : "");
            std::wstring value = platform::FromUtf8(values[i] ? values[i] : "");
            // Column names are joined with '*' to form one group path, for example
            // "Report->Record->ID*DATE_VAR". A column name containing '*', '-' or '>' would be
            // split, shifting the values against their names, so queries need plain aliases.
            list += name + (i + 1 < columns ? L"*" : L"");
            // SQL NULL has already become empty text. Only a column named exactly DATE_VAR is
            // treated as a day number.
            texts.push_back(name == L"DATE_VAR" ? Variant2DateStr(value) : value);
        }
        // WriteValues creates a new Record element on each call, so rows stay separate in the
        // document.
        HRXEx hr = self->Document.WriteValues(L"Report->Record->" + list, texts);
        return 0;
    } catch (const HRXEx& e) {
        DT_LOG(3, "Error in "
                      << "Callback"
                      << ": " << ErrorText(e));
    } catch (...) {
        DT_LOG(3, "Error in "
                      << "Callback"
                      << ": "
                      << "Unknown fatal error.");
    }
    return -1;
}

bool ParsReportsImpl::RunPageBundler(const std::wstring& page) {
    std::wstring install = ReadValue(kSuite, L"InstallPath", 260);
    std::string program = Linux(WithSeparator(install)) + "PageBundler";
    std::string pagePath = Linux(page);
    // The named event is held open until the child has ended. Failing to create it does not stop
    // the run.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PageBundlerInProcessEvent");
    DT_LOG(3, "Start PageBundler...");
    // By its full path with an argument vector: no shell reads the page path.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(pagePath.c_str()), nullptr};
    pid_t child = 0;
    bool ok = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) == 0;
    DT_LOG(3, "Wait for PageBundler...");
    int status = 0;
    if (ok) {
        bool ended = false;
        // Polls every 20 ms instead of blocking, so that a hanging child can be given up. Because
        // of the `<=`, even a limit of 0 checks once; the default of 300000 allows 15001 checks.
        for (unsigned waited = 0; waited <= BundlerLimitMs; waited += 20) {
            pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child) {
                ended = true;
                break;
            }
            Sleep(20);
        }
        if (!ended) {
            kill(child, SIGKILL);
            // The killed child must still be waited for, or it would remain as a zombie process.
            waitpid(child, &status, 0);
        }
        // Only a normal exit with code 0 counts; a child ended by a signal or by the time limit is
        // a failure.
        ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    DT_LOG(3, "PageBundler working complete...");
    if (event)
        CloseHandle(event);
    return ok;
}

void ParsReportsImpl::ParsReports() {
    CFunctionTracer tracer("ParsReportsImpl::ParsReports", __FILE__, __LINE__);
    Step("ParsReportsImpl::ParsReports", [&] {
        for (ReportRecord& record : Reports) {
            if (!record.Complete || record.Name.empty() || record.Sql.empty()) {
                DT_LOG(3, "Report settings incomplete, not rendered: " << record.DefinitionPath);
                continue;
            }
            // Written before the date is injected, so the header shows the SQL with its
            // placeholder as it stands in the definition.
            HRXEx hr = Document.WriteValues(L"Report->Header->Name*Path*SQL",
                                            {record.Name, record.DefinitionPath, record.Sql});
            InjectDateIntoQuery();
            // Reset for each query, since Callback only adds to it and zero selects the built-in
            // empty page below.
            RowCount = 0;
            char* error = nullptr;
            int rc = sqlite3_exec(Database, platform::ToUtf8(record.Sql).c_str(), &ParsReportsImpl::Callback, this,
                                  &error);
            if (rc != SQLITE_OK) {
                // A failed query is not an empty report.
                DT_LOG(3, "Error in "
                              << "ParsReportsImpl::ParsReports"
                              << ": " << (error ? error : sqlite3_errstr(rc)));
                sqlite3_free(error);
                continue;
            }
            std::wstring page = OutputFolder + record.Name + L".html";
            record.OutputPath = page;
            // Without a usable style sheet the raw XML becomes the page. That path also starts
            // Document over, since Save is called with startOver set.
            if (FAILED(Document.Transform(record.XslPath, page)))
                hr = Document.Save(page, true);
            if (RowCount == 0) {
                // Turns the stored day number back into a date, so "39793" becomes 39793.0 and the
                // period matches the one in the header.
                DATE begin = static_cast<DATE>(LeadingInteger(record.BeginDate));
                std::string bytes = EmptyReportPage(DateOnly(begin) + L" - " + DateOnly(Now()));
                // Opening with "r+b" replaces a page that already exists and does not create one.
                // The old page may be longer, so the file is cut to the new length after writing.
                std::FILE* file = std::fopen(Linux(page).c_str(), "r+b");
                if (file) {
                    std::fwrite(bytes.data(), 1, bytes.size(), file);
                    std::fflush(file);
                    (void)ftruncate(fileno(file), static_cast<off_t>(bytes.size()));
                    std::fclose(file);
                }
            }
            if (!RunPageBundler(page)) {
                DT_LOG(3, "Error in "
                              << "ParsReportsImpl::ParsReports"
                              << ": PageBundler failed for " << page);
                continue;
            }
            std::wstring mht = OutputFolder + record.Name + L".mht";
            std::error_code ec;
            // PageBundler is expected to leave a file with the same base name and the .mht
            // extension in the output folder. Without it Rendered stays false and the report is
            // not mailed.
            if (!std::filesystem::is_regular_file(Linux(mht), ec))
                continue;
            record.OutputPath = mht;
            record.Rendered = true;
        }
    });
}

void ParsReportsImpl::SendMailReports() {
    CFunctionTracer tracer("ParsReportsImpl::SendMailReports", __FILE__, __LINE__);
    Step("ParsReportsImpl::SendMailReports", [&] {
        if (Reports.empty())
            return;
        // Settings for all mails are collected before the first is sent, so a registry key that
        // cannot be opened ends the step with nothing mailed.
        std::vector<std::pair<MailRecord, std::wstring>> mails;
        for (const ReportRecord& record : Reports) {
            if (!record.Rendered) {
                DT_LOG(3, "Report not rendered, not mailed: " << record.DefinitionPath);
                continue;
            }
            DT_LOG(3, "Attach: " << record.OutputPath);
            std::wstring key = kReports + record.RegName;
            MailRecord mail;
            HKEY handle = OpenOrThrow(key);
            mail.Body = ReadString(handle, L"Body", 16384);
            RegCloseKey(handle);
            DT_LOG(3, "Body: " << mail.Body);
            handle = OpenOrThrow(key);
            mail.Recipients = ReadString(handle, L"Recipients", 16384);
            RegCloseKey(handle);
            DT_LOG(3, "Recipient: " << mail.Recipients);
            handle = OpenOrThrow(key);
            mail.Subject = ReadString(handle, L"Header", 16384);
            RegCloseKey(handle);
            DT_LOG(3, "Subject: " << mail.Subject);
            mails.emplace_back(mail, record.OutputPath);
        }
        if (mails.empty())
            return;
        // The sender is only logged: a missing quarantine key does not stop the mail.
        HKEY quarantine = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQuarantine, 0, KEY_READ, &quarantine) == ERROR_SUCCESS) {
            DT_LOG(3, "Sender: " << ReadString(quarantine, L"Mailbox", 16384));
            RegCloseKey(quarantine);
        } else {
            DT_LOG(3, "Sender: ");
        }
        CComPtr<IKRXExchAdminLink> link;
        HRXEx hr = CoCreateInstance(CLSID_KRXExchAdminLink, nullptr, CLSCTX_INPROC_SERVER, IID_IKRXExchAdminLink,
                                    reinterpret_cast<void**>(&link.p));
        hr = link->Connect(CComBSTR(L"localhost"));
        for (const auto& [mail, attachment] : mails)
            hr = link->SendSimpleAttachMessage(CComBSTR(mail.Recipients.c_str()), CComBSTR(mail.Subject.c_str()),
                                               CComBSTR(mail.Body.c_str()), CComBSTR(attachment.c_str()));
        // Attachments are removed only after the sending loop, because the messages refer to them
        // by path. The .html pages are left in place.
        for (const auto& entry : mails)
            ::unlink(Linux(entry.second).c_str());
    });
}
