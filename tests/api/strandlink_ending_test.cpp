// How a client ends while its engine is busy: destroyed while its
// state-change handler is inside a call, or disconnected or destroyed while
// its first connect is still trying. Nothing here may end the process or
// hang it.
//
// The scenarios where a fault would end the process run in a child process
// of their own (death-test style), so that such a fault shows as the failure
// of that test alone.

#include "apps/strandlink.h"
#include "apps/server_query.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <time.h>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/state_context.h"
#include "common/trace.h"
#include "tests/api/api_support.h"
#include "tests/api/child_processes.h"

namespace {

using api_support::HAC;
using engine_support::eventually;
using api_support::make_read;
using api_support::quick_params;
using api_support::RunningServer;
using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Read;
using apps::Result;
using apps::Strandlink;

// An address where nobody listens.
const std::string NOBODY = "tcp://127.0.0.1:9";

// Runs `call` on a thread of its own and waits up to a minute for it. A call
// that does not return ends the (child) process as a failure: nothing else
// could end it.
void within_a_minute(const char* what, const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return";
        std::_Exit(1);
    }
    done.get();
}

// The number of this process's threads with the name `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* task = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

// Threads of engines still running or ending.
std::size_t engine_threads() {
    return threads_named("conn_state_ntfy") + threads_named("client_worker") + threads_named("engine_release");
}

// Tells when a call has reached a traced point: the entries into the trace
// scopes of `domains`, which the tracing thread hands over as the calls go.
// Made in a child process before its first client, and never destroyed:
// lines still come in while the process exits.
class ScopeEntries {
public:
    static ScopeEntries& watch(const std::vector<std::string>& domains) {
        auto* entries = new ScopeEntries;
        namespace tracing = common::diagnostics::tracing;
        const auto writer = [entries](const std::string& line) { entries->add(line); };
        // Now, and again when a client's parameters set tracing up.
        tracing::testability::set_custom_trace_writer(writer);
        tracing::context().with_custom_trace_writer(writer);
        tracing::testability::set_default_trace_mode(tracing::TraceMode::none);
        std::ostringstream config;
        for (const std::string& domain : domains) {
            config << domain << " custom\n";
        }
        std::istringstream text(config.str());
        tracing::testability::configure_trace_domains(text);
        return *entries;
    }

    // The calls that have entered `scope` ("domain::name") so far.
    int count(const std::string& scope) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return count_of(scope);
    }

    // Whether `scope` ("domain::name") has traced a message that holds
    // `text`.
    bool traced(const std::string& scope, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string message = " " + scope + " [TRACE]";
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            const std::size_t at = line.find(message);
            return at != std::string::npos && line.find(text, at) != std::string::npos;
        });
    }

    // Waits up to a minute until `count` calls have entered `scope`
    // ("domain::name").
    bool entered(const std::string& scope, int count = 1) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_added.wait_for(lock, std::chrono::seconds(60), [&] { return count_of(scope) >= count; });
    }

private:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_added.notify_all();
    }
    // REQUIRES: m_mutex held.
    int count_of(const std::string& scope) const {
        // "<time>  thread:<id> <domain>::<name> [ENTER] ..."
        const std::string entry = " " + scope + " [ENTER]";
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.find(entry) != std::string::npos;
        }));
    }

    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<std::string> m_lines;
};

// Shows the checks that fail in a child process on its standard error,
// which the parent reports, as they fail. (A death test's child forwards no
// events to the listeners, so it takes the checks' results itself, from
// every thread.)
class FailuresToStderr : public testing::ScopedFakeTestPartResultReporter {
public:
    FailuresToStderr() : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, &m_unused) {}

    void ReportTestPartResult(const testing::TestPartResult& result) override {
        if (result.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "", result.line_number(),
                         result.summary());
            m_failed = true;
        }
    }

    bool failed() const { return m_failed.load(); }

private:
    testing::TestPartResultArray m_unused;
    std::atomic<bool> m_failed{false};
};

// The body of a child process: its exit status says whether a check failed.
[[noreturn]] void run_in_child(const std::function<void()>& scenario) {
    // Never destroyed: threads may still check as the process ends.
    const auto* failures = new FailuresToStderr;
    scenario();
    if (failures->failed()) {
        std::_Exit(1);
    }
    std::exit(0);
}

// A test that runs its scenario in several children at once runs this
// program again for each, with this variable naming the test: the child runs
// that test alone, which runs the scenario (run_in_child) instead of
// starting children.
constexpr const char* SIDE_BY_SIDE_CHILD = "STRANDLINK_ENDING_TEST_CHILD";

std::string current_test_name() {
    const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(test->test_suite_name()) + "." + test->name();
}

bool in_side_by_side_child() {
    const char* const name = std::getenv(SIDE_BY_SIDE_CHILD);
    if (name == nullptr || name != current_test_name()) {
        return false;
    }
    // A child left behind by a parent that was ended (at its time limit)
    // ends with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return true;
}

// Runs the current test in `children` child processes at once (this program
// again, for that test alone) and expects each to exit with status 0. A
// child reports each round of its scenario (child_progress::report) and its
// own waits end it when a call does not return; a child that makes no
// progress for longer than those waits is hung, and any child is stopped at
// a ceiling far beyond a loaded machine's slowest.
void expect_side_by_side_children_to_end_well(int children) {
    const std::string test = current_test_name();
    const std::vector<std::vector<std::string>> commands(
            static_cast<std::size_t>(children), {"/proc/self/exe", "--gtest_filter=" + test});
    const std::vector<child_processes::Run> runs = child_processes::run_side_by_side(
            commands, commands.size(), child_processes::Bounds{std::chrono::seconds(240), std::chrono::seconds(1500)},
            {std::string(SIDE_BY_SIDE_CHILD) + "=" + test});
    for (std::size_t child = 0; child < runs.size(); ++child) {
        EXPECT_TRUE(child_processes::exited_with(runs[child], 0))
                << "child " << child << " " << child_processes::describe(runs[child]);
    }
}

class StrandlinkEndingTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// What the handler does once connected: a call that waits on reads the
// server never returns. The client is destroyed while the call waits; the
// destructor ends the wait, as disconnect does, and returns only once the
// handler has returned.
void destroy_while_the_handler_waits(const std::function<Result(Strandlink&)>& wait) {
    ScopeEntries& entries = ScopeEntries::watch({"strandlink::Client"});
    RunningServer server;
    // The server keeps every read for ever, even after the end of data.
    server.server.apply_rule("GET_FIRST_CALLED_BLOCK=NONE_PENDING");
    auto client = std::make_unique<Strandlink>(server.address(), HAC, "", false);
    Strandlink* const raw = client.get();
    ASSERT_EQ(client->set_params(quick_params()), Result::success);
    std::promise<void> read_passed;
    std::shared_future<void> passed = read_passed.get_future().share();
    std::atomic<bool> waiting{false};
    std::atomic<bool> handler_returned{false};
    Result waited = Result::success;
    Result connected_again = Result::success;
    PassReadResult passed_again = PassReadResult::success;
    ConnectionStatus status_after = ConnectionStatus::connected;
    std::atomic<bool> destroying{false};
    std::atomic<int> calls_after{0};
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus to, std::string) {
        if (destroying.load()) {
            ++calls_after;
            return;
        }
        if (to != ConnectionStatus::connected) {
            return;
        }
        if (passed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return;
        }
        waiting = true;
        waited = wait(*raw);
        // The wait is over; the client is still there, and takes nothing
        // new.
        status_after = raw->get_status();
        Read read = make_read(2);
        passed_again = raw->pass_read(read, 100);
        std::vector<std::vector<Read>> groups;
        raw->get_completed_reads(groups);
        raw->disconnect();
        connected_again = raw->connect();
        handler_returned = true;
    }),
              Result::success);
    ASSERT_EQ(client->connect(), Result::success) << client->get_error_message();
    Read read = make_read(1);
    ASSERT_EQ(client->pass_read(read, 10000), PassReadResult::success);
    read_passed.set_value();
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // The call has begun to wait for the reads (either order must end well;
    // this one is the fault's).
    ASSERT_TRUE(entries.entered("strandlink::Client::finish_by"));

    destroying = true;
    within_a_minute("the destructor", [&] { client.reset(); });
    EXPECT_TRUE(handler_returned.load()) << "the destructor returned while its handler still ran";
    EXPECT_EQ(waited, Result::not_ready);
    EXPECT_EQ(status_after, ConnectionStatus::disconnected);
    EXPECT_EQ(passed_again, PassReadResult::not_accepting_reads);
    EXPECT_NE(connected_again, Result::success) << "a client being destroyed connected again";
    // The changes the destruction made (into disconnected) reach no handler:
    // for its caller, the client is gone.
    EXPECT_EQ(calls_after.load(), 0) << "the handler was called once its client's destruction had begun";
    // The engine's threads are gone with the client.
    EXPECT_EQ(engine_threads(), 0u);
}

