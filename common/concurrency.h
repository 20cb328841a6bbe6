#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <pthread.h>

namespace corvid::utils::concurrency {

namespace detail {

// A counter that wakes every waiter when it reaches 0. count_down() past 0
// does nothing; there is no reset. Thread-safe.
class CountDown {
public:
    explicit CountDown(std::uint64_t count) : m_count(count) {}

    CountDown(const CountDown&) = delete;
    CountDown& operator=(const CountDown&) = delete;

    void count_down() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count != 0) {
            --m_count;
            if (m_count == 0) {
                m_condition.notify_all();
            }
        }
    }

    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_count == 0; });
    }

protected:
    ~CountDown() = default;

private:
    std::uint64_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

}  // namespace detail

// A one-shot signal: wait() blocks until count_down() has been called once.
// Later count_down() calls do nothing. Thread-safe.
class Flag : public detail::CountDown {
public:
    Flag() : CountDown(1) {}
    ~Flag();
};

// A count-down latch: wait() blocks until count_down() has been called
// `count` times. A latch made with 0 never blocks. Thread-safe.
class Latch : public detail::CountDown {
public:
    explicit Latch(std::uint64_t count) : CountDown(count) {}
    ~Latch() = default;
};

// The process-wide locks a fork takes, in the order it takes them (and
// releases them in the other). A child has only the forking thread, and
// would find a lock another thread held at the fork held for good.
//
// Logging comes first, so that a fork holds no other lock while it waits
// for the threads inside the logging library. The rule that makes the order
// safe: a thread holding one of these locks never waits for one that comes
// earlier, nor for anything that may wait for one (so nothing logs while
// holding a lock after `logging`), and nothing held ever needs the Python
// interpreter lock (a Python fork holds it).
enum class ForkOrder : unsigned {
    logging,
    log_stream_writes,
    log_defaults,
    trace_set_up,
    trace_configuration,
    trace_output,
    state_reports,
    state_registry,
    time_functions,
    connection_making,
    buffer_pool,
    // No lock: the count of forks that tells a child from its parent
    // (process_identity.h). Last, so that in a child it is counted before
    // any other handler runs.
    process_identity,
    count
};

// Sets what a fork does for the lock of `order`: `prepare` before it, in
// ascending order; `parent` and `child` after it, on either side, in
// descending order. One registration with the system serves all, so the
// order does not depend on the order in which libraries load. Call it as
// the library loads (initialising a namespace-scope constant), before any
// thread can hold the lock. Returns what pthread_atfork returns (0).
int take_at_fork(ForkOrder order, void (*prepare)(), void (*parent)(), void (*child)());

// Makes a fork take the process-wide mutex `M` at `order` and release it on
// both sides.
template <std::mutex& M>
int take_across_fork(ForkOrder order) {
    return take_at_fork(order, [] { M.lock(); }, [] { M.unlock(); }, [] { M.unlock(); });
}

// The process-wide object in `slot`, made by `make()` on first use and never
// destroyed. Unlike a function-local static it takes no guard, which a child
// forked while another thread made the object would find held for good:
// threads that meet an empty slot at once each make one, the first stored
// wins and the others are deleted. Only for objects whose making has no
// effect beyond their own memory.
template <typename T, typename Make>
T& made_without_guard(std::atomic<T*>& slot, Make make) {
    T* made = slot.load(std::memory_order_acquire);
    if (made != nullptr) {
        return *made;
    }
    T* const mine = make();
    if (slot.compare_exchange_strong(made, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return *mine;
    }
    delete mine;
    return *made;
}

// The process-wide object in `slot`, made by `make()` on first use under
// `making` and never destroyed. For objects whose making has effects (reads
// the environment, starts a thread) and so must happen once: with `making` a
// lock a fork takes, a forked child finds the object made or not begun,
// never a guard held by a thread it does not have.
template <typename T, typename Make>
T& made_under(std::atomic<T*>& slot, std::mutex& making, Make make) {
    T* made = slot.load(std::memory_order_acquire);
    if (made != nullptr) {
        return *made;
    }
    std::lock_guard<std::mutex> lock(making);
    made = slot.load(std::memory_order_acquire);
    if (made == nullptr) {
        made = make();
        slot.store(made, std::memory_order_release);
    }
    return *made;
}

}  // namespace corvid::utils::concurrency
