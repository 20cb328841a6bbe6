/*
 * Tests the ActiveObject worker pool, and the Flag and Latch the tests use to keep tasks and
 * threads in step. Each test builds a pool and drives it with send, send_blocking, flush or join.
 * It then checks what ran, on which thread and in what order, through atomics, vectors or a
 * HandlerProbe. Contract failures are turned into exceptions or captured reports for the span of a
 * test, and the earlier policy is put back afterwards. A task that throws passes its exception to
 * the pool's handler and ends its worker, so several tests check that flush and send_blocking
 * still return with fewer workers or none.
 */
#include "common/active_object.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/concurrency.h"
#include "common/contract.h"

namespace {

using common::ActiveObject;
using corvid::utils::concurrency::Flag;
using corvid::utils::concurrency::Latch;

// Reads the calling thread's name into a zeroed 64-byte buffer; if pthread_getname_np fails the
// buffer stays zeroed and the result is an empty string.
std::string current_thread_name() {
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Switches contract violations to exceptions for one test.
class ThrowingContracts {
public:
    // Keeps the policy that set_contract_violation_policy returns and hands it back in the
    // destructor, so the switch lasts exactly as long as the object.
    ThrowingContracts()
            : m_previous(common::contract::set_contract_violation_policy(
                      common::contract::ContractViolationPolicy::throw_violation)) {}
    ~ThrowingContracts() { common::contract::set_contract_violation_policy(m_previous); }

private:
    common::contract::ContractViolationPolicy m_previous;
};

// Records what reaches a pool's exception handler.
struct HandlerProbe {
    Flag called;
    std::string what;
    std::string type;

    // The lambda captures this, so the probe must outlive the pool that calls it; every test here
    // declares the probe before the pool for that reason.
    ActiveObject::ExceptionHandler handler() {
        return [this](const std::exception& e) {
            what = e.what();
            type = typeid(e).name();
            called.count_down();
        };
    }
};

TEST(ActiveObjectTest, WorkerThreadsCarryThePoolNameCutTo15Characters) {
    struct Case {
        const char* pool;
        const char* thread;
    };
    // The third case shows the cut: a 31-character pool name leaves its first 15 characters, the
    // most a Linux thread name holds before its terminator.
    const Case cases[] = {
            {"conn_state_ntfy", "conn_state_ntfy"},
            {"tracing", "tracing"},
            {"a_pool_name_longer_than_fifteen", "a_pool_name_lon"},
    };
    for (const auto& c : cases) {
        ActiveObject pool(c.pool);
        std::string seen;
        pool.send_blocking([&] { seen = current_thread_name(); });
        EXPECT_EQ(seen, c.thread) << c.pool;
    }
    // A pool built without a name gives its worker the name "active_object".
    ActiveObject unnamed;
    std::string seen;
    unnamed.send_blocking([&] { seen = current_thread_name(); });
    EXPECT_EQ(seen, "active_object");
}

// Every worker of a pool knows itself as one, before and after a join; no
// other thread does.
TEST(ActiveObjectTest, IsOwnThreadOnlyOnThePoolsWorkers) {
    ActiveObject pool("own", 3u);
    ActiveObject other("other");
    // Counted down once by each of the three tasks; since none gets past wait until all three have
    // started, they must be on three different workers.
    Latch all_running(3);
    std::atomic<int> own{0};
    std::atomic<int> others{0};
    for (int i = 0; i < 3; ++i) {
        // Each task holds its worker until all three run, so each runs on a
        // worker of its own.
        pool.send([&] {
            all_running.count_down();
            all_running.wait();
            own += pool.is_own_thread() ? 1 : 0;
            others += other.is_own_thread() ? 1 : 0;
        });
    }
    bool other_sees_itself = false;
    // Checked from other's own worker, which must see itself as other's thread and not as one of
    // pool's.
    other.send_blocking([&] { other_sees_itself = other.is_own_thread() && !pool.is_own_thread(); });
    pool.join();
    EXPECT_EQ(own.load(), 3);
    EXPECT_EQ(others.load(), 0);
    EXPECT_TRUE(other_sees_itself);
    EXPECT_FALSE(pool.is_own_thread());
    EXPECT_FALSE(other.is_own_thread());
}

TEST(ActiveObjectTest, SingleWorkerRunsTasksInQueueOrder) {
    std::vector<int> order;
    {
        ActiveObject pool("ordered");
        for (int i = 0; i < 500; ++i) {
            pool.send([&order, i] { order.push_back(i); });
        }
        // With one worker, send_blocking returns only after this task, so the 500 queued before it
        // have run too and the size check below cannot race.
        pool.send_blocking([&order] { order.push_back(500); });
        ASSERT_EQ(order.size(), 501u);
        for (int i = 0; i < 500; ++i) {
            pool.send([&order, i] { order.push_back(501 + i); });
        }
    }  // destruction runs what is queued
    // 500 before the blocking task, the blocking task itself, and 500 run by the destructor: 1001
    // values, each equal to its index.
    ASSERT_EQ(order.size(), 1001u);
    for (int i = 0; i < 1001; ++i) {
        ASSERT_EQ(order[i], i);
    }
}

TEST(ActiveObjectTest, FlushWaitsForEveryEarlierTaskOnAllWorkers) {
    ActiveObject pool("flushing", 4u);
    std::atomic<int> finished{0};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) {
            pool.send([&finished] {
                std::this_thread::yield();
                finished.fetch_add(1);
            });
        }
        // The yield lets the four workers interleave; after round 2, for example, finished must be
        // exactly 600, not just at least 600.
        pool.flush();
        EXPECT_EQ(finished.load(), 200 * (round + 1));
    }
}

