/*
 * Keeps failure records for peers and accounts in two separate maps and derives from each the time
 * until which attempts are refused. A caller asks Allowed before checking a logon and reports the
 * result through Failed or Succeeded. Each public method takes mutex_, and the private templates
 * rely on it being held.
 */
#include "platform/rpc/LogonThrottle.h"

namespace platform::rpc::detail {

namespace {
// Beyond this many records the ones that no longer delay anything are dropped.
constexpr size_t kPruneAbove = 16384;
} // namespace

template <class Map>
void LogonThrottle::Count(Map& map, const typename Map::key_type& key, Clock::time_point now, Ms base,
                          Ms max) {
    if (map.size() > kPruneAbove)
        Prune(map, now);
    Record& r = map[key];
    // A new record has no failures and skips this; an old one starts over once its quiet time has
    // passed.
    if (r.failures && now >= r.forget)
        r.failures = 0;
    ++r.failures;
    Ms delay = base;
    // With base 1000 and max 8000 the failures give 1000, 2000, 4000, 8000 and then 8000 again.
    // Stopping at max also keeps a high count from overflowing the delay.
    for (unsigned i = 1; i < r.failures && delay < max; ++i)
        delay *= 2;
    if (delay > max)
        delay = max;
    r.until = now + delay;
    // The count outlives the delay by max, so a failure soon after the wait still doubles.
    r.forget = r.until + max;
}

template <class Map>
bool LogonThrottle::Waiting(Map& map, const typename Map::key_type& key, Clock::time_point now) {
    auto found = map.find(key);
    return found != map.end() && found->second.failures && now < found->second.until;
}

template <class Map> void LogonThrottle::Prune(Map& map, Clock::time_point now) {
    for (auto it = map.begin(); it != map.end();)
        it = now >= it->second.until ? map.erase(it) : std::next(it);
}

bool LogonThrottle::Allowed(const std::string& peer, const std::wstring& account, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !Waiting(peers_, peer, now) && (account.empty() || !Waiting(accounts_, account, now));
}

void LogonThrottle::Failed(const std::string& peer, const std::wstring& account, Clock::time_point now,
                           Ms base, Ms max) {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(peers_, peer, now, base, max);
    if (!account.empty())
        Count(accounts_, account, now, base, max);
}

void LogonThrottle::Succeeded(const std::wstring& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the account is forgiven; the failures of the peer's address stay counted.
    accounts_.erase(account);
}

LogonThrottle::Clock::time_point LogonThrottle::PeerUntil(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = peers_.find(peer);
    return found == peers_.end() ? Clock::time_point() : found->second.until;
}

LogonThrottle::Clock::time_point LogonThrottle::AccountUntil(const std::wstring& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = accounts_.find(account);
    return found == accounts_.end() ? Clock::time_point() : found->second.until;
}

void LogonThrottle::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.clear();
    accounts_.clear();
}

} // namespace platform::rpc::detail
