#include "common/active_object.h"

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/concurrency.h"
#include "common/contract.h"
#include "common/logger.h"
#include "common/thread_name.h"

namespace common {

namespace {

std::atomic<int> g_fail_thread_start_at{-1};

void default_exception_handler(const std::exception& e) { SL_LOG(error) << e.what(); }

}  // namespace

namespace details::testability {
void fail_thread_start_at(int index) { g_fail_thread_start_at.store(index); }
}  // namespace details::testability

struct ActiveObject::FlushBarrier {
    unsigned int arrived = 0;
    bool released = false;
};

ActiveObject::ActiveObject() : ActiveObject("active_object") {}

ActiveObject::ActiveObject(const std::string& name)
        : m_name(name), m_num_threads(1) {
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandlingPolicy policy)
        : m_name(name), m_num_threads(1) {
    launch_threads(policy != no_catch);
}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandler handler)
        : m_name(name), m_num_threads(1), m_exception_handler(std::move(handler)) {
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads)
        : ActiveObject(name, num_threads, ExceptionHandler{}) {}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads,
                           ExceptionHandler handler)
        : m_name(name), m_num_threads(num_threads), m_exception_handler(std::move(handler)) {
    CONTRACT_CHECK(num_threads > 0 && num_threads <= MAX_NUM_THREADS,
                   "num_threads must be in range 1..MAX_NUM_THREADS");
    launch_threads(true);
}

ActiveObject::~ActiveObject() {
    try {
        join();
    } catch (...) {
        // Joining can only fail when called from one of our own workers,
        // which the class forbids; nothing sensible is left to do here.
    }
}

void ActiveObject::launch_threads(bool catch_exceptions) {
    if (!m_exception_handler) {
        m_exception_handler = default_exception_handler;
    }
    // Reserved up front so that appending a started thread cannot fail.
    m_threads.reserve(m_num_threads);
    m_thread_ids.reserve(m_num_threads);
    // Made before any worker starts: stopping the workers (join, and the
    // failure below) must not need memory it may not get.
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        m_stop_tasks.emplace_back([this] { m_done.store(true); }, nullptr);
    }
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            ++m_live_workers;
        }
        try {
            if (g_fail_thread_start_at.load() == static_cast<int>(i)) {
                throw std::system_error(EAGAIN, std::generic_category(),
                                        "thread creation refused");
            }
            m_threads.emplace_back(&ActiveObject::worker_entry, this, catch_exceptions);
            m_thread_ids.push_back(m_threads.back().get_id());
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(m_state_mutex);
                --m_live_workers;
            }
            // The destructor will not run for a half-made pool, and a
            // joinable std::thread must never be destroyed: stop and join the
            // workers that did start before the error leaves.
            stop_started_threads();
            throw;
        }
    }
}

void ActiveObject::stop_started_threads() {
    m_queue.send_all(m_stop_tasks);
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ActiveObject::worker_entry(bool catch_exceptions) {
    // Before any task: a task that throws, or the handler that logs what it
    // threw, must not be the first to need the thread's storage.
    kelp::util::make_thread_storage();
    if (!catch_exceptions) {
        run(m_name);
        on_worker_exit();
        return;
    }
    try {
        run(m_name);
    } catch (const std::exception& e) {
        try {
            m_exception_handler(e);
        } catch (...) {
            // The handler is the last place to report to; a failing handler
            // must not take the process down with it.
        }
    } catch (...) {
        try {
            m_exception_handler(std::runtime_error("Unhandled error thrown in thread: " + m_name));
        } catch (...) {
        }
    }
    on_worker_exit();
}

void ActiveObject::run(const std::string& name) {
    kelp::util::set_thread_name(name.c_str());
    while (!m_done.load()) {
        details::CountedTask task = m_queue.receive();
        task();
    }
}

void ActiveObject::on_worker_exit() {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        --m_live_workers;
        last = m_live_workers == 0;
        m_state_condition.notify_all();
    }
    if (last) {
        // Nothing will ever run what is still queued. Dropping it now releases
        // any send_blocking caller waiting on one of these tasks.
        m_queue.discard_all();
    }
}