TEST_F(StrandlinkEndingTest, DestroyedWhileItsHandlerWaitsInACall) {
    struct Case {
        const char* name;
        std::function<Result(Strandlink&)> wait;
    };
    const std::vector<Case> cases{
            // The bound is far beyond the time the test gives the call.
            {"finish(30)", [](Strandlink& client) { return client.finish(30); }},
            {"finish without a time limit", [](Strandlink& client) { return client.finish(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_in_child([&] { destroy_while_the_handler_waits(c.wait); }), testing::ExitedWithCode(0), "");
    }
}

// The last notification of an engine, into disconnected, calls back into
// the client while the next connect replaces that engine. With the same
// handler that connect does not wait for it (the old engine's changes reach
// the handler before the new one's): the handler waits until the connect
// has returned. A handler replaced since hears the last of its engine before
// the connect that replaces the engine returns, and the replacement holds no
// lock of the client meanwhile: the handler waits until that connect waits
// for it, then calls in.
void handler_calling_back_while_its_engine_is_replaced() {
    const std::string WAITS_FOR_THE_HANDLER = "strandlink::ClientConnectionState::stop_notifications";
    ScopeEntries& entries = ScopeEntries::watch({"strandlink::ClientConnectionState"});
    RunningServer server;
    auto client = std::make_unique<Strandlink>(server.address(), HAC, "", false);
    Strandlink* const raw = client.get();
    ASSERT_EQ(client->set_params(quick_params()), Result::success);
    std::atomic<int> disconnections{0};
    std::atomic<int> calls{0};
    std::atomic<int> connects_returned{0};
    std::atomic<int> waits_that_ran_out{0};
    const auto handler = [&](ConnectionStatus, ConnectionStatus to, std::string) {
        if (to != ConnectionStatus::disconnected) {
            return;
        }
        const int engine = ++disconnections;
        const bool waited = eventually([&] {
            return engine <= 3 ? connects_returned.load() > engine : entries.count(WAITS_FOR_THE_HANDLER) > 0 ||
                                                                           connects_returned.load() > engine;
        });
        if (!waited) {
            ++waits_that_ran_out;
        }
        raw->get_status();
        raw->num_completed_reads();
        ++calls;
    };
    ASSERT_EQ(client->set_state_change_handler(handler), Result::success);
    for (int round = 1; round <= 3; ++round) {
        within_a_minute("connect", [&] { EXPECT_EQ(client->connect(), Result::success); });
        ++connects_returned;
        within_a_minute("disconnect", [&] { EXPECT_EQ(client->disconnect(), Result::success); });
    }
    within_a_minute("connect", [&] { EXPECT_EQ(client->connect(), Result::success); });
    ++connects_returned;
    EXPECT_TRUE(eventually([&] { return calls.load() == 3; }));
    EXPECT_EQ(waits_that_ran_out.load(), 0) << "a connect waited for the changes of the engine it replaced";

    ASSERT_EQ(client->disconnect(), Result::success);
    ASSERT_EQ(client->set_state_change_handler([](ConnectionStatus, ConnectionStatus, std::string) {}),
              Result::success);
    int calls_when_it_returned = 0;
    within_a_minute("connect", [&] {
        EXPECT_EQ(client->connect(), Result::success);
        calls_when_it_returned = calls.load();
    });
    ++connects_returned;
    EXPECT_EQ(calls_when_it_returned, 4) << "the connect returned before the replaced handler had the last change";
    EXPECT_TRUE(eventually([&] { return calls.load() == 4; }));
    EXPECT_EQ(waits_that_ran_out.load(), 0);
    ASSERT_EQ(client->disconnect(), Result::success);
    within_a_minute("the destructor", [&] { client.reset(); });
}

TEST_F(StrandlinkEndingTest, HandlerThatCallsBackIntoTheClientWhileItsEngineIsReplaced) {
    EXPECT_EXIT(run_in_child(handler_calling_back_while_its_engine_is_replaced), testing::ExitedWithCode(0), "");
}

// A handler that reconnects after an error replaces the engine it is called
// by: that engine is released on its own notification thread, which must
// not be where it is destroyed.
void replace_the_engine_from_its_handler() {
    RunningServer server;
    auto client = std::make_unique<Strandlink>(server.address(), "no_such_configuration", "", false);
    Strandlink* const raw = client.get();
    ASSERT_EQ(client->set_params(quick_params()), Result::success);
    std::promise<void> connect_returned;
    std::shared_future<void> returned = connect_returned.get_future().share();
    std::atomic<int> errors{0};
    std::atomic<bool> reconnected{false};
    Result disconnected = Result::success;
    Result connected = Result::success;
    ASSERT_EQ(client->set_state_change_handler([&, raw](ConnectionStatus, ConnectionStatus to, std::string) {
        if (to != ConnectionStatus::error || ++errors != 1 ||
            returned.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return;
        }
        disconnected = raw->disconnect();
        connected = raw->connect();
        reconnected = true;
    }),
              Result::success);
    EXPECT_EQ(client->connect(), Result::basecall_config_unavailable);
    connect_returned.set_value();
    ASSERT_TRUE(eventually([&] { return reconnected.load(); }));
    EXPECT_EQ(disconnected, Result::success);
    EXPECT_EQ(connected, Result::basecall_config_unavailable);
    EXPECT_EQ(client->disconnect(), Result::success);
    client.reset();
    // Every engine ends, the replaced one on a thread of its own.
    EXPECT_TRUE(eventually([] { return engine_threads() == 0; }));
}

TEST_F(StrandlinkEndingTest, HandlerThatReplacesItsOwnEngine) {
    EXPECT_EXIT(run_in_child(replace_the_engine_from_its_handler), testing::ExitedWithCode(0), "");
}

// A handler that destroys the client it reports for, on the change into
// `at`: the destructor runs on the engine's notification thread, and neither
// joins that thread nor destroys the engine there. From then on the handler
// is not called again, though the engine still changes as it ends and
// changes made before may still be queued.
void destroy_the_client_from_its_handler(ConnectionStatus at) {
    RunningServer server;
    auto client = std::make_unique<Strandlink>(server.address(), HAC, "", false);
    Strandlink* const raw = client.get();
    ASSERT_EQ(client->set_params(quick_params()), Result::success);
    std::promise<void> may_destroy;
    std::shared_future<void> go = may_destroy.get_future().share();
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_calls{0};
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus to, std::string) {
        if (destroyed.load()) {
            ++late_calls;
            return;
        }
        if (to != at || go.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return;
        }
        client.reset();
        destroyed = true;
    }),
              Result::success);
    if (at == ConnectionStatus::disconnected) {
        ASSERT_EQ(raw->connect(), Result::success) << raw->get_error_message();
        ASSERT_EQ(raw->disconnect(), Result::success);
        may_destroy.set_value();
    } else {
        // The handler may destroy the client while this connect is inside:
        // the connect returns first, and its code is not looked at.
        may_destroy.set_value();
        raw->connect();
    }
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_TRUE(eventually([] { return engine_threads() == 0; }));
    EXPECT_EQ(late_calls.load(), 0) << "the handler was called after it destroyed its client";
}

TEST_F(StrandlinkEndingTest, HandlerThatDestroysItsClient) {
    for (const ConnectionStatus at :
         {ConnectionStatus::preparing_connection, ConnectionStatus::connected, ConnectionStatus::disconnected}) {
        SCOPED_TRACE(apps::to_string(at));
        EXPECT_EXIT(run_in_child([at] { destroy_the_client_from_its_handler(at); }), testing::ExitedWithCode(0), "");
    }
}

