// A program that makes a client, brings it to a state, and forks; the child
// ends with the client it inherited (inherited_client_test.cpp):
//
//     api_inherited_client_child ADDRESS STATE ENDING
//
// STATE, the client's at the fork: idle (never connected), connected,
// disconnected, finished (connected, a read called, finish), handling
// (connected, and the state-change handler inside its call for that change,
// holding a record of it that only its thread, the library's, reaches).
// ENDING, the child's:
//   return       returns from main, the client a local ended on the way
//   exit_static  calls exit(), the client in static storage
//   delete       deletes the client (made with new), then returns
//   lose         loses the client (made with new) for a while, then finds it
//                and deletes it; under the address sanitizer, a leak check
//                before finds nothing, and one while it is lost finds it
//   calls        calls every public member, checking each answer, then
//                returns from main
//   grandchild   forks again; the grandchild does as `calls`, the child
//                waits for it and returns from main
//
// The child's leak checks count what the stacks of the parent's other threads
// reach at the fork as in use: it is theirs, not the child's leak.
//
// The parent waits for its child, killing it as hung once it reports no step
// for a minute, lets a held handler call go, then passes reads over the same
// client (connecting first unless it was connected at the fork) and checks
// that each comes back once. It ends with status 0 when every step of both
// sides did what it should; the reason for any other status is on standard
// error.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apps/strandlink.h"
#include "tests/api/api_support.h"
#include "tests/api/child_progress.h"
#include "tests/parent_threads.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// A child's leak check at exit sees the memory of its own thread, and what
// the stacks of its parent's threads reach (see run()). Each of the parent's
// threads kept thread-specific data of the logging and threading libraries,
// which nothing else reaches, and which the C library forgets in the child:
// the check would report it. The abandoned client itself is checked: the
// library lists it, and a client the child loses is reported (see lose).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libboost_log.so\n"
           "leak:libboost_thread.so\n";
}

