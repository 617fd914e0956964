// One record of the attachment-filtering page's rule list, which is also the record of
// the rule file.
#pragma once

#include <cstdint>
#include <string>

enum class RuleType : int32_t {
    Mask = 1,
    Extension = 2,
    Size = 4,
    RecipWithAttach = 8,
    RecipWithoutAttach = 10,
};

struct Rule {
    std::wstring Name; // the rule key's name (a braced GUID); empty for a recipient rule
    int32_t Type = 0;  // a RuleType code
    std::wstring Description;
    std::wstring strValue; // pattern of a Mask rule, extension of an Extension rule
    int32_t intValue = 0;  // size limit, or recipient limit
    bool isDelete = false;

    bool operator==(const Rule&) const = default;
};