// A handler that destroys its client on the first change, while the
// application's connect is inside, and then takes the lock the application
// holds around that connect. Whichever of the connect and the destructor
// lets the engine go last, neither waits for the handler: the connect
// returns, and the handler then gets the lock. The order of the two is a
// race; many rounds reach both.
void destroy_the_client_from_its_handler_during_a_locked_connect(int rounds) {
    std::mutex application;
    // What the handler has recorded; its last touch of this frame is under
    // `recording`, which the waiter takes after it.
    std::mutex recording;
    std::condition_variable recorded;
    int rounds_recorded = 0;
    for (int round = 0; round < rounds; ++round) {
        auto client = std::make_unique<Strandlink>(NOBODY, HAC, "", false);
        ASSERT_EQ(client->set_params(quick_params()), Result::success);
        ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus, std::string) {
            if (!client) {
                return;
            }
            client.reset();
            { std::lock_guard<std::mutex> lock(application); }
            std::lock_guard<std::mutex> lock(recording);
            ++rounds_recorded;
            recorded.notify_all();
        }),
                  Result::success);
        Strandlink* const raw = client.get();
        within_a_minute("connect", [&] {
            std::lock_guard<std::mutex> lock(application);
            raw->connect();
        });
        {
            std::unique_lock<std::mutex> lock(recording);
            ASSERT_TRUE(recorded.wait_for(lock, std::chrono::seconds(60), [&] { return rounds_recorded > round; }));
        }
        child_progress::report();
        // The next round begins while this one's engine may still be ending
        // on a thread of its own, its messaging context with it.
    }
}

// 1200 rounds over six children. The children run side by side, each its
// rounds one after another: threads of one process running rounds at once
// reach the connect's side far more seldom, children side by side (the
// machine busier) no less often.
TEST_F(StrandlinkEndingTest, HandlerThatDestroysItsClientDuringAConnectMadeUnderTheLockItTakes) {
    if (in_side_by_side_child()) {
        run_in_child([] { destroy_the_client_from_its_handler_during_a_locked_connect(200); });
    }
    expect_side_by_side_children_to_end_well(6);
}

// A disconnect from another thread, or the destructor, ends a first connect
// that is still trying to reach an address where nobody listens, with a
// reconnect period of 300 s and attempts of four minutes each: the connect
// returns failed (it ended disconnected).
TEST_F(StrandlinkEndingTest, DisconnectOrDestructionEndsAConnectStillTrying) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "disconnect");
        auto client = std::make_unique<Strandlink>(NOBODY, HAC, "", false);
        kelp::data_wrappers::v2::Metadata params = quick_params();
        params.insert("query_timeout", static_cast<unsigned int>(60000));
        params.insert("reconnect_timeout", static_cast<unsigned int>(300));
        ASSERT_EQ(client->set_params(params), Result::success);
        std::promise<Result> connect_result;
        std::thread connecting([&] { connect_result.set_value(client->connect()); });
        auto connected = connect_result.get_future();
        ASSERT_TRUE(eventually([&] { return client->get_status() == ConnectionStatus::preparing_connection; }));
        // Meanwhile the other lifecycle calls answer at once.
        within_a_minute("a lifecycle call during the connect", [&] {
            EXPECT_EQ(client->set_params(params), Result::already_connected);
            EXPECT_EQ(client->connect(), Result::already_connected);
        });

        std::promise<Result> stop_result;
        std::thread stopping([&] {
            if (destroy) {
                client.reset();
                stop_result.set_value(Result::success);
            } else {
                stop_result.set_value(client->disconnect());
            }
        });
        auto stopped = stop_result.get_future();
        const auto bound = std::chrono::seconds(30);
        if (stopped.wait_for(bound) != std::future_status::ready ||
            connected.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the connect went on trying";
            std::_Exit(1);
        }
        connecting.join();
        stopping.join();
        EXPECT_EQ(stopped.get(), Result::success);
        EXPECT_EQ(connected.get(), Result::failed);
        if (!destroy) {
            EXPECT_EQ(client->get_status(), ConnectionStatus::disconnected);
            EXPECT_EQ(client->get_error_message(), "");
            EXPECT_EQ(client->disconnect(), Result::no_connection);
        }
    }
}

// finish(T) while another thread's first connect is still trying, for a
// reconnect period of 300 s with attempts of four minutes each: the wait
// for the connect counts against T. When T runs out first, the finish stops
// the client as it does when reads do not come back in time: it returns
// not_ready, and the connect it ended returns failed.
TEST_F(StrandlinkEndingTest, FinishRunningOutDuringAConnectEndsIt) {
    RunningServer silent;
    silent.server.apply_rule("*=silence");
    for (const std::string& address : {NOBODY, silent.address()}) {
        SCOPED_TRACE(address);
        Strandlink client(address, HAC, "", false);
        kelp::data_wrappers::v2::Metadata params = quick_params();
        params.insert("query_timeout", static_cast<unsigned int>(60000));
        params.insert("reconnect_timeout", static_cast<unsigned int>(300));
        ASSERT_EQ(client.set_params(params), Result::success);
        auto connected = std::async(std::launch::async, [&] { return client.connect(); });
        ASSERT_TRUE(eventually([&] { return client.get_status() == ConnectionStatus::preparing_connection; }));
        auto finished = std::async(std::launch::async, [&] { return client.finish(1); });
        // Far beyond T, far below the connect's own end.
        const bool in_time = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(in_time) << "finish(1) waited for the whole connect";
        if (!in_time) {
            // Ends the connect, and so the finish.
            client.disconnect();
        }
        EXPECT_EQ(finished.get(), in_time ? Result::not_ready : Result::no_connection);
        EXPECT_EQ(connected.get(), Result::failed);
        EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
        EXPECT_EQ(client.get_error_message(), "");
        EXPECT_EQ(client.finish(1), Result::no_connection);
    }
}

// Holds a thread where it is, inside whatever call it is in, from the
// moment it takes HOLD_SIGNAL until it is let go: a call of the client held
// there cannot leave it, and the destructor must wait for it.
constexpr int HOLD_SIGNAL = SIGUSR2;
std::atomic<bool> g_holding{false};
std::atomic<bool> g_held{false};

void hold_here(int) {
    // Lock-free atomics and nanosleep only: safe in a signal handler.
    g_held.store(true);
    const timespec pause{0, 1000000};
    while (g_holding.load()) {
        nanosleep(&pause, nullptr);
    }
}

// The application's callback of the next scenario: it waits until let go.
std::atomic<bool> g_in_held_callback{false};
std::shared_future<void> g_callback_may_return;

