// A program may end (return from main, or call exit) while its clients are
// still inside calls on other threads: a connect still trying, a state-change
// handler running, reads being checked, passed or collected, a query. Those
// threads, the application's and the library's, then go on while the
// program's static objects are destroyed, so nothing they touch may be among
// those objects.
//
// Each scenario runs in several children (exit_child.cc), half of them
// returning from main and half calling exit(), with their threads busy. A
// child holds the end of exit open, after every static object of its own has
// been destroyed, until each busy thread has made more calls; any fault ends
// it with a signal or a sanitizer's report instead of status 0, and a busy
// thread stuck in a call (on a destroyed mutex, say) with status 4. One more
// test ends children as the library writes its first log record, side by
// side.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/basecaller.h"
#include "testing/server_registration.h"
#include "testing/test_server.h"
#include "tests/api/child_processes.h"

namespace {

// Children per scenario. A fault shows in nearly every child; several catch
// one that shows only now and then.
constexpr int CHILDREN = 3;

// Children alive at once (see child_processes.h).
constexpr std::size_t CHILDREN_AT_ONCE = 4;

// A child reports each call its busy threads make while it waits for them,
// and judges a thread that makes none for ten minutes stuck itself; one that
// makes no progress for longer (hung elsewhere, or starting) is killed, and
// any child once it has run for the ceiling, far beyond a loaded machine's
// slowest child.
constexpr child_processes::Bounds CHILD_BOUNDS{std::chrono::seconds(900), std::chrono::seconds(1500)};

// Whether the child runs under a sanitizer, which slows every child several
// times over and, by its checks, reports the faults of these tests in every
// child where a plain build shows them in most.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// How one child is started: exit_child's arguments after the program.
struct ChildArgs {
    std::string scenario;
    std::string mode;  // "exit" or "return"
    std::string address;
    std::string delay_us;  // first_log and first_client only
};

using ChildRun = child_processes::Run;

// `variable` (a sanitizer's options) with `options` added, for a child's
// environment.
std::string with_options(const char* variable, const std::string& options) {
    const char* const given = std::getenv(variable);
    return std::string(variable) + "=" + (given != nullptr ? given : "") + ":" + options;
}

// The sanitizers' options of the children, given to them alone: later tests
// of this process start children whose leak checks are part of the test. A
// child ends with threads running and objects never destroyed, by design:
// under the sanitizers they are not leaks (reports of races and of memory
// misuse stay on). And it holds the end of exit open for as long as it
// takes: the thread sanitizer's own pause there only adds a second to every
// child.
std::vector<std::string> child_environment() {
    return {with_options("TSAN_OPTIONS", "report_thread_leaks=0:atexit_sleep_ms=0"),
            with_options("ASAN_OPTIONS", "detect_leaks=0")};
}

// Runs the child program for each of `children`, up to CHILDREN_AT_ONCE side
// by side.
std::vector<ChildRun> run_children(const std::vector<ChildArgs>& children) {
    std::vector<std::vector<std::string>> commands;
    for (const ChildArgs& child : children) {
        commands.push_back({EXIT_CHILD_PROGRAM, child.scenario, child.mode, child.address});
        if (!child.delay_us.empty()) {
            commands.back().push_back(child.delay_us);
        }
    }
    return child_processes::run_side_by_side(commands, CHILDREN_AT_ONCE, CHILD_BOUNDS, child_environment());
}

bool ended_well(const ChildRun& run) { return child_processes::exited_with(run, 0) && run.out == "exiting\n"; }

using child_processes::describe;

// The test server, with a configuration that calls modified bases besides
// the example set, for every child of every scenario.
class ExitChildTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new Server;
        s_server->server.start();
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

public:
    static std::string address() { return s_server->server.endpoint(); }

protected:

    struct Server {
        Server()
                : basecaller(std::make_shared<test_server::Basecaller>()),
                  registration(test_server::ServerRegistration::install(server, setup(), basecaller)) {}
        static test_server::ServerSetup setup() {
            test_server::ServerSetup setup = test_server::example_setup();
            setup.configurations.push_back(test_server::parse_configuration("signal_model_hac_modbases"));
            return setup;
        }
        test_server::TestServer server;
        std::shared_ptr<test_server::Basecaller> basecaller;
        std::shared_ptr<test_server::ServerRegistration> registration;
    };
    static Server* s_server;
};

ExitChildTest::Server* ExitChildTest::s_server = nullptr;