unsigned int ActiveObject::live_workers() const {
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_live_workers;
}

void ActiveObject::queue_task(std::function<void()> task) {
    m_queue.send(details::CountedTask(std::move(task), &m_unfinished));
}

void ActiveObject::queue_own_task(std::function<void()> task) {
    m_queue.send(details::CountedTask(std::move(task), nullptr));
}

void ActiveObject::send(std::function<void()> task) { queue_task(std::move(task)); }

void ActiveObject::send_blocking(std::function<void()> task) {
    using corvid::utils::concurrency::Flag;

    // Counts the flag down when the last copy of the wrapper goes away, so a
    // wrapper discarded without running still releases the caller.
    struct SignalOnRelease {
        std::shared_ptr<Flag> flag = std::make_shared<Flag>();
        ~SignalOnRelease() { flag->count_down(); }
    };
    auto signal = std::make_shared<SignalOnRelease>();
    std::shared_ptr<Flag> flag = signal->flag;

    // Made before the state lock is taken: a task that could not be queued
    // counts itself down as it goes, which takes that lock.
    std::list<details::CountedTask> place;
    place.emplace_back(
            [signal, &task]() {
                struct CountDown {
                    Flag& flag;
                    ~CountDown() { flag.count_down(); }
                } count_down{*signal->flag};
                task();
            },
            &m_unfinished);
    {
        // Queued under the state lock: either a worker is alive now and the
        // last one to leave discards this wrapper, or none is and we return.
        std::lock_guard<std::mutex> lock(m_state_mutex);
        if (m_live_workers == 0) {
            return;
        }
        m_queue.send_all(place);
    }
    signal.reset();
    flag->wait();
}

void ActiveObject::flush() {
    CONTRACT_CHECK(!m_done.load(std::memory_order_relaxed),
                   "Cannot flush an inactive active object.");
    std::lock_guard<std::mutex> flush_lock(m_flush_mutex);

    std::shared_ptr<FlushBarrier> barrier;
    try {
        barrier = std::make_shared<FlushBarrier>();
        const unsigned int workers = live_workers();
        for (unsigned int i = 0; i < workers; ++i) {
            queue_own_task([this, barrier]() {
                std::unique_lock<std::mutex> lock(m_state_mutex);
                if (barrier->released) {
                    // Left over after a worker ended, or queued by a flush
                    // that could not queue them all: that flush is over.
                    return;
                }
                ++barrier->arrived;
                m_state_condition.notify_all();
                m_state_condition.wait(lock, [&] { return barrier->released; });
            });
        }
    } catch (const std::bad_alloc&) {
        // Not every worker got its barrier, so the barrier cannot tell: the
        // barriers queued are let through, and the wait is for a pool with
        // nothing queued or running, which every earlier task has finished
        // in too. A caller ending an object (a destructor) must not fail.
        if (barrier) {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            barrier->released = true;
            m_state_condition.notify_all();
        }
        wait_until_idle();
        return;
    }

    // Every live worker sitting in a barrier means every earlier task has
    // finished. Workers that end meanwhile lower the number we wait for, so a
    // pool that loses workers (or all of them) cannot hold the caller for ever.
    std::unique_lock<std::mutex> lock(m_state_mutex);
    m_state_condition.wait(lock, [&] { return barrier->arrived >= m_live_workers; });
    barrier->released = true;
    m_state_condition.notify_all();
}

bool ActiveObject::idle() const { return m_unfinished.none() || live_workers() == 0; }

void ActiveObject::wait_until_idle() noexcept {
    std::unique_lock<std::mutex> lock(m_state_mutex);
    m_state_condition.wait(lock, [this] { return m_unfinished.none() || m_live_workers == 0; });
}

bool ActiveObject::is_own_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const std::thread::id& id : m_thread_ids) {
        if (id == self) {
            return true;
        }
    }
    return false;
}

void ActiveObject::join() {
    std::lock_guard<std::mutex> lock(m_join_mutex);
    // A second join finds them queued already.
    m_queue.send_all(m_stop_tasks);
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace common