void held_callback() {
    g_in_held_callback = true;
    g_callback_may_return.wait_for(std::chrono::seconds(60));
}

// A finish waiting for a first connect that is still under way, when a
// third thread destroys the client: the destructor waits until the finish
// has left the object, and the finish returns a code. The finish is counted
// inside the object from its start: held on its way to the wait (behind a
// disconnect that waits for the worker, itself in the application's
// callback), it keeps the destructor from returning.
void destroy_while_a_finish_waits_for_the_connect() {
    ScopeEntries& entries = ScopeEntries::watch({"apps::StrandlinkImpl", "strandlink::Client"});
    struct sigaction hold {};
    hold.sa_handler = hold_here;
    hold.sa_flags = SA_RESTART;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(sigaction(HOLD_SIGNAL, &hold, nullptr), 0);
    std::promise<void> callback_may_return;
    g_callback_may_return = callback_may_return.get_future().share();
    auto client = std::make_unique<Strandlink>(NOBODY, HAC, "", false);
    kelp::data_wrappers::v2::Metadata params = quick_params();
    params.insert("query_timeout", static_cast<unsigned int>(60000));
    params.insert("reconnect_timeout", static_cast<unsigned int>(300));
    ASSERT_EQ(client->set_params(params), Result::success);
    ASSERT_EQ(client->set_callback_function(&held_callback), Result::success);
    Strandlink* const raw = client.get();
    auto connected = std::async(std::launch::async, [&] { return raw->connect(); });
    ASSERT_TRUE(eventually([] { return g_in_held_callback.load(); }));
    // The disconnect holds the turn of the lifecycle calls while it waits
    // for the worker.
    auto disconnected = std::async(std::launch::async, [&] { return raw->disconnect(); });
    ASSERT_TRUE(entries.entered("strandlink::Client::disconnect"));
    std::promise<Result> finish_result;
    std::thread finishing([&] { finish_result.set_value(raw->finish(0)); });
    // The finish is inside the object, on its way to its wait; it stays
    // there.
    ASSERT_TRUE(entries.entered("apps::StrandlinkImpl::finish"));
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer hands a signal over only once the thread has
    // left the lock it waits for: the scenario runs without the hold.
    const bool hold_the_finish = false;
#else
    const bool hold_the_finish = true;
#endif
    if (hold_the_finish) {
        g_holding = true;
        ASSERT_EQ(pthread_kill(finishing.native_handle(), HOLD_SIGNAL), 0);
        ASSERT_TRUE(eventually([] { return g_held.load(); }));
    }
    callback_may_return.set_value();
    if (connected.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
        disconnected.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the disconnect did not end the connect";
        std::_Exit(1);
    }

    auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
    if (hold_the_finish) {
        // The destructor has nothing to wait for but the finish, and says
        // so as it begins to wait; until the finish is let go, that is as
        // far as it gets.
        const auto returned = [&] { return destroyed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        const bool waits = eventually([&] {
            return entries.traced("apps::StrandlinkImpl::~StrandlinkImpl", "waiting for lifecycle calls to leave: 1") ||
                   returned();
        });
        if (returned()) {
            // Letting the finish go on now would have it touch a freed object.
            ADD_FAILURE() << "the destructor returned while a finish was inside the client";
            std::_Exit(1);
        }
        EXPECT_TRUE(waits) << "the destructor did not wait for the finish inside the client";
    }
    g_holding = false;
    within_a_minute("the destructor", [&] { destroyed.get(); });
    auto finished = finish_result.get_future();
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a call went on after the client was destroyed";
        std::_Exit(1);
    }
    finishing.join();
    EXPECT_EQ(connected.get(), Result::failed);
    EXPECT_EQ(disconnected.get(), Result::success);
    EXPECT_EQ(finished.get(), Result::no_connection);
    EXPECT_TRUE(eventually([] { return engine_threads() == 0; }));
}

TEST_F(StrandlinkEndingTest, DestroyedWhileAFinishWaitsForTheConnect) {
    EXPECT_EXIT(run_in_child(destroy_while_a_finish_waits_for_the_connect), testing::ExitedWithCode(0), "");
}

// A setter already inside the object when another thread destroys it: the
// destructor waits for it to leave. Tracing each of its many keys keeps the
// setter busy while the destruction begins.
void destroy_while_a_setter_is_inside() {
    ScopeEntries& entries = ScopeEntries::watch({"apps::StrandlinkImpl"});
    auto client = std::make_unique<Strandlink>(NOBODY, HAC, "", false);
    Strandlink* const raw = client.get();
    kelp::data_wrappers::v2::Metadata params;
    for (int key = 0; key < 20000; ++key) {
        params.insert("option_" + std::to_string(key), key);
    }
    std::promise<Result> set_result;
    std::thread setting([&] { set_result.set_value(raw->set_params(params)); });
    ASSERT_TRUE(entries.entered("apps::StrandlinkImpl::set_params"));
    within_a_minute("the destructor", [&] { client.reset(); });
    setting.join();
    // Taken by a client that was going: nothing refused it.
    EXPECT_EQ(set_result.get_future().get(), Result::success);
}

TEST_F(StrandlinkEndingTest, DestroyedWhileASetterIsInside) {
    EXPECT_EXIT(run_in_child(destroy_while_a_setter_is_inside), testing::ExitedWithCode(0), "");
}

// An application that guards its state with one mutex: its handler takes
// the mutex to record a change, and the application holds it around connect
// and disconnect, each apart or across both. No call waits for a handler call
// that waits for the caller: a connect never waits for its own connection's
// changes, nor, with the same handler, for those of the connection before.
enum class LockHeld { around_each_call_changes_seen_first, around_each_call, across_disconnect_and_connect };