// Idle means nothing queued and nothing running: a task in hand, or one
// queued behind it, keeps the pool busy until it has run.
TEST(ActiveObjectTest, IdleOnlyWithNoTaskQueuedOrRunning) {
    ActiveObject pool("idling");
    EXPECT_TRUE(pool.idle());
    Flag started;
    Flag release;
    pool.send([&] {
        started.count_down();
        release.wait();
    });
    // Waiting for started makes sure the first task is running, not merely queued, when idle is
    // asked.
    started.wait();
    EXPECT_FALSE(pool.idle()) << "a task is running";
    std::atomic<bool> second_ran{false};
    pool.send([&] { second_ran = true; });
    release.count_down();
    pool.flush();
    EXPECT_TRUE(second_ran.load());
    EXPECT_TRUE(pool.idle());
    // A task that throws ends its worker: with none left, nothing can run.
    ActiveObject throwing("idling", [](const std::exception&) {});
    throwing.send([] { throw std::runtime_error("ends the worker"); });
    throwing.flush();
    EXPECT_TRUE(throwing.idle());
}

TEST(ActiveObjectTest, ConcurrentFlushesAreServedOneAfterTheOther) {
    ActiveObject pool("flushing", 3u);
    std::atomic<int> finished{0};
    for (int i = 0; i < 100; ++i) {
        pool.send([&finished] { finished.fetch_add(1); });
    }
    std::vector<std::thread> flushers;
    for (int i = 0; i < 4; ++i) {
        // Four threads flush at the same moment; each must return only once all 100 earlier tasks
        // have finished.
        flushers.emplace_back([&] {
            pool.flush();
            EXPECT_GE(finished.load(), 100);
        });
    }
    for (auto& t : flushers) {
        t.join();
    }
}

TEST(ActiveObjectTest, WorkerCountOutsideOneToFiftyViolatesTheContract) {
    ThrowingContracts contracts;
    // Both sides of the range are probed: 0 and 51 throw, with or without a handler, while 1 and
    // 50 are accepted.
    EXPECT_ANY_THROW(ActiveObject("bad", 0u));
    EXPECT_ANY_THROW(ActiveObject("bad", 51u));
    EXPECT_ANY_THROW(ActiveObject("bad", 0u, [](const std::exception&) {}));
    ActiveObject one("one", 1u);
    ActiveObject fifty("fifty", 50u);
    fifty.flush();
}

TEST(ActiveObjectTest, ContractViolationsNameTheirConditionAndMessage) {
    struct Case {
        const char* label;
        std::function<void()> action;
        std::string text;  // message, line break, then the file and line
        std::string condition;
    };
    const Case cases[] = {
            {"no workers", [] { ActiveObject("bad", 0u); },
             "num_threads must be in range 1..MAX_NUM_THREADS\n",
             "\"num_threads > 0 && num_threads <= MAX_NUM_THREADS\""},
            {"flush after join",
             [] {
                 ActiveObject pool("joined");
                 pool.join();
                 pool.flush();
             },
             "Cannot flush an inactive active object.\n",
             "\"!m_done.load(std::memory_order_relaxed)\""},
    };
    for (const auto& c : cases) {
        // report_and_throw writes the report to standard error and then throws, so the report can
        // be captured and the throw caught in the same case.
        const auto previous = common::contract::set_contract_violation_policy(
                common::contract::ContractViolationPolicy::report_and_throw);
        ::testing::internal::CaptureStderr();
        bool escaped = false;
        try {
            c.action();
        } catch (...) {
            escaped = true;
        }
        const std::string text = ::testing::internal::GetCapturedStderr();
        // Policy and flag are put back before any EXPECT, so a failing check still leaves them as
        // they were for the next case.
        common::contract::set_contract_violation_policy(previous);
        common::contract::testability::clear_violation_flag();
        EXPECT_TRUE(escaped) << c.label;
        // The report must hold "Contract violation. ", the message and a line break, the file name
        // containing active_object, and the quoted condition on its own line.
        EXPECT_NE(text.find("Contract violation. " + c.text), std::string::npos) << text;
        EXPECT_NE(text.find("active_object"), std::string::npos) << text;
        EXPECT_NE(text.find(c.condition + "\n"), std::string::npos) << text;
    }
}

