// Spam categories: a profile's score ranges under Spam\Categories, each with the
// spam action for a message whose score falls in it.
//
// Every GetSpamAction builds the profile's category list and its default on its own:
// the first category (in subkey name order) whose range holds the score decides,
// else the category named "Default" (any letter case), else the action "none" (4).
// A profile without its own "Default" never inherits another profile's action.
#pragma once

#include "Common/Settings/SettingsHelpers.h"
#include "Common/Singleton.h"

#include <mutex>
#include <string>
#include <vector>

namespace SpamCat {

enum SpamAction : LONG {
    saSubject = 1,
    saJunk = 2,
    saNone = 4,
    saReject = 8,
    saDelete = 16,
    saRedirect = 32
};

struct Category {
    virtual ~Category() = default;
    LONG Action = 0;
    LONG ScoreMin = 0;
    LONG ScoreMax = 0;
};

template <class Action> class CSpamCategorizerImpl {
public:
    virtual ~CSpamCategorizerImpl() = default;

    void Clear() {
        m_categories.clear();
        m_default = Category();
        m_default.Action = saNone;
    }
    void Add(const Category& category, bool isDefault) {
        m_categories.push_back(category);
        if (isDefault)
            m_default = category;
    }
    // First category whose inclusive range holds the score, else the default's action.
    Action GetAction(LONG score) const {
        for (const Category& c : m_categories)
            if (c.ScoreMin <= score && score <= c.ScoreMax)
                return static_cast<Action>(c.Action);
        return static_cast<Action>(m_default.Action);
    }

private:
    std::vector<Category> m_categories;
    Category m_default = [] {
        Category c;
        c.Action = saNone;
        return c;
    }();
};

} // namespace SpamCat

class CSpamCategorizerWrpImpl {
public:
    virtual ~CSpamCategorizerWrpImpl() = default;
    // Loads the profile's categories and answers the action for the score. Throws
    // HRXEx when the settings cannot be read. A category lacking one of Action,
    // ScoreMin, ScoreMax as a number is skipped.
    SpamCat::SpamAction GetSpamAction(const std::wstring& profileName, LONG score);

    // Fills a categorizer from a loaded Spam\Categories subtree.
    static void Build(const SettingsHelpers::SubkeyMap& subtree,
                      SpamCat::CSpamCategorizerImpl<SpamCat::SpamAction>& categorizer);
};

typedef stdex::singleton<CSpamCategorizerWrpImpl> SpamCategorizer;