void handler_taking_the_callers_lock(LockHeld held) {
    RunningServer server;
    auto client = std::make_unique<Strandlink>(server.address(), HAC, "", false);
    ASSERT_EQ(client->set_params(quick_params()), Result::success);
    std::mutex state;
    std::vector<ConnectionStatus> seen;  // guarded by `state`
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus to, std::string) {
        std::lock_guard<std::mutex> lock(state);
        seen.push_back(to);
    }),
              Result::success);
    const auto changes_into = [&](ConnectionStatus status) {
        std::lock_guard<std::mutex> lock(state);
        return std::count(seen.begin(), seen.end(), status);
    };
    if (held == LockHeld::across_disconnect_and_connect) {
        // Every change of all the rounds waits for the lock, queued behind
        // the first.
        within_a_minute("the rounds", [&] {
            std::lock_guard<std::mutex> lock(state);
            for (int round = 1; round <= 3; ++round) {
                EXPECT_EQ(client->connect(), Result::success) << client->get_error_message();
                EXPECT_EQ(client->disconnect(), Result::success);
            }
        });
        EXPECT_TRUE(eventually([&] { return changes_into(ConnectionStatus::disconnected) == 3; }));
        within_a_minute("the destructor", [&] { client.reset(); });
        return;
    }
    const bool each_change_seen_first = held == LockHeld::around_each_call_changes_seen_first;
    for (int round = 1; round <= 3; ++round) {
        within_a_minute("connect", [&] {
            std::lock_guard<std::mutex> lock(state);
            EXPECT_EQ(client->connect(), Result::success) << client->get_error_message();
        });
        if (each_change_seen_first) {
            ASSERT_TRUE(eventually([&] { return changes_into(ConnectionStatus::connected) == round; }));
        }
        within_a_minute("disconnect", [&] {
            std::lock_guard<std::mutex> lock(state);
            EXPECT_EQ(client->disconnect(), Result::success);
        });
        if (each_change_seen_first) {
            ASSERT_TRUE(eventually([&] { return changes_into(ConnectionStatus::disconnected) == round; }));
        }
    }
    within_a_minute("the destructor", [&] { client.reset(); });
}

TEST_F(StrandlinkEndingTest, HandlerTakingALockTheCallerHoldsAroundConnect) {
    const std::pair<LockHeld, const char*> cases[] = {
            {LockHeld::around_each_call_changes_seen_first, "around each call, each change seen before the next call"},
            {LockHeld::around_each_call, "around each call, the next call at once"},
            {LockHeld::across_disconnect_and_connect, "across disconnect and the next connect"},
    };
    for (const auto& [held, name] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EXIT(run_in_child([held = held] { handler_taking_the_callers_lock(held); }),
                    testing::ExitedWithCode(0), "");
    }
}

// --- running out of descriptors -----------------------------------------------

// Clients made one after another under a descriptor limit a few connections
// above what the process holds: each connection's messaging holds some
// while its client lives. Once too few are left, a connect and a one-shot
// query fail with a clear error instead of ending the process inside the
// messaging library.
void connect_until_the_descriptors_run_out() {
    const std::size_t open = api_support::open_descriptors();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = open + 40;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    kelp::data_wrappers::v2::Metadata params;
    params.insert("query_timeout", 10u);
    params.insert("reconnect_timeout", 0u);
    std::vector<std::unique_ptr<Strandlink>> clients;
    Result result = Result::timed_out;
    while (result == Result::timed_out && clients.size() < 40) {
        clients.push_back(std::make_unique<Strandlink>(NOBODY, HAC, "", false));
        ASSERT_EQ(clients.back()->set_params(params), Result::success);
        within_a_minute("connect", [&] { result = clients.back()->connect(); });
    }
    ASSERT_EQ(result, Result::failed) << "after " << clients.size() << " clients";
    EXPECT_NE(clients.back()->get_error_message().find("file descriptors"), std::string::npos)
            << clients.back()->get_error_message();
    std::string information;
    EXPECT_EQ(apps::server_query::get_server_information(information, NOBODY, 10), Result::failed);
    within_a_minute("the destructors", [&] { clients.clear(); });
    // With the descriptors back, a client connects again.
    RunningServer server;
    Strandlink client(server.address(), HAC, "", false);
    ASSERT_EQ(client.set_params(quick_params()), Result::success);
    within_a_minute("connect", [&] { EXPECT_EQ(client.connect(), Result::success) << client.get_error_message(); });
}

TEST_F(StrandlinkEndingTest, ConnectingWithTooFewDescriptorsLeftFailsCleanly) {
    EXPECT_EXIT(run_in_child(&connect_until_the_descriptors_run_out), testing::ExitedWithCode(0), "");
}