namespace {

using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Result;
using apps::Strandlink;

// Where exit_static keeps the client: destroyed by exit().
std::optional<Strandlink> g_static_client;
// Where delete and lose keep it.
std::unique_ptr<Strandlink> g_heap_client;

std::atomic<int> failures{0};

void check(bool good, const std::string& what) {
    if (!good) {
        ++failures;
        std::fprintf(stderr, "%d: %s\n", static_cast<int>(::getpid()), what.c_str());
    }
    child_progress::report();
}

// What a call on an inherited client says of it.
bool tells_inherited(const std::string& text) {
    return text.find("created in another process, from which this one was forked") != std::string::npos &&
           text.find("Create a new Strandlink in this process") != std::string::npos;
}

// Whether the read is still the caller's: its id and its samples are there.
bool still_has(const apps::Read& read, std::uint64_t tag) {
    std::string* id = nullptr;
    return read.get_readholder().read_tag == tag && read.get_metadata().extract("read_id", id) &&
           *id == "read-" + std::to_string(tag) && !read.get_readholder().datasets.empty();
}

// Every public member of an inherited client: each answers at once, without
// effect, with the failure that fits it.
void call_everything(Strandlink& client) {
    check(client.set_params(api_support::quick_params()) == Result::failed, "set_params is not failed");
    check(client.set_state_change_handler([](ConnectionStatus, ConnectionStatus, std::string) {}) == Result::failed,
          "set_state_change_handler is not failed");
    check(client.set_priority(apps::Read::Priority::HIGH_PRIORITY) == Result::failed, "set_priority is not failed");
    check(client.set_callback_function([] {}) == Result::failed, "set_callback_function is not failed");
    check(client.get_status() == ConnectionStatus::error, "status " + to_string(client.get_status()));
    check(tells_inherited(client.get_error_message()), "error message: " + client.get_error_message());
    // The process's report, of the clients it made: none.
    const std::string state = client.get_internal_state();
    check(state.find('{') != std::string::npos && state.find("Strandlink") == std::string::npos,
          "internal state: " + state.substr(0, 200));

    apps::Read read = api_support::make_read(900);
    check(client.pass_read(read, 100) == PassReadResult::not_accepting_reads, "pass_read is not not_accepting_reads");
    check(still_has(read, 900), "pass_read took the read");
    std::vector<apps::Read> reads;
    for (std::uint64_t tag = 901; tag <= 903; ++tag) {
        reads.push_back(api_support::make_read(tag));
    }
    check(client.pass_reads(reads, 100) == PassReadResult::not_accepting_reads,
          "pass_reads is not not_accepting_reads");
    check(reads.size() == 3, "pass_reads left " + std::to_string(reads.size()) + " reads");
    for (std::size_t i = 0; i < reads.size(); ++i) {
        check(still_has(reads[i], 901 + i), "pass_reads changed read " + std::to_string(i));
    }
    std::string why = "unchanged";
    check(!client.validate_read(read, why) && tells_inherited(why), "validate_read: " + why);
    check(client.num_completed_reads() == 0, "num_completed_reads is not 0");
    check(client.num_buffered_samples() == 0, "num_buffered_samples is not 0");
    std::vector<std::vector<apps::Read>> completed(1);
    client.get_completed_reads(completed);
    check(completed.size() == 1, "get_completed_reads gave " + std::to_string(completed.size() - 1) + " groups");
    client.no_more_data();
    check(client.finish(2) == Result::failed, "finish is not failed");
    check(client.connect() == Result::failed, "connect is not failed");
    check(client.disconnect() == Result::failed, "disconnect is not failed");
    kelp::data_wrappers::v2::Metadata config;
    check(client.get_basecalling_config(config) == Result::failed, "get_basecalling_config is not failed");
    std::string header = "kept";
    check(client.get_alignment_sam_header(header) == Result::failed && header == "kept",
          "get_alignment_sam_header is not failed, or changed its argument");
    apps::ConnectedServerInfo info;
    info.client_uid = "kept";
    check(client.get_connected_server_info(info) == Result::failed && info.client_uid == "kept",
          "get_connected_server_info is not failed, or changed its argument");
    check(client.get_status() == ConnectionStatus::error, "status afterwards " + to_string(client.get_status()));
}

// The handling state's handler call: begun, and let go by the program once
// its child has ended.
std::atomic<bool> g_handling{false};
std::atomic<bool> g_let_handler_go{false};

// In its call for the change to connected (the first), keeps a record of the
// change, which only its own thread reaches, and stays in the call until the
// program lets it go.
void hold_record_of_change(ConnectionStatus from, ConnectionStatus to, std::string message) {
    if (to != ConnectionStatus::connected || g_handling.exchange(true)) {
        return;
    }
    const std::string record = "from " + to_string(from) + " to " + to_string(to) + ", told " + message;
    while (!g_let_handler_go.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    check(record.find(" to connected") != std::string::npos, "the handler's record: " + record);
}

#if defined(__SANITIZE_ADDRESS__)
// A pointer in a form no leak check takes for one.
constexpr std::uintptr_t DISGUISE = 0x5a5a5a5a5a5a5a5aULL;

__attribute__((noinline)) std::uintptr_t lose(std::unique_ptr<Strandlink>& client) {
    return reinterpret_cast<std::uintptr_t>(client.release()) ^ DISGUISE;
}

// Whether leak checks run: not when the options turn them off (the last
// setting wins).
bool leak_checks_on() {
    const char* const options = std::getenv("ASAN_OPTIONS");
    const std::string text = options != nullptr ? options : "";
    const std::string setting = "detect_leaks=";
    const std::size_t at = text.rfind(setting);
    return at == std::string::npos || (text.compare(at + setting.size(), 1, "0") != 0 &&
                                       text.compare(at + setting.size(), 5, "false") != 0);
}

struct LeakCheck {
    bool found;
    std::string report;  // also written to standard error
};

// A leak check now, its report taken from standard error on the way.
LeakCheck check_for_leaks() {
    char path[] = "/tmp/inherited_client_leaks_XXXXXX";
    const int file = ::mkstemp(path);
    if (file < 0) {
        return {__lsan_do_recoverable_leak_check() != 0, ""};
    }
    ::unlink(path);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    const bool found = __lsan_do_recoverable_leak_check() != 0;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    ::lseek(file, 0, SEEK_SET);
    while ((got = ::read(file, buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(file);
    std::fputs(report.c_str(), stderr);
    return {found, report};
}
#endif

// The child loses its client for a while, then finds it and deletes it. A
// leak check sees what the child's memory reaches: nothing lost before, the
// client and its implementation while it is lost (the implementation leaked
// with it, reached through it alone).
void lose_and_find(std::unique_ptr<Strandlink>& client, const std::string& address) {
    // A client of the child's own, made and ended: the state registry then
    // forgets the parent's clients, which it listed until then.
    { Strandlink own(address, api_support::HAC, "", false); }
    child_progress::report();
#if defined(__SANITIZE_ADDRESS__)
    if (leak_checks_on()) {
        check(!check_for_leaks().found, "a leak check found memory lost before the child lost any");
        const std::uintptr_t disguised = lose(client);
        const LeakCheck lost = check_for_leaks();
        check(lost.found && lost.report.find("StrandlinkImpl") != std::string::npos,
              "a leak check did not find the client the child lost, with its implementation");
        client.reset(reinterpret_cast<Strandlink*>(disguised ^ DISGUISE));
    }
#endif
    client.reset();
    child_progress::report();
}

// A child that reports no step for this long is hung: each of its steps is
// short (the longest, its exit with a leak check under a sanitizer, takes
// seconds on a loaded machine), and a child that ends its inherited client by
// waiting for the parent's threads, which it does not have, gets no further.
// Shorter than the test's bound for a program that makes no progress, so
// that the program, not the test, ends its child. The program's own waits
// before the fork (for its handler's call, for its threads to sleep) give up
// after as long with no step, saying what they waited for.
constexpr std::chrono::seconds CHILD_QUIET{60};

// Waits for `pid` for as long as it (or a child of its) reports steps, then
// kills it as hung. True when it ended with status 0.
bool waited_for(pid_t pid, const char* who) {
    using Clock = std::chrono::steady_clock;
    long steps = child_progress::steps();
    auto last_step = Clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        const auto now = Clock::now();
        const long steps_now = child_progress::steps();
        if (steps_now != steps) {
            steps = steps_now;
            last_step = now;
        } else if (now - last_step > CHILD_QUIET) {
            // The child's group: a grandchild goes with it.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "%s hung: no step for %d s (after %ld steps of the program and its children), "
                         "killed\n", who, static_cast<int>(CHILD_QUIET.count()), steps);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with %s %d\n", who, WIFEXITED(status) ? "status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        return false;
    }
    return true;
}

// The parent's client after the child: reads passed over it come back, each
// once.
void parent_reads_come_back(Strandlink& client, bool connected) {
    if (!connected) {
        check(client.get_status() == ConnectionStatus::disconnected,
              "parent's status " + to_string(client.get_status()));
        check(client.connect() == Result::success, "parent's connect: " + client.get_error_message());
    }
    check(client.get_status() == ConnectionStatus::connected, "parent's status " + to_string(client.get_status()));
    constexpr std::uint64_t FIRST = 100;
    constexpr std::uint64_t COUNT = 8;
    for (std::uint64_t tag = FIRST; tag < FIRST + COUNT; ++tag) {
        apps::Read read = api_support::make_read(tag);
        check(client.pass_read(read, 60000) == PassReadResult::success, "parent's pass_read");
    }
    const auto groups = api_support::collect(client, COUNT);
    std::map<std::uint64_t, int> times;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            ++times[read.get_readholder().read_tag];
        }
    }
    for (std::uint64_t tag = FIRST; tag < FIRST + COUNT; ++tag) {
        check(times[tag] == 1, "read " + std::to_string(tag) + " came back " + std::to_string(times[tag]) + " times");
    }
    check(times.size() == COUNT, "reads of other tags came back");
    check(client.disconnect() == Result::success, "parent's disconnect");
}

// Brings the client to `state`; false when it did not get there.
bool bring_to(Strandlink& client, const std::string& state) {
    check(client.set_params(api_support::quick_params()) == Result::success, "set_params");
    if (state == "idle") {
        return true;
    }
    if (state == "handling") {
        check(client.set_state_change_handler(hold_record_of_change) == Result::success,
              "set_state_change_handler");
    }
    check(client.connect() == Result::success, "connect: " + client.get_error_message());
    if (state == "handling") {
        // The handler is called on the library's thread, after connect: the
        // call is the one step awaited here.
        const auto connected = std::chrono::steady_clock::now();
        while (!g_handling.load()) {
            if (std::chrono::steady_clock::now() - connected > CHILD_QUIET) {
                check(false, "the state-change handler was not called for the change to connected within " +
                                     std::to_string(CHILD_QUIET.count()) + " s of connect's success; status " +
                                     to_string(client.get_status()));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        child_progress::report();
    } else if (state == "disconnected") {
        check(client.disconnect() == Result::success, "disconnect");
    } else if (state == "finished") {
        apps::Read read = api_support::make_read(1);
        check(client.pass_read(read, 60000) == PassReadResult::success, "pass_read before the fork");
        check(client.finish(60) == Result::success, "finish before the fork");
        check(api_support::collect(client, 1).size() == 1, "the read before the fork came back");
    }
    return failures == 0;
}

// The stacks of the parent's threads once they all sleep. Here a thread
// inside the sanitizer's allocator at the fork would be one the last call
// started (the logging backend after set_params); the test is about the
// client, not that. Each step of the wait is one of the program's; a wait
// with none for as long as a child may take gives up, saying which threads
// stayed awake.
test_support::SleepingThreads stacks_once_threads_sleep() {
    return test_support::stacks_once_threads_sleep([] { child_progress::report(); }, CHILD_QUIET);
}

// The child's way when it ends by losing its client: that happens in main,
// once run() has returned, so that no frame still holds a pointer to it.
constexpr int LOSE_IN_MAIN = -1;

// The program up to its end; the status to end with, or LOSE_IN_MAIN.
__attribute__((noinline)) int run(const std::string& address, const std::string& state, const std::string& ending) {
    Strandlink local(address, api_support::HAC, "", false);
    Strandlink* client = &local;
    if (ending == "exit_static") {
        client = &g_static_client.emplace(address, api_support::HAC, "", false);
    } else if (ending == "delete" || ending == "lose") {
        g_heap_client = std::make_unique<Strandlink>(address, api_support::HAC, "", false);
        client = g_heap_client.get();
    }
    if (!bring_to(*client, state)) {
        return 3;
    }

    // What only the parent's other threads reach at the fork is theirs, not
    // a leak of the child's: the child's leak checks scan their stacks too.
    const test_support::SleepingThreads parents_threads = stacks_once_threads_sleep();
    if (!parents_threads.all_asleep()) {
        check(false, parents_threads.stalled);
        return 6;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 4;
    }
    if (child == 0) {
        // A group of its own with its child, killed together if hung.
        ::setpgid(0, 0);
        test_support::reach_from_parents_threads(parents_threads.stacks);
        child_progress::report();
        if (ending == "exit_static") {
            std::exit(0);
        }
        if (ending == "delete") {
            g_heap_client.reset();
            child_progress::report();
        } else if (ending == "lose") {
            return LOSE_IN_MAIN;
        } else if (ending == "calls") {
            call_everything(*client);
        } else if (ending == "grandchild") {
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                call_everything(*client);
                return failures == 0 ? 0 : 5;
            }
            check(grandchild > 0 && waited_for(grandchild, "grandchild"), "grandchild");
            call_everything(*client);
        }
        return failures == 0 ? 0 : 5;
    }

    check(waited_for(child, "child"), "child");
    g_let_handler_go = true;
    parent_reads_come_back(*client, state == "connected" || state == "handling");
    // Ended here, as the local one is, not by the exit.
    g_heap_client.reset();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: api_inherited_client_child ADDRESS STATE ENDING\n");
        return 2;
    }
    child_progress::report();
    const int status = run(argv[1], argv[2], argv[3]);
    if (status != LOSE_IN_MAIN) {
        return status;
    }
    lose_and_find(g_heap_client, argv[1]);
    return failures == 0 ? 0 : 5;
}