// Runs `per_delay` children of `scenario` ending at each delay after its
// thread began (half by returning from main, half by exit()), side by side;
// none may fault.
void expect_no_child_faults(const std::string& scenario, const std::vector<std::string>& delays_us, int per_delay,
                            const std::string& began) {
    std::vector<ChildArgs> children;
    for (const std::string& delay_us : delays_us) {
        for (int child = 0; child < per_delay; ++child) {
            children.push_back({scenario, child % 2 == 0 ? "return" : "exit", ExitChildTest::address(), delay_us});
        }
    }
    const std::vector<ChildRun> runs = run_children(children);
    int failed = 0;
    std::string first_failure;
    for (std::size_t child = 0; child < runs.size(); ++child) {
        if (!ended_well(runs[child]) && failed++ == 0) {
            first_failure = "ending " + children[child].delay_us + " us after " + began + " (" +
                            children[child].mode + "): " + describe(runs[child]);
        }
    }
    EXPECT_EQ(failed, 0) << "children that faulted, of " << children.size() << "; the first: " << first_failure;
}

class ExitTest : public ExitChildTest, public testing::WithParamInterface<const char*> {};

TEST_P(ExitTest, ChildrenEndWhileThreadsAreInsideCalls) {
    for (int child = 0; child < CHILDREN; ++child) {
        const std::string mode = child % 2 == 0 ? "return" : "exit";
        const ChildRun run = run_children({{GetParam(), mode, s_server->server.endpoint(), ""}}).front();
        ASSERT_TRUE(ended_well(run)) << "child " << child << " (" << mode << ") " << describe(run);
    }
}

// The process's first log record comes from a client's worker while the
// program ends: a client is made, its first connect starts on another
// thread, and the program ends a short delay later, before the worker's
// first record ("Connecting to server as ..."), as it opens it, or while it
// writes it. Where the end falls depends on the machine, so a row of delays
// each in several children; a fault shows in a good share of them (nearly
// all at the shortest delays) in a plain build, and in every child under a
// sanitizer, whose checks see the freed logging state at whichever step the
// end meets. There one child per delay and way of ending is enough.
TEST_F(ExitChildTest, EndingAsTheFirstConnectWritesTheFirstLogRecord) {
    expect_no_child_faults("first_log", {"0", "300", "500", "1000", "2000", "3000"}, SANITIZED ? 2 : 8,
                           "the connect began");
}

// The process's first client is made on another thread while the program
// ends: the end meets that thread setting up logging (the logging library's
// objects, the sinks and their formatters) or tracing for the process, or
// making the clients that follow. A fault showed in 10 to 30 children in a
// hundred in a plain build, fewer at the longer delays, so many children
// per delay there.
TEST_F(ExitChildTest, EndingWhileAnotherThreadMakesTheFirstClient) {
    expect_no_child_faults("first_client", {"0", "20", "50", "100", "200", "500"}, SANITIZED ? 4 : 40,
                           "the first client began");
}

