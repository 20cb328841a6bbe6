// The wait for a process's other threads to sleep before a fork, with the
// stacks it finds (tests/parent_threads.h): it ends with the stack of a
// thread that falls asleep, and gives up with its reason on a thread that
// never sleeps, once nothing has changed for its quiet interval.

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

TEST(ParentThreads, AThreadThatNeverSleepsMakesTheWaitGiveUpWithItsReason) {
    const Spinner spinner;
    const std::chrono::milliseconds quiet(300);
    int steps = 0;
    const auto started = std::chrono::steady_clock::now();
    const SleepingThreads threads = test_support::stacks_once_threads_sleep([&] { ++steps; }, quiet);
    const auto waited = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(threads.all_asleep());
    EXPECT_TRUE(threads.stacks.empty());
    // Never before a whole quiet interval without a step, counted from the
    // first look, which was a step: the spinner was awake.
    EXPECT_GE(steps, 1);
    EXPECT_GE(waited, quiet);
    const std::string named = "thread " + std::to_string(spinner.tid()) + " (spinner), state R";
    EXPECT_NE(threads.stalled.find(named), std::string::npos) << threads.stalled;
    EXPECT_NE(threads.stalled.find("to sleep"), std::string::npos) << threads.stalled;
    EXPECT_NE(threads.stalled.find("0.3 s"), std::string::npos) << threads.stalled;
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
