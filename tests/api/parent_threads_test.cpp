// The wait for a process's other threads to sleep before a fork, with the
// stacks it finds (tests/parent_threads.h): it ends with the stack of a
// thread that falls asleep, and gives up with its reason on a thread that
// never sleeps, once that thread has stayed awake for its quiet interval
// without changing at all, whatever other threads do meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/parent_threads.h"

namespace {

using test_support::MemoryRange;
using test_support::SleepingThreads;

pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool holds(const MemoryRange& range, const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    return range.begin <= at && at < range.end;
}

// A thread that spins, on a core or waiting for one, until told to stop: it
// never sleeps, and its state and the times it blocked stay the same.
class Spinner {
public:
    Spinner() {
        m_thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "spinner");
            m_tid = this_thread_id();
            while (!m_stop.load(std::memory_order_relaxed)) {
            }
        });
        while (m_tid.load() == 0) {
            std::this_thread::yield();
        }
    }
    ~Spinner() {
        m_stop = true;
        m_thread.join();
    }
    pid_t tid() const { return m_tid.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<pid_t> m_tid{0};
    std::thread m_thread;
};

// A thread that gets on all the time: it is awake at almost every look, on
// a core for a millisecond at a time, and sleeps a moment in between.
class Ticker {
public:
    Ticker()
        : m_thread([this] {
              while (!m_stop.load()) {
                  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
                  while (std::chrono::steady_clock::now() < until) {
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          }) {}
    ~Ticker() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Beside a thread that gets on all the time, which does not hide the one
// that never does.
TEST(ParentThreads, AThreadThatNeverSleepsMakesTheWaitGiveUpWithItsReason) {
    const Ticker ticker;
    const Spinner spinner;
    const std::chrono::milliseconds quiet(300);
    int steps = 0;
    const auto started = std::chrono::steady_clock::now();
    const SleepingThreads threads = test_support::stacks_once_threads_sleep([&] { ++steps; }, quiet);
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(threads.all_asleep());
    EXPECT_TRUE(threads.stacks.empty());
    // Not before the spinner has stayed unchanged for a whole quiet
    // interval, counted from the first look that found it awake (a step).
    EXPECT_GE(steps, 1);
    EXPECT_GE(waited, quiet);
    // The threads it gave up on, among them the spinner (the ticker too, if
    // a loaded machine held it off a core all that time), and how /proc
    // showed the spinner.
    const std::string tid = std::to_string(spinner.tid());
    const std::string& said = threads.stalled;
    const std::size_t held = said.find("to sleep; thread");
    const std::size_t held_end = said.find(" stayed awake for 0.3 s without changing state or blocking once");
    ASSERT_NE(held, std::string::npos) << said;
    ASSERT_NE(held_end, std::string::npos) << said;
    const std::string held_ids = said.substr(held, held_end - held) + ",";
    EXPECT_TRUE(held_ids.find(" " + tid + ",") != std::string::npos) << said;
    EXPECT_NE(said.find("\n  thread " + tid + " (spinner), state R, system call: running"), std::string::npos) << said;
}

// A thread awake at the first look, which falls asleep once the wait has
// seen it: the wait ends with its stack, and the part of that stack ever
// used holds its locals and is a small part of it.
TEST(ParentThreads, AThreadThatFallsAsleepIsWaitedForAndItsStackFound) {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> seen{false};
    std::atomic<const void*> local_address{nullptr};
    std::thread sleeper([&] {
        int local = 0;
        local_address = &local;
        while (!seen.load()) {
        }
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stop; });
    });
    while (local_address.load() == nullptr) {
        std::this_thread::yield();
    }

    int steps = 0;
    const SleepingThreads threads = test_support::stacks_once_threads_sleep([&] {
        ++steps;
        seen = true;
    });
    // Looked at while the thread still sleeps, its stack still its own.
    const auto stack_found = std::find_if(threads.stacks.begin(), threads.stacks.end(),
                                          [&](const MemoryRange& range) { return holds(range, local_address.load()); });
    const MemoryRange stack = stack_found != threads.stacks.end() ? *stack_found : MemoryRange{0, 0};
    const MemoryRange used = test_support::parent_threads_detail::used_part(stack);
    // Let go however the wait ended, so that the thread ends.
    seen = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    sleeper.join();

    ASSERT_TRUE(threads.all_asleep()) << threads.stalled;
    EXPECT_GE(steps, 1);
    ASSERT_NE(stack_found, threads.stacks.end()) << "the sleeping thread's stack";
    EXPECT_TRUE(holds(used, local_address.load()));
    EXPECT_EQ(used.end, stack.end);
    EXPECT_GT(used.begin, stack.begin) << "a thread that used little of its stack";
}

}  // namespace
