// Runs one clean-up call when a scope is left, whatever the way out:
//
//     stdex::scope_guard freeSid = stdex::make_guard(boost::bind(&free, sid));
#pragma once

#include <memory>
#include <utility>

namespace stdex {
namespace detail {

class scope_guard_base {
public:
    scope_guard_base() : armed(true) {}
    virtual ~scope_guard_base() {}

protected:
    bool armed;
};

template <class Call> class scope_guard_impl : public scope_guard_base {
public:
    explicit scope_guard_impl(Call call) : call_(std::move(call)) {}
    ~scope_guard_impl() override {
        if (!armed)
            return;
        // A clean-up that throws must not end the program while a scope unwinds.
        try {
            call_();
        } catch (...) {
        }
    }

private:
    Call call_;
};

} // namespace detail

class scope_guard {
public:
    explicit scope_guard(detail::scope_guard_base* guard) : guard_(guard) {}
    scope_guard(scope_guard&&) noexcept = default;
    scope_guard& operator=(scope_guard&&) noexcept = default;
    ~scope_guard() = default; // deleting the guard makes its call

private:
    std::unique_ptr<detail::scope_guard_base> guard_;
};

template <class Call> scope_guard make_guard(Call call) {
    return scope_guard(new detail::scope_guard_impl<Call>(std::move(call)));
}

} // namespace stdex
