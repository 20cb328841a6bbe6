// Trace lines and set-ups handed over while the process exits: the exit
// stops the tracing thread, and nothing handed over meanwhile may be lost,
// written twice or written out of its thread's order. Each case runs in a
// child process (this binary again) whose standard output is read after it
// has ended.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "common/trace_internal.h"

extern char** environ;

namespace trace_test {
struct ExitNumbered {};
struct ExitBacklog {};
struct ExitSetUp {};
struct ExitFork {};
}  // namespace trace_test

namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;
using tracing::TraceDomain;

constexpr char kChildVariable[] = "SL_TRACE_EXIT_CHILD";

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

bool child_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void configure(const std::string& text) {
    std::istringstream stream(text);
    tracing::testability::configure_trace_domains(stream);
}

// Ends the child the way the case asks: by returning from the test (and so
// from main) or by exit() on the spot.
void end_child() {
    if (child_flag("SL_EXIT_BY_CALL")) {
        std::exit(0);
    }
}

// ---------------------------------------------------------------------------
// In the child

// Lines each numbering thread hands over, at most (the exit then has a
// bounded amount to write).
constexpr unsigned kMostLinesPerThread = 300000;

std::atomic<unsigned> g_handed_over[2];

void hand_over_numbered_lines(int index) {
    const auto& context = TraceDomain<trace_test::ExitNumbered>::get_trace_context();
    const std::string name(1, static_cast<char>('A' + index));
    for (unsigned i = 0; i < kMostLinesPerThread; ++i) {
        context->write_message("op", name + " " + std::to_string(i));
        g_handed_over[index].store(i + 1);
    }
}

// Two threads hand over numbered lines while the process exits; with
// SL_BUSY the tracing thread has a long queue to write when the exit begins,
// so that the exit takes a while to stop it.
TEST(TraceExitChild, NumberedLinesAcrossTheExit) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceAtExitTest";
    }
    configure("trace_test::ExitNumbered stdout\ntrace_test::ExitBacklog stdout\n");
    for (int index = 0; index < 2; ++index) {
        std::thread(hand_over_numbered_lines, index).detach();
    }
    while (g_handed_over[0].load() < 1000 || g_handed_over[1].load() < 1000) {
        std::this_thread::yield();
    }
    if (child_flag("SL_BUSY")) {
        const auto& backlog = TraceDomain<trace_test::ExitBacklog>::get_trace_context();
        for (int i = 0; i < 20000; ++i) {
            backlog->write_message("op", "backlog");
        }
    }
    std::fprintf(stderr, "handed over before the exit: %u %u\n", g_handed_over[0].load(),
                 g_handed_over[1].load());
    end_child();
}

std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_release_writer{false};

void write_out(const char* prefix, const std::string& line) {
    const std::string whole = prefix + line + "\n";
    if (::write(1, whole.data(), whole.size()) < 0) {
        std::abort();
    }
}

// Whether the main thread waits in a futex: during the exit, the exit's
// wait for the tracing thread, which the first writer below holds up.
bool main_thread_waits() {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(::getpid()));
    std::ifstream file(path);
    std::string number;
    file >> number;
    return number == "202";
}

// Holds the tracing thread at the line "hold the worker", traced by the
// main thread as it ends, and runs `in_the_window` on another thread once the
// exit waits for the tracing thread; the tracing thread goes on when it
// returns. Lines go to standard output after `prefix`.
void while_the_exit_waits(const char* configuration, const char* prefix, void (*in_the_window)()) {
    static const char* s_prefix = prefix;
    configure(configuration);
    tracing::details::ActiveTraceContext::instance().set_custom_writer([](const std::string& line) {
        if (line.find("hold the worker") != std::string::npos) {
            while (!g_release_writer.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        write_out(s_prefix, line);
    });
    tracing::flush();
    // Registered after the trace output's exit handler: runs before it.
    std::atexit([] { g_exit_begun.store(true); });
    std::thread([in_the_window] {
        while (!g_exit_begun.load() || !main_thread_waits()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        in_the_window();
        g_release_writer.store(true);
    }).detach();
    TraceDomain<trace_test::ExitSetUp>::get_trace_context()->write_message("op", "hold the worker");
    end_child();
}

// A set-up made on another thread while the exit waits for the tracing
// thread: a new custom writer, then a line for it.
TEST(TraceExitChild, SetUpWhileTheExitStopsTheWorker) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceAtExitTest";
    }
    while_the_exit_waits("trace_test::ExitSetUp custom\n", "first: ", [] {
        tracing::details::ActiveTraceContext::instance().set_custom_writer(
                [](const std::string& line) { write_out("second: ", line); });
        TraceDomain<trace_test::ExitSetUp>::get_trace_context()->write_message("op", "after the set-up");
    });
}

// A child forked while the exit waits for the tracing thread, with a line
// held for the exit to write: the child traces at once (it has no tracing
// thread) and leaves the held line to its parent.
TEST(TraceExitChild, ForkWhileTheExitStopsTheWorker) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceAtExitTest";
    }
    while_the_exit_waits("trace_test::ExitSetUp custom\ntrace_test::ExitFork custom\n", "", [] {
        const auto& context = TraceDomain<trace_test::ExitFork>::get_trace_context();
        context->write_message("op", "held before the fork");
        const pid_t child = ::fork();
        if (child == 0) {
            context->write_message("op", "written by the forked child");
            ::_exit(0);
        }
        int status = -1;
        if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) {
            write_out("", "the forked child failed");
        }
        context->write_message("op", "held after the fork");
    });
}