TEST(ActiveObjectTest, JoinRunsQueuedTasksAndNothingSentAfterwards) {
    std::atomic<int> ran{0};
    // Copied into the task sent after join; a use count of 1 once the pool is gone shows that task
    // object was destroyed without running.
    auto witness = std::make_shared<int>(0);
    {
        ActiveObject pool("joining", 2u);
        for (int i = 0; i < 50; ++i) {
            pool.send([&ran] { ran.fetch_add(1); });
        }
        pool.join();
        EXPECT_EQ(ran.load(), 50);
        pool.send([&ran, witness] { ran.fetch_add(1000); });
        pool.join();  // a second join returns at once
        EXPECT_EQ(ran.load(), 50);
    }
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(witness.use_count(), 1) << "the task sent after join was not destroyed";
}

TEST(ActiveObjectTest, FlushAfterJoinViolatesTheContract) {
    ThrowingContracts contracts;
    ActiveObject pool("joined");
    pool.join();
    EXPECT_ANY_THROW(pool.flush());
}

TEST(ActiveObjectTest, SendBlockingAfterJoinReturnsWithoutRunning) {
    ActiveObject pool("joined");
    pool.join();
    bool ran = false;
    pool.send_blocking([&ran] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(ActiveObjectTest, ExceptionsReachTheHandlerAndEndTheWorker) {
    struct Case {
        const char* label;
        std::function<void()> task;
        std::string what;  // empty: only the type is checked
        const std::type_info& type;
    };
    const Case cases[] = {
            {"std exception", [] { throw std::logic_error("broken task"); }, "broken task",
             typeid(std::logic_error)},
            {"non-std exception", [] { throw 42; }, "Unhandled error thrown in thread: throwing",
             typeid(std::runtime_error)},
            {"empty task", std::function<void()>{}, "", typeid(std::bad_function_call)},
    };
    for (const auto& c : cases) {
        HandlerProbe probe;
        ActiveObject pool("throwing", probe.handler());
        pool.send_blocking(c.task);  // returns although the task threw
        probe.called.wait();
        if (!c.what.empty()) {
            EXPECT_EQ(probe.what, c.what) << c.label;
        }
        EXPECT_EQ(probe.type, c.type.name()) << c.label;

        // The only worker has ended: nothing runs any more, and neither a
        // blocking send nor a flush may wait for ever.
        bool ran = false;
        pool.send_blocking([&ran] { ran = true; });
        pool.flush();
        EXPECT_FALSE(ran) << c.label;
    }
}

TEST(ActiveObjectTest, EmptyHandlerIsReplacedByTheDefaultOne) {
    // An empty handler must not be called; the test passes if the throw is reported and flush
    // still returns.
    ActiveObject pool("defaulted", ActiveObject::ExceptionHandler{});
    pool.send_blocking([] { throw std::runtime_error("reported by the default handler"); });
    pool.flush();  // must not hang on the ended worker
}

TEST(ActiveObjectTest, PoolKeepsWorkingWithTheWorkersLeftAfterOneThrows) {
    HandlerProbe probe;
    // Three workers, one of which ends on the first task; the 100 tasks after it must all run on
    // the remaining two.
    ActiveObject pool("survivors", 3u, probe.handler());
    pool.send([] { throw std::runtime_error("one worker down"); });
    probe.called.wait();
    std::atomic<int> finished{0};
    for (int i = 0; i < 100; ++i) {
        pool.send([&finished] { finished.fetch_add(1); });
    }
    pool.flush();
    EXPECT_EQ(finished.load(), 100);
    bool ran = false;
    pool.send_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(ActiveObjectTest, FlushReturnsWhenAWorkerEndsWhileItWaits) {
    HandlerProbe probe;
    ActiveObject pool("dying", 2u, probe.handler());
    Flag release;
    pool.send([&release] {
        release.wait();
        throw std::runtime_error("ended during flush");
    });
    // The flush may start before or after the task throws; either way it must return and not wait
    // on the ended worker.
    std::thread flusher([&pool] { pool.flush(); });
    release.count_down();
    flusher.join();
    probe.called.wait();
    EXPECT_EQ(probe.what, "ended during flush");
}

TEST(ActiveObjectTest, FailedThreadStartJoinsTheStartedWorkersAndRethrows) {
    // Thread start is made to fail at two different points; each time the constructor must throw
    // system_error, and -1 is set before the next run and before the four-worker pool below, which
    // must start normally.
    for (int failing : {0, 2}) {
        common::details::testability::fail_thread_start_at(failing);
        EXPECT_THROW(ActiveObject("partial", 4u), std::system_error) << failing;
        common::details::testability::fail_thread_start_at(-1);
    }
    ActiveObject whole("whole", 4u);
    whole.flush();
}

TEST(FlagLatchTest, CountDownAndWait) {
    Flag flag;
    flag.count_down();
    // A Flag opens once: a second count_down changes nothing, and every later wait returns at
    // once.
    flag.count_down();  // a second count_down does nothing
    flag.wait();
    flag.wait();  // returns at once after the count reached 0

    // A Latch made with 0 is already open, so count_down and wait on it both return at once.
    Latch zero(0);
    zero.count_down();
    zero.wait();

    Latch three(3);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            three.wait();
            released.fetch_add(1);
        });
    }
    three.count_down();
    three.count_down();
    // After two of the three count-downs no waiter may have been released.
    EXPECT_EQ(released.load(), 0);
    three.count_down();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 3);
}

}  // namespace
