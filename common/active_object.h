#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace common {

namespace details {

// Unbounded first-in-first-out queue shared by the workers of one pool.
// Thread-safe. receive() blocks while the queue is empty.
template <typename T>
class MessageQueue {
public:
    // Throws std::bad_alloc, having queued nothing, when memory is out.
    void send(T item) {
        // The item's place is made before the lock is taken.
        std::list<T> place;
        place.push_back(std::move(item));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.splice(m_items.end(), place);
        }
        m_condition.notify_one();
    }

    // Queues every item of `items`, in order, leaving it empty: the places
    // were made with them, so this asks for no memory.
    void send_all(std::list<T>& items) noexcept {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.splice(m_items.end(), items);
        }
        m_condition.notify_all();
    }

    T receive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return !m_items.empty(); });
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    // Removes every queued item without handing it out. The items are
    // destroyed after the lock is released, so their destructors may use the
    // queue again.
    void discard_all() {
        std::list<T> dropped;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            dropped.swap(m_items);
        }
    }

private:
    std::mutex m_mutex;
    std::list<T> m_items;
    std::condition_variable m_condition;
};

// The tasks of a pool's user queued or running. The pool's state lock and
// condition are told when the count falls to zero, so that a waiter on
// them learns that the pool has become idle.
class TaskCount {
public:
    TaskCount(std::mutex& state_mutex, std::condition_variable& state_condition)
            : m_state_mutex(state_mutex), m_state_condition(state_condition) {}
    void add() noexcept { ++m_unfinished; }
    void remove() noexcept {
        if (--m_unfinished == 0) {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            m_state_condition.notify_all();
        }
    }
    bool none() const noexcept { return m_unfinished.load() == 0; }

private:
    std::atomic<std::size_t> m_unfinished{0};
    std::mutex& m_state_mutex;
    std::condition_variable& m_state_condition;
};

// One queued task of a pool. A task of the pool's user is counted
// unfinished from queueing until it has run, or was discarded, and what it
// captured is gone (its function is destroyed first).
class CountedTask {
public:
    CountedTask(std::function<void()> run, TaskCount* unfinished)
            : m_unfinished(unfinished), m_run(std::move(run)) {
        if (m_unfinished != nullptr) {
            m_unfinished->add();
        }
    }
    CountedTask(CountedTask&& other) noexcept
            : m_unfinished(std::exchange(other.m_unfinished, nullptr)), m_run(std::move(other.m_run)) {}
    CountedTask& operator=(CountedTask&&) = delete;
    CountedTask(const CountedTask&) = delete;
    CountedTask& operator=(const CountedTask&) = delete;
    ~CountedTask() {
        m_run = nullptr;
        if (m_unfinished != nullptr) {
            m_unfinished->remove();
        }
    }
    void operator()() { m_run(); }

private:
    TaskCount* m_unfinished;
    std::function<void()> m_run;
};

}  // namespace details

// A named pool of 1 to MAX_NUM_THREADS worker threads running tasks from one
// unbounded queue. Every worker thread carries the pool's name (cut to 15
// characters).
//
// Any thread may call send, send_blocking, flush and join, but not one of the
// pool's own workers for send_blocking, flush, join or destruction.
//
// An exception escaping a task goes to the exception handler (unless the pool
// was made with no_catch); that worker then ends and the others go on. Once
// no worker is left, send_blocking and flush return at once instead of
// waiting, and tasks still queued are discarded without running.
class ActiveObject {
public:
    static constexpr unsigned int MAX_NUM_THREADS = 50;

    enum ExceptionHandlingPolicy : std::int32_t {
        no_catch = 0,
        catch_and_handle = 1,
    };

    using ExceptionHandler = std::function<void(const std::exception&)>;

    ActiveObject();
    explicit ActiveObject(const std::string& name);
    ActiveObject(const std::string& name, ExceptionHandlingPolicy policy);
    ActiveObject(const std::string& name, ExceptionHandler handler);
    ActiveObject(const std::string& name, unsigned int num_threads);
    ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler);
    ~ActiveObject();

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;
    ActiveObject(ActiveObject&&) = delete;
    ActiveObject& operator=(ActiveObject&&) = delete;

    // Queues the task and returns at once.
    void send(std::function<void()> task);

    // Queues the task and returns once it has run (or once it is certain that
    // it never will, because no worker is left). An exception from the task
    // goes to the pool's handling, never to the caller.
    void send_blocking(std::function<void()> task);

    // Returns when every task queued before the call has finished. Should
    // memory be out for the barrier this needs, it returns once no task is
    // queued or running instead (tasks queued meanwhile included), and
    // throws nothing.
    // REQUIRES: join() has not been called (contract).
    void flush();

    // Stops the workers behind the tasks already queued and waits for them.
    // Tasks sent afterwards never run. A second call returns at once. Asks
    // for no memory: the tasks that stop the workers are made with the
    // pool, so that destruction cannot fail.
    void join();

    // Whether the calling thread is one of the pool's workers: the threads
    // that must not join the pool or destroy it.
    bool is_own_thread() const;

    // Whether no task sent is queued or running (or no worker is left to run
    // one). A pool that is idle and that nobody else can send to has nothing
    // left to wait for: it is joined at once.
    bool idle() const;

private:
    struct FlushBarrier;

    // Queues a task of the pool's user (counted for idle()), or one of the
    // pool's own.
    void queue_task(std::function<void()> task);
    void queue_own_task(std::function<void()> task);
    void launch_threads(bool catch_exceptions);
    void worker_entry(bool catch_exceptions);
    void run(const std::string& name);
    void on_worker_exit();
    void stop_started_threads();
    unsigned int live_workers() const;
    // Waits until no task of the pool's user is queued or running, or no
    // worker is left.
    void wait_until_idle() noexcept;

    // Workers that have started and not yet left their loop, guarded by
    // m_state_mutex. Lets send_blocking and flush notice a pool that can no
    // longer run their tasks instead of waiting for ever. First: the count
    // of tasks below tells them.
    mutable std::mutex m_state_mutex;
    std::condition_variable m_state_condition;
    unsigned int m_live_workers = 0;

    // Tasks of the pool's user queued or running; before the queue, whose
    // tasks count themselves down as they go.
    details::TaskCount m_unfinished{m_state_mutex, m_state_condition};
    details::MessageQueue<details::CountedTask> m_queue;
    // One stop task per worker, made with the pool and queued by join (or by
    // a constructor that failed), guarded by m_join_mutex.
    std::list<details::CountedTask> m_stop_tasks;
    std::vector<std::thread> m_threads;
    // The workers' ids, set as each starts and never changed after the
    // constructor: join() changes m_threads while others may ask.
    std::vector<std::thread::id> m_thread_ids;
    std::string m_name;
    std::uint32_t m_num_threads;
    ExceptionHandler m_exception_handler;
    std::atomic<bool> m_done{false};
    std::mutex m_flush_mutex;
    // Serialises join(): two threads must not join one std::thread at once.
    std::mutex m_join_mutex;
};

namespace details::testability {
// Makes the pool constructors fail when starting the worker with this index
// (0-based), as if the platform had refused the thread. -1 turns it off.
void fail_thread_start_at(int index);
}  // namespace details::testability

}  // namespace common
