// The one instance of a class per process: built on first use, destroyed at process
// end in reverse order of construction.
#pragma once

namespace stdex {

template <class T> class singleton : public T {
public:
    virtual ~singleton() {}

    static singleton& Instance() {
        // The language makes the first construction safe even if two threads race;
        // callers still reach each singleton first from one start-up thread.
        static singleton instance;
        return instance;
    }

private:
    singleton() {}
    singleton(const singleton&) = delete;
    singleton& operator=(const singleton&) = delete;
};

} // namespace stdex