// A client made, set up and connected by an exit handler that runs after the
// library's, with tracing on for every domain: it traces to the configured
// destination (standard output, or files in the folder it was given), each
// line written by the thread that traces it, whether it is the process's
// first client or tracing was set up (and its thread started) before the
// end. No tracing thread runs once the exit has begun, and the process ends
// cleanly.
TEST_F(ExitChildTest, AClientMadeAfterTheExitBeganTracesToItsConfiguredDestination) {
    const std::string base = testing::TempDir() + "exit_trace_" + std::to_string(::getpid());
    const std::string to_stdout = base + "_stdout.cfg";
    const std::string to_file = base + "_file.cfg";
    std::vector<std::string> made = {to_stdout, to_file};
    struct RemovedAtEnd {
        ~RemovedAtEnd() {
            for (const std::string& path : paths) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
        const std::vector<std::string>& paths;
    } removed{made};
    std::ofstream(to_stdout) << "* stdout\n";
    std::ofstream(to_file) << "* trace_file\n";
    const std::string marker = "client at exit\n";
    const std::string last = "client made at exit: connected, no tracing thread\n";
    // Lines of the client made at exit, which connects; an earlier client
    // only set parameters. A trace file has no folder until the set-up in
    // set_params, and begins after it.
    const std::vector<std::string> connect_traced = {"apps::StrandlinkImpl::connect [ENTER]",
                                                     "apps::StrandlinkImpl::connect [LEAVE]"};
    std::vector<std::string> traced = connect_traced;
    traced.insert(traced.begin(), "apps::StrandlinkImpl::set_params [ENTER]");
    const auto tail = [](const std::string& text) { return text.substr(text.size() > 300 ? text.size() - 300 : 0); };

    // To standard output.
    std::vector<std::vector<std::string>> commands;
    for (const char* first : {"first", "second"}) {
        for (const char* mode : {"return", "exit"}) {
            commands.push_back({EXIT_CHILD_PROGRAM, "client_at_exit", mode, address(), first});
        }
    }
    std::vector<std::string> environment = child_environment();
    environment.push_back("ZEB_BASECALL_TRACE_CONFIG=" + to_stdout);
    std::vector<ChildRun> runs =
            child_processes::run_side_by_side(commands, CHILDREN_AT_ONCE, CHILD_BOUNDS.ceiling, environment);
    for (std::size_t child = 0; child < runs.size(); ++child) {
        const std::string which = commands[child][4] + ", " + commands[child][2];
        EXPECT_TRUE(child_processes::exited_with(runs[child], 0)) << which << ": " << describe(runs[child]);
        const std::string& out = runs[child].out;
        const std::size_t exiting = out.find("exiting\n");
        const std::size_t at_exit = out.find(marker);
        ASSERT_TRUE(exiting != std::string::npos && at_exit != std::string::npos && exiting < at_exit)
                << which << ": " << tail(out);
        const std::string after = out.substr(at_exit + marker.size());
        for (const std::string& line : traced) {
            EXPECT_NE(after.find(line), std::string::npos) << which << ": no \"" << line << "\" at exit";
        }
        EXPECT_TRUE(after.size() >= last.size() && after.compare(after.size() - last.size(), last.size(), last) == 0)
                << which << ", standard output (" << out.size() << " bytes, its end):\n" << tail(out);
    }

    // To a trace file in the folder the client made at exit was given, named
    // with its client name.
    std::vector<std::string> folders;
    commands.clear();
    for (const char* mode : {"return", "exit"}) {
        std::string folder = base + "_" + mode + "_XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        folders.push_back(folder);
        made.push_back(folder);
        commands.push_back({EXIT_CHILD_PROGRAM, "client_at_exit", mode, address(), "first", folder});
    }
    environment = child_environment();
    environment.push_back("ZEB_BASECALL_TRACE_CONFIG=" + to_file);
    runs = child_processes::run_side_by_side(commands, CHILDREN_AT_ONCE, CHILD_BOUNDS.ceiling, environment);
    for (std::size_t child = 0; child < runs.size(); ++child) {
        const std::string& which = commands[child][2];
        EXPECT_TRUE(child_processes::exited_with(runs[child], 0)) << which << ": " << describe(runs[child]);
        EXPECT_EQ(runs[child].out, "exiting\n" + marker + last) << which;
        std::vector<std::string> files;
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(folders[child])) {
            files.push_back(entry.path().filename().string());
            text = child_processes::file_text(entry.path().string());
        }
        ASSERT_EQ(files.size(), 1u) << which << ": files in the trace folder";
        EXPECT_NE(files[0].find("_made_at_exit_"), std::string::npos) << which << ": " << files[0];
        for (const std::string& line : connect_traced) {
            EXPECT_NE(text.find(line), std::string::npos) << which << ": no \"" << line << "\" in " << files[0];
        }
    }
}

// What the busy threads do (see exit_child.cc).
INSTANTIATE_TEST_SUITE_P(Scenarios, ExitTest,
                         testing::Values(
                                 // Clients connecting to an address where nobody
                                 // answers, made and destroyed in a loop; on
                                 // two of the threads their state-change
                                 // handlers start connects of their own.
                                 "connect",
                                 // Good reads, one by one and in lists, coming
                                 // back aligned, barcoded and with modified
                                 // bases, collected on two threads with their
                                 // SAM and BED lines.
                                 "pass_good_reads",
                                 // Lists of 1000 reads refused for their last
                                 // read, which lacks "read_id": every read is
                                 // checked. Two clients, one logging each
                                 // refusal.
                                 "pass_bad_reads",
                                 // validate_read of a good and a bad read.
                                 "validate",
                                 // The one-shot queries of a server.
                                 "server_queries",
                                 // A connected client's queries: its
                                 // configuration, server, error, state.
                                 "engine_queries",
                                 // SAM lines to BAM records, BGZF blocks and
                                 // back to SAM lines.
                                 "bam",
                                 // Reads cloned and split, each copy and part
                                 // with a derived strand id.
                                 "split_reads"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