// Two connects and two one-shot queries begun at the same moment on four
// threads, with only a few descriptors left: 10, 13, 16 and 20, five rounds
// each. Each that cannot have its descriptors fails with its reason; none
// may count the same free descriptors as another and then end the process
// inside the messaging library.
void begin_at_once_near_the_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = api_support::open_descriptors() + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    kelp::data_wrappers::v2::Metadata params;
    params.insert("query_timeout", 10u);
    params.insert("reconnect_timeout", 0u);
    int short_of_descriptors = 0;
    for (const std::size_t free : {10, 13, 16, 20}) {
        for (int round = 0; round < 5; ++round) {
            std::vector<std::unique_ptr<Strandlink>> clients;
            for (int i = 0; i < 2; ++i) {
                clients.push_back(std::make_unique<Strandlink>(NOBODY, HAC, "", false));
                ASSERT_EQ(clients.back()->set_params(params), Result::success);
            }
            std::vector<int> fillers;
            while (api_support::open_descriptors() + free < limit.rlim_cur) {
                fillers.push_back(open("/dev/null", O_RDONLY));
                ASSERT_GE(fillers.back(), 0);
            }
            std::atomic<bool> go{false};
            std::vector<Result> results(4, Result::success);
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    if (t < 2) {
                        results[t] = clients[t]->connect();
                    } else {
                        std::string information;
                        results[t] = apps::server_query::get_server_information(information, NOBODY, 10);
                    }
                });
            }
            within_a_minute("connects and queries", [&] {
                go = true;
                for (auto& thread : threads) {
                    thread.join();
                }
            });
            for (std::size_t t = 0; t < 4; ++t) {
                SCOPED_TRACE(std::to_string(free) + " free, round " + std::to_string(round) + ", thread " +
                             std::to_string(t));
                // Nobody listens there: every call fails, by time-out or for want of descriptors.
                EXPECT_TRUE(results[t] == Result::timed_out || results[t] == Result::failed) << results[t];
                if (t < 2 && results[t] == Result::failed) {
                    EXPECT_NE(clients[t]->get_error_message().find("file descriptors"), std::string::npos)
                            << clients[t]->get_error_message();
                    ++short_of_descriptors;
                }
            }
            within_a_minute("the destructors", [&] { clients.clear(); });
            for (const int fd : fillers) {
                close(fd);
            }
        }
    }
    // The limit was reached, not merely approached.
    EXPECT_GT(short_of_descriptors, 0);
}

TEST_F(StrandlinkEndingTest, ConnectsAndQueriesBegunAtOnceNearTheDescriptorLimitFailCleanly) {
    EXPECT_EXIT(run_in_child(&begin_at_once_near_the_descriptor_limit), testing::ExitedWithCode(0), "");
}

// --- calls from the callback on the worker thread ------------------------------

// The callback is a plain function: it finds its client through these.
std::unique_ptr<Strandlink> g_client;
std::function<void()> g_in_callback;

void run_callback() {
    if (g_in_callback) {
        g_in_callback();
    }
}

// g_client, for `server`, with run_callback as its callback.
void make_client_with_callback(const RunningServer& server) {
    g_client = std::make_unique<Strandlink>(server.address(), HAC, "", false);
    ASSERT_EQ(g_client->set_params(quick_params()), Result::success);
    ASSERT_EQ(g_client->set_callback_function(&run_callback), Result::success);
}

// Each call the callback makes answers at once: no call made on the worker
// waits for the worker, nor for a lock held by one who waits for it.
void lifecycle_calls_from_the_callback() {
    RunningServer server;
    ASSERT_NO_FATAL_FAILURE(make_client_with_callback(server));
    std::vector<std::pair<std::string, Result>> results;
    PassReadResult passed = PassReadResult::bad_read;
    g_in_callback = [&] {
        Strandlink& client = *g_client;
        results.emplace_back("set_params", client.set_params(quick_params()));
        results.emplace_back("set_priority", client.set_priority(Read::Priority::HIGH_PRIORITY));
        results.emplace_back("set_callback_function", client.set_callback_function(nullptr));
        results.emplace_back("set_state_change_handler", client.set_state_change_handler(nullptr));
        results.emplace_back("connect", client.connect());
        results.emplace_back("finish", client.finish(0));
        results.emplace_back("disconnect", client.disconnect());
        Read read = make_read(1);
        passed = client.pass_read(read, 60000);
    };
    Result connected = Result::failed;
    within_a_minute("connect", [&] { connected = g_client->connect(); });
    const std::vector<std::pair<std::string, Result>> expected{
            {"set_params", Result::already_connected},
            {"set_priority", Result::already_connected},
            {"set_callback_function", Result::already_connected},
            {"set_state_change_handler", Result::already_connected},
            {"connect", Result::already_connected},
            {"finish", Result::no_connection},
            {"disconnect", Result::no_connection},
    };
    EXPECT_EQ(results, expected);
    // The read was taken (or refused) at once; the connection goes on.
    EXPECT_NE(passed, PassReadResult::bad_read);
    EXPECT_EQ(connected, Result::success) << g_client->get_error_message();
    within_a_minute("finish", [&] { EXPECT_EQ(g_client->finish(60), Result::success); });
    g_in_callback = nullptr;
    g_client.reset();
}

// A lifecycle call from the callback while another thread's disconnect
// holds the turn of the lifecycle calls and waits for the worker.
void lifecycle_call_from_the_callback_during_a_disconnect() {
    ScopeEntries& entries = ScopeEntries::watch({"strandlink::Client"});
    RunningServer server;
    ASSERT_NO_FATAL_FAILURE(make_client_with_callback(server));
    std::promise<void> in_callback;
    std::promise<Result> disconnect_result;
    Result from_callback = Result::success;
    g_in_callback = [&] {
        in_callback.set_value();
        // The disconnect holds the turn and stops the engine, which waits
        // for this thread.
        if (!entries.entered("strandlink::Client::disconnect")) {
            ADD_FAILURE() << "the disconnect did not reach the engine";
        }
        from_callback = g_client->set_params(quick_params());
    };
    std::promise<Result> connect_result;
    std::thread connecting([&] { connect_result.set_value(g_client->connect()); });
    in_callback.get_future().wait();
    std::thread stopping([&] { disconnect_result.set_value(g_client->disconnect()); });
    auto connected = connect_result.get_future();
    auto disconnected = disconnect_result.get_future();
    if (connected.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
        disconnected.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the disconnect and the callback wait for each other";
        std::_Exit(1);
    }
    connecting.join();
    stopping.join();
    EXPECT_EQ(from_callback, Result::already_connected);
    EXPECT_EQ(disconnected.get(), Result::success);
    EXPECT_EQ(connected.get(), Result::failed);
    g_in_callback = nullptr;
    g_client.reset();
}

