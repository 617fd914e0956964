// One run of one report: its settings, the query against the statistics database,
// the page and its MHTML file, and the mail through the administration server.
#pragma once

#include "tools/DigestTool/ReportDocument.h"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

struct ReportRecord {
    std::wstring Name;
    std::wstring XslPath;
    std::wstring Sql;
    std::wstring BeginDate;
    std::wstring DefinitionPath;
    std::wstring RegName;
    std::wstring OutputPath;
    // False when the settings could not all be read: such a report is not rendered.
    bool Complete = false;
    // False when the query failed: no report is mailed for it.
    bool Rendered = false;
};

struct MailRecord {
    std::wstring Body;
    std::wstring Recipients;
    std::wstring Subject;
};

class ParsReportsImpl {
public:
    ParsReportsImpl();
    ~ParsReportsImpl();
    ParsReportsImpl(const ParsReportsImpl&) = delete;
    ParsReportsImpl& operator=(const ParsReportsImpl&) = delete;

    void GenerateReports(const std::wstring& definitionPath);

    void LoadConfigFile(const std::wstring& definitionPath);
    void OpenDataBase(const std::wstring& path);
    void LoadSettingsReportsFromFile();
    void ParsReports();
    void CloseDataBase();
    void SendMailReports();

    void ReadValueFromXml(ReportDocument& document, const std::wstring& path, std::vector<std::wstring>& scratch,
                          std::wstring& value);
    void LoadDataAfter(const std::wstring& regName, std::wstring& beginDate);
    void InjectDateIntoQuery();

    static int Callback(void* self, int columns, char** values, char** names);

    // How long to wait for the page bundler; 300 s unless a test sets it.
    unsigned BundlerLimitMs = 300000;
    // The pause between closing the database and mailing.
    unsigned MailPauseMs = 5000;

    ReportDocument Document;
    std::vector<ReportRecord> Reports;
    std::wstring OutputFolder;
    std::wstring DatabasePath;
    uint64_t RowCount = 0;

private:
    bool RunPageBundler(const std::wstring& page);

    sqlite3* Database = nullptr;
};

// A day number as a date text ("12/18/2008 12:00:00 PM", the date alone at
// midnight); a text that is not a number comes back as its number text.
std::wstring Variant2DateStr(const std::wstring& value);

// The built-in page for a report without rows: 2048 bytes of UTF-16LE with its mark.
std::string EmptyReportPage(const std::wstring& period);

// The leading decimal integer of a text (blanks skipped, optional sign); 0 without digits.
long LeadingInteger(const std::wstring& text);
