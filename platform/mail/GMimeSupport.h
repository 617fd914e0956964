// What the mail library's GMime users share: GMime initialised once per process,
// and a GObject reference released at the end of a scope. Internal to platform/mail.
#pragma once

#include <gmime/gmime.h>

#include <mutex>

namespace CDO {

inline void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <class T> struct GRef {
    T* p = nullptr;
    explicit GRef(T* q = nullptr) : p(q) {}
    ~GRef() {
        if (p)
            g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
};

} // namespace CDO
