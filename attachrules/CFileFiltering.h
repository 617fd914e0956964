// CFileFiltering: which attachment rules of a profile an attachment falls under.
// A rule tests the whole file name against a wildcard pattern, the extension
// against a fixed extension and the size against a maximum; the tests that its
// Type selects are combined with AND. Built into AttachRules and into the store
// scanner.
#pragma once

#include "platform/base/WinTypes.h"

#include <string>
#include <vector>

// A 64-bit size held as its high half followed by its low half.
struct FilterSize {
    ULONG HighPart = 0;
    ULONG LowPart = 0;

    static FilterSize FromU64(unsigned long long v) {
        return FilterSize{static_cast<ULONG>(v >> 32), static_cast<ULONG>(v & 0xFFFFFFFFu)};
    }
};

enum FilterRuleType : ULONG {
    FRULE_TYPE_NAME_PATTERN = 1,
    FRULE_TYPE_EXTENSION = 2,
    FRULE_TYPE_SIZE = 4,
};

struct FilterRule {
    std::wstring FileNamePattern;
    std::wstring FileExt;
    FilterSize FileSizeMax;
    ULONG Type = 0;
    std::wstring Description;
};

struct FilterAttachment {
    std::wstring Path;
    FilterSize Size;
};

class CFileFiltering {
public:
    CFileFiltering() = default;
    virtual ~CFileFiltering() = default;

    // Appends a copy; returns its index.
    size_t AddRule(const FilterRule& rule);
    // Throws std::out_of_range for an index outside the list.
    const FilterRule& GetRule(size_t index) const;
    size_t GetRuleCount() const { return m_rules.size(); }

    // Splits off the part after the last "\" into name and extension (after the
    // last "."). False, outputs untouched, for an empty path or one ending in "\".
    static bool SplitFileName(const std::wstring& path, std::wstring& name, std::wstring& extension);
    // True when at least one rule hits; the hit indexes then replace hits, which
    // is left as it was otherwise.
    bool Match(const FilterAttachment& attachment, std::vector<size_t>& hits) const;

private:
    std::vector<FilterRule> m_rules;
};
