// Holds the one instance of T, created on the first call of instance() and never
// destroyed. Thread safe: instance() may be called from any thread at once, and at
// most one T is ever constructed.
#pragma once

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>

template <typename T>
class Singleton {
public:
    Singleton() {}
    ~Singleton() {}

    /// The one T; constructs it on the first call. An exception from T's
    /// constructor passes to the caller and leaves no instance behind.
    static T* instance();

private:
    /// Set once, never reset. The T is never deleted on purpose: threads that the
    /// process does not join may use it until the very end.
    static std::atomic<T*> m_instance;
    /// Guards only the construction of the T; held while T's constructor runs and
    /// never while another lock of ours is taken.
    static boost::mutex m_mutex;
};

template <typename T>
T* Singleton<T>::instance() {
    // Acquire pairs with the release store below: whoever sees the pointer also
    // sees the finished T, so the common path needs no lock.
    T* existing = m_instance.load(std::memory_order_acquire);
    if (existing != nullptr) {
        return existing;
    }
    boost::lock_guard<boost::mutex> guard(m_mutex);
    existing = m_instance.load(std::memory_order_relaxed);
    if (existing == nullptr) {
        existing = new T();
        m_instance.store(existing, std::memory_order_release);
    }
    return existing;
}

template <typename T>
std::atomic<T*> Singleton<T>::m_instance{nullptr};

template <typename T>
boost::mutex Singleton<T>::m_mutex;