// The callback destroys its client while the connect that started the
// worker waits: the client ends once the callback has returned.
void destroy_the_client_from_its_callback() {
    RunningServer server;
    ASSERT_NO_FATAL_FAILURE(make_client_with_callback(server));
    std::atomic<bool> destroyed{false};
    g_in_callback = [&] {
        g_client.reset();
        destroyed = true;
    };
    Strandlink* const raw = g_client.get();
    Result connected = Result::success;
    within_a_minute("connect", [&] { connected = raw->connect(); });
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(connected, Result::failed);
    g_in_callback = nullptr;
    EXPECT_TRUE(eventually([] { return engine_threads() == 0; }));
}

TEST_F(StrandlinkEndingTest, CallsFromTheCallbackAnswerAtOnce) {
    struct Case {
        const char* name;
        void (*scenario)();
    };
    const Case cases[] = {
            {"each lifecycle call", &lifecycle_calls_from_the_callback},
            {"during a disconnect", &lifecycle_call_from_the_callback_during_a_disconnect},
            {"destruction", &destroy_the_client_from_its_callback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(run_in_child(c.scenario), testing::ExitedWithCode(0), "");
    }
}

// A state report that holds the process's registry of state reports until
// let go: a client's destruction, whose first step is to leave that
// registry, waits there before it stops anything.
class HeldStateReport : public common::diagnostics::state::StateProvider {
public:
    HeldStateReport() {
        // Named to come first: the registry is held before any client's
        // report is asked for.
        m_token = common::diagnostics::state::context::register_provider(this, "A_held_report");
        m_reporter = std::thread([] {
            common::diagnostics::state::context::request_state(
                    [](const std::vector<common::diagnostics::state::StateRecord>&) { return std::string(); });
        });
    }
    ~HeldStateReport() override {
        let_go();
        m_reporter.join();
        m_token = common::diagnostics::state::context::RegisteredProviderToken();
    }
    HeldStateReport(const HeldStateReport&) = delete;
    HeldStateReport& operator=(const HeldStateReport&) = delete;

    // Waits up to a minute until the registry is held.
    bool holding() const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_holding; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_let_go = true;
        m_changed.notify_all();
    }

    void report_state(common::diagnostics::state::StateLogger&) const override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_holding = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_let_go; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_holding = false;
    bool m_let_go = false;
    common::diagnostics::state::context::RegisteredProviderToken m_token;
    std::thread m_reporter;
};

// The callback destroys its client while the connect that started the
// worker waits, and the destruction, carried on on a thread of its own, is
// held before it reaches the connect: the connect, free to return first,
// still returns failed, for a client already going.
void connect_returns_while_the_callbacks_destruction_is_held() {
    RunningServer server;
    ASSERT_NO_FATAL_FAILURE(make_client_with_callback(server));
    std::unique_ptr<HeldStateReport> held;
    g_in_callback = [&] {
        held = std::make_unique<HeldStateReport>();
        if (!held->holding()) {
            ADD_FAILURE() << "the state report was not held";
        }
        g_client.reset();
    };
    Strandlink* const raw = g_client.get();
    Result connected = Result::success;
    within_a_minute("connect", [&] { connected = raw->connect(); });
    // The engine got through, and nothing had stopped it yet. The thread
    // the destruction went on to names itself once it runs, which may be
    // after the connect returned; held, it cannot end before this sees it.
    EXPECT_EQ(server.registration->clients().size(), 1u);
    EXPECT_TRUE(eventually([] { return threads_named("engine_release") == 1u; })) << "the destruction was not held";
    EXPECT_EQ(connected, Result::failed) << "a connect reported success for a client its callback destroyed";
    g_in_callback = nullptr;
    ASSERT_TRUE(held);
    held.reset();
    EXPECT_TRUE(eventually([] { return engine_threads() == 0; }));
}

TEST_F(StrandlinkEndingTest, ConnectReturnsFailedOnceItsCallbackHasBegunDestroyingTheClient) {
    EXPECT_EXIT(run_in_child(connect_returns_while_the_callbacks_destruction_is_held), testing::ExitedWithCode(0),
                "");
}

// --- the handler across connections ---------------------------------------------

// Connections that fail and are disconnected one after another: the handler
// sees every change of the client in order, one at a time, the changes of a
// connection all before the next connection's first.
TEST_F(StrandlinkEndingTest, HandlerSeesEveryConnectionInOrderOneAtATime) {
    RunningServer server;
    auto client = std::make_unique<Strandlink>(server.address(), "no_such_configuration", "", false);
    ASSERT_EQ(client->set_params(quick_params()), Result::success);
    std::mutex mutex;
    std::vector<std::pair<ConnectionStatus, ConnectionStatus>> changes;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus from, ConnectionStatus to, std::string) {
        if (running.fetch_add(1) != 0) {
            ++overlaps;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            changes.emplace_back(from, to);
        }
        // Slow enough for a next connection to report meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.fetch_sub(1);
    }),
              Result::success);
    constexpr int CONNECTIONS = 40;
    for (int i = 0; i < CONNECTIONS; ++i) {
        ASSERT_EQ(client->connect(), Result::basecall_config_unavailable);
        ASSERT_EQ(client->disconnect(), Result::success);
    }
    // Every change reaches the handler; then the client goes.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(changes.begin(), changes.end(), [](const auto& change) {
                   return change.second == ConnectionStatus::disconnected;
               }) == CONNECTIONS;
    }));
    client.reset();
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.front().first, ConnectionStatus::disconnected);
    EXPECT_EQ(changes.back().second, ConnectionStatus::disconnected);
    int out_of_order = 0;
    int connections = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (i > 0 && changes[i].first != changes[i - 1].second) {
            ++out_of_order;
        }
        if (changes[i].first == ConnectionStatus::disconnected) {
            ++connections;
        }
    }
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(connections, CONNECTIONS);
}

}  // namespace
