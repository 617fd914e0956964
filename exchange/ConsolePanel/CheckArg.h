// Tracked inputs: each remembers the value last loaded or saved (committed) beside the
// current one, so a page knows whether anything differs. That decides whether its Save
// button is enabled and whether leaving its node asks to save.
//
// CommitAll and AllUnchanged walk a page's list from the last entry to the first;
// AllUnchanged stops at the first changed entry and is true for an empty list.
#pragma once

#include <string>
#include <vector>

typedef std::wstring CString;

namespace checkarg {

class CheckArg {
public:
    virtual ~CheckArg() = default;
    virtual bool IsUnchanged() const = 0;
    virtual void Commit() = 0;
};

template <class T> class Argument : public CheckArg {
public:
    Argument() = default;
    explicit Argument(const T& value) : m_value(value), m_saved(value) {}
    Argument& operator=(const T& value) {
        m_value = value;
        return *this;
    }
    operator const T&() const { return m_value; }
    T& Value() { return m_value; }
    const T& Value() const { return m_value; }
    const T& Saved() const { return m_saved; }
    bool IsUnchanged() const override { return m_value == m_saved; }
    void Commit() override { m_saved = m_value; }

private:
    T m_value{};
    T m_saved{};
};

typedef std::vector<CheckArg*> ArgList;

inline void CommitAll(const ArgList& args) {
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        (*it)->Commit();
}

inline bool AllUnchanged(const ArgList& args) {
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        if (!(*it)->IsUnchanged())
            return false;
    return true;
}

} // namespace checkarg
