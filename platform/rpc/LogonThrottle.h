// Slows password guessing over the network down: failed logons are counted per peer
// address and per account, and after each failure the next attempt from that address
// or for that account waits (is refused unchecked) for a delay that doubles with
// every further failure.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace platform::rpc::detail {

class LogonThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;

    // False while the peer or the account waits out a delay.
    bool Allowed(const std::string& peer, const std::wstring& account, Clock::time_point now);
    // An empty account counts for the peer alone (a refused name, root).
    void Failed(const std::string& peer, const std::wstring& account, Clock::time_point now, Ms base, Ms max);
    void Succeeded(const std::wstring& account);
    // When the next attempt of the peer, or for the account, is checked again.
    Clock::time_point PeerUntil(const std::string& peer);
    Clock::time_point AccountUntil(const std::wstring& account);
    void Clear();

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point until;
        Clock::time_point forget; // a quiet run up to here ends the count
    };
    template <class Map>
    static void Count(Map& map, const typename Map::key_type& key, Clock::time_point now, Ms base, Ms max);
    template <class Map>
    static bool Waiting(Map& map, const typename Map::key_type& key, Clock::time_point now);
    template <class Map> static void Prune(Map& map, Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Record> peers_;
    std::map<std::wstring, Record> accounts_;
};

} // namespace platform::rpc::detail
