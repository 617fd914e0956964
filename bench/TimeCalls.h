// Times a call repeated n times, for the benchmarks of single COM calls.
#pragma once

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

#include <chrono>
#include <functional>

namespace bench {

// Milliseconds per call over n calls; false when a call failed.
inline bool Measure(int n, const std::function<HRESULT()>& call, double* ms) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (FAILED(call()))
            return false;
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
    return true;
}

} // namespace bench