// ---------------------------------------------------------------------------
// In the parent

struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one TraceExitChild case with the given extra environment. Killed
// only when its output has not grown for a minute: a hang, not slowness.
ChildRun run_child(const std::string& scenario, const std::vector<std::string>& extra_env) {
    const fs::path dir = fs::temp_directory_path() /
                         ("trace_exit_" + std::to_string(::getpid()) + "_" + scenario);
    fs::create_directories(dir);
    const fs::path out = dir / "out";
    const fs::path err = dir / "err";

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ZEB_BASECALL_TRACE_", 0) != 0) {
            env_text.push_back(entry);
        }
    }
    env_text.push_back(std::string(kChildVariable) + "=1");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TraceExitChild." + scenario;
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildRun run;
    if (spawned != 0) {
        run.err = "cannot start the child";
        return run;
    }
    auto last_change = std::chrono::steady_clock::now();
    std::uintmax_t last_size = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        std::error_code ignored;
        const std::uintmax_t size = fs::file_size(out, ignored) + fs::file_size(err, ignored);
        if (size != last_size) {
            last_size = size;
            last_change = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - last_change > std::chrono::minutes(1)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.out = read_file(out);
            run.err = "no output for a minute; killed\n" + read_file(err);
            fs::remove_all(dir);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out);
    run.err = read_file(err);
    fs::remove_all(dir);
    return run;
}

struct ExitWay {
    const char* name;
    std::vector<std::string> environment;
};

const std::vector<ExitWay>& exit_ways() {
    static const std::vector<ExitWay> ways = {
            {"main returns", {}},
            {"main returns, tracing thread busy", {"SL_BUSY=1"}},
            {"exit()", {"SL_EXIT_BY_CALL=1"}},
            {"exit(), tracing thread busy", {"SL_EXIT_BY_CALL=1", "SL_BUSY=1"}},
    };
    return ways;
}

TEST(TraceAtExitTest, NumberedLinesOfOtherThreadsAreWrittenOnceAndInOrder) {
    for (const ExitWay& way : exit_ways()) {
        SCOPED_TRACE(way.name);
        const ChildRun run = run_child("NumberedLinesAcrossTheExit", way.environment);
        ASSERT_EQ(run.status, 0) << run.err;
        unsigned before_exit[2] = {0, 0};
        ASSERT_EQ(std::sscanf(run.err.c_str(), "handed over before the exit: %u %u", &before_exit[0],
                              &before_exit[1]),
                  2)
                << run.err;

        // Each thread's numbers as they reached standard output.
        std::vector<unsigned> numbers[2];
        const std::string marker = "trace_test::ExitNumbered::op [TRACE]  ";
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find(marker);
            if (at == std::string::npos) {
                continue;
            }
            const std::string tail = line.substr(at + marker.size());
            ASSERT_TRUE(tail.size() > 2 && (tail[0] == 'A' || tail[0] == 'B') && tail[1] == ' ') << line;
            numbers[tail[0] - 'A'].push_back(static_cast<unsigned>(std::stoul(tail.substr(2))));
        }
        for (int index = 0; index < 2; ++index) {
            SCOPED_TRACE(std::string("thread ") + static_cast<char>('A' + index));
            const std::vector<unsigned>& seen = numbers[index];
            // Every line up to the last one written, once and in order; the
            // last may be followed by one whose thread the exit ended.
            for (std::size_t i = 0; i < seen.size(); ++i) {
                ASSERT_EQ(seen[i], i) << "after line " << (i == 0 ? 0 : seen[i - 1]) << " of "
                                      << seen.size() << " lines";
            }
            EXPECT_GE(seen.size(), before_exit[index]);
        }
    }
}

TEST(TraceAtExitTest, ASetUpWhileTheExitStopsTheTracingThreadTakesEffect) {
    for (const ExitWay& way : {exit_ways()[0], exit_ways()[2]}) {
        SCOPED_TRACE(way.name);
        const ChildRun run = run_child("SetUpWhileTheExitStopsTheWorker", way.environment);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("first: "), std::string::npos) << run.out;
        const std::size_t first = run.out.find("hold the worker");
        const std::size_t second = run.out.find("second: ");
        ASSERT_NE(first, std::string::npos) << run.out;
        ASSERT_NE(second, std::string::npos) << "the set-up was lost:\n" << run.out;
        EXPECT_LT(first, second) << run.out;
        EXPECT_NE(run.out.find("trace_test::ExitSetUp::op [TRACE]  after the set-up", second), std::string::npos)
                << run.out;
    }
}

}  // namespace

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(TraceAtExitTest, AChildForkedWhileTheExitStopsTheTracingThreadTracesAndLeavesTheHeldLines) {
    for (const ExitWay& way : {exit_ways()[0], exit_ways()[2]}) {
        SCOPED_TRACE(way.name);
        const ChildRun run = run_child("ForkWhileTheExitStopsTheWorker", way.environment);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(count_of(run.out, "the forked child failed"), 0u) << run.out;
        EXPECT_EQ(count_of(run.out, "[TRACE]  written by the forked child"), 1u) << run.out;
        EXPECT_EQ(count_of(run.out, "[TRACE]  held before the fork"), 1u) << run.out;
        EXPECT_EQ(count_of(run.out, "[TRACE]  held after the fork"), 1u) << run.out;
        EXPECT_LT(run.out.find("hold the worker"), run.out.find("held before the fork")) << run.out;
        EXPECT_LT(run.out.find("held before the fork"), run.out.find("held after the fork")) << run.out;
    }
}

}  // namespace
