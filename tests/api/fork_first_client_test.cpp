// Children forked while other threads use clients: each child's first client
// goes its whole way (made, set up, connected, a read passed and collected,
// disconnected, destroyed) without finding a process-wide lock held by a
// thread of its parent, which the child does not have.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "apps/server_query.h"
#include "apps/strandlink.h"
#include "tests/api/api_support.h"
#include "tests/api/child_processes.h"
#include "tests/api/first_client_way.h"
#include "tests/common/forked_children.h"

namespace {

using api_support::HAC;
using api_support::make_read;
using api_support::RunningServer;
using apps::Read;
using apps::Result;
using apps::Strandlink;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

kelp::data_wrappers::v2::Metadata child_params() { return first_client_way::params("fork_child"); }

// The child's whole first client; 0 when every step did what it should.
int first_client(const std::string& address, const test_support::ForkedChildrenProgress& progress) {
    return first_client_way::run(address, progress, [] {});
}

struct Scenario {
    const char* name;
    // Besides the threads that make, set up and destroy clients: threads
    // that connect, stream reads and disconnect, and one-shot queries.
    bool with_connections;
    int children;
};

// The test's name in the test list (and so its time limit) is the scenario's.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class ForkFirstClient : public ::testing::TestWithParam<Scenario> {};

// Not in the sanitizer trees: their runtimes do not carry a process with
// busy threads through a fork.
TEST_P(ForkFirstClient, NoChildHangsOnItsWayThroughItsFirstClient) {
    const Scenario scenario = GetParam();
    RunningServer server;
    const std::string address = server.address();

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rounds{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                Strandlink client(address, HAC, "", false);
                static_cast<void>(client.set_params(child_params()));
                ++rounds;
            }
        });
    }
    if (scenario.with_connections) {
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                std::uint64_t tag = 0;
                while (!stop.load()) {
                    Strandlink client(address, HAC, "", false);
                    static_cast<void>(client.set_params(child_params()));
                    if (client.connect() == Result::success) {
                        for (int k = 0; k < 3; ++k) {
                            Read read = make_read(++tag, 500 + 100 * i);
                            static_cast<void>(client.pass_read(read, 1000));
                        }
                        static_cast<void>(client.finish(60));
                        std::vector<std::vector<Read>> reads;
                        client.get_completed_reads(reads);
                        static_cast<void>(client.disconnect());
                    }
                    ++rounds;
                }
            });
        }
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::string information;
                static_cast<void>(apps::server_query::get_server_information(information, address, 60000));
                ++rounds;
            }
        });
    }
    // The children are forked among the threads' work, not before it.
    const auto busy_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rounds.load() < 20 && std::chrono::steady_clock::now() < busy_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // In batches, so that the children of a batch run side by side. A child
    // is hung when it gets through no step for five minutes: a step waits
    // at most a minute on its own time-outs, and a loaded machine makes a
    // child slow, not stuck. One left waiting on a lock its parent's thread
    // held at the fork never gets on.
    constexpr int BATCH = 25;
    test_support::ForkedChildrenProgress progress;
    ASSERT_TRUE(progress.usable());
    const test_support::ForkedChildrenOutcome total = test_support::fork_in_batches(
            scenario.children, BATCH, progress, [&] { return first_client(address, progress); });

    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total.hung, 0) << "of " << scenario.children << " children";
    EXPECT_EQ(total.failed, 0) << "of " << scenario.children << " children";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ForkFirstClient,
                         ::testing::Values(Scenario{"clients_made_and_destroyed", false, 400},
                                           Scenario{"clients_connecting_streaming_and_querying", true, 400}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// A process's first client is made on one thread while the main thread
// forks children at small delays after it began (fork_first_client_child.cc):
// each child makes its own client, logs a line to standard error and one to
// standard output, connects and gets a read back. The forks meet the first
// client's process-wide set-up at every step (logging's sinks, tracing's
// configuration, its output thread, the pools): a child must find each part
// made or not begun, never one half made (its lines written twice) or
// another thread's guard held (hung). Tracing on reads a configuration file
// and starts the tracing thread on the way. A fault showed in a few children
// in a thousand without tracing, one in ten with it.
TEST(ForkFirstClient, ChildrenForkedWhileAnotherThreadMakesTheProcesssFirstClient) {
    RunningServer server;
    char folder_template[] = "/tmp/fork_first_client_XXXXXX";
    const char* const folder = ::mkdtemp(folder_template);
    ASSERT_NE(folder, nullptr);
    const std::string root = folder;
    const std::string configuration = root + "/trace.cfg";
    std::ofstream(configuration) << "* trace_file\n";
    ASSERT_EQ(::mkdir((root + "/trace").c_str(), 0755), 0);

    constexpr int CHILDREN_PER_RUN = 8;
    constexpr int RUNS_PER_DELAY = 8;
    const std::vector<std::string> delays_us = {"0", "50", "200", "1000", "5000"};
    for (const bool tracing : {false, true}) {
        std::vector<std::vector<std::string>> commands;
        for (const std::string& delay_us : delays_us) {
            for (int run = 0; run < RUNS_PER_DELAY; ++run) {
                const std::string out_dir = root + "/" + (tracing ? "traced-" : "plain-") + delay_us + "-" +
                                            std::to_string(run);
                ASSERT_EQ(::mkdir(out_dir.c_str(), 0755), 0);
                commands.push_back({FORK_FIRST_CLIENT_CHILD_PROGRAM, server.address(), delay_us,
                                    std::to_string(CHILDREN_PER_RUN), out_dir});
            }
        }
        std::vector<std::string> environment;
        if (tracing) {
            environment = {"ZEB_BASECALL_TRACE_CONFIG=" + configuration, "ZEB_BASECALL_TRACE_FOLDER=" + root + "/trace"};
        }
        // A program's children are hung once one gets through no step for
        // five minutes; the program reports each time they are done.
        const auto runs = child_processes::run_side_by_side(
                commands, 4, child_processes::Bounds{std::chrono::seconds(1500), std::chrono::seconds(1700)},
                environment);
        int failed = 0;
        std::string first_failure;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (!child_processes::exited_with(runs[i], 0) && failed++ == 0) {
                first_failure = "forking " + commands[i][2] + " us after the first client began: " +
                                child_processes::describe(runs[i]);
            }
        }
        EXPECT_EQ(failed, 0) << (tracing ? "with tracing, " : "without tracing, ") << "programs with a child hung, "
                             << "failed or a line not written once, of " << runs.size() << "; the first: "
                             << first_failure;
    }
    std::filesystem::remove_all(root);
}

#endif

}  // namespace
