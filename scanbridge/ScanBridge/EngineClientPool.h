// Engine clients kept between the calls of one engine proxy. A client keeps its binding,
// and with it the connection to the engine, the interface bound on it and the channel's
// semaphore, so a scan costs its own calls and no connect, bind or object creation.
//
// A caller may rely on:
// - a lease hands one client to one caller at a time; a second caller gets another one;
// - a client goes back to the pool only when its last operation ended without an RPC
//   failure (status 0) and the caller said it is reusable (Keep); any other client is
//   destroyed with the lease, so the call after a failure starts on a fresh binding,
//   exactly as a client of its own would;
// - a kept connection that the engine closed meanwhile (a restart) is noticed by the
//   runtime before its next call, which then connects again;
// - at most kMaxIdle clients wait; more are destroyed when given back.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <class Client> class EngineClientPool {
public:
    static constexpr size_t kMaxIdle = 16;

    class Lease {
    public:
        Lease(EngineClientPool* pool, std::unique_ptr<Client> client)
            : m_pool(pool), m_client(std::move(client)) {}
        Lease(Lease&& other) noexcept
            : m_pool(other.m_pool), m_client(std::move(other.m_client)), m_keep(other.m_keep) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (m_client && m_keep && m_client->status == 0)
                m_pool->Give(std::move(m_client));
        }
        Client& operator*() const { return *m_client; }
        Client* operator->() const { return m_client.get(); }
        // The caller's operations ended as they should: the client may serve another call.
        void Keep() { m_keep = true; }

    private:
        EngineClientPool* m_pool;
        std::unique_ptr<Client> m_client;
        bool m_keep = false;
    };

    EngineClientPool() = default;
    EngineClientPool(const EngineClientPool&) = delete;
    EngineClientPool& operator=(const EngineClientPool&) = delete;

    // A kept client, or a new one (the constructor binds; a failed bind shows in status).
    Lease Take() {
        std::unique_ptr<Client> client;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_idle.empty()) {
                client = std::move(m_idle.back());
                m_idle.pop_back();
            }
        }
        if (!client)
            client = std::make_unique<Client>();
        return Lease(this, std::move(client));
    }

    size_t Idle() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_idle.size();
    }

private:
    void Give(std::unique_ptr<Client> client) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_idle.size() < kMaxIdle) {
                m_idle.push_back(std::move(client));
                return;
            }
        }
        client.reset(); // outside the lock: it frees its binding
    }

    std::mutex m_lock;
    std::vector<std::unique_ptr<Client>> m_idle;
};
