// A program that makes a client, brings it to a state, and forks; the child
// ends with the client it inherited (inherited_client_test.cpp):
//
//     api_inherited_client_child ADDRESS STATE ENDING
//
// STATE, the client's at the fork: idle (never connected), connected,
// disconnected, finished (connected, a read called, finish).
// ENDING, the child's:
//   return       returns from main, the client a local of main
//   exit_static  calls exit(), the client in static storage
//   delete       deletes the client (made with new), then returns
//   calls        calls every public member, checking each answer, then
//                returns from main
//   grandchild   forks again; the grandchild does as `calls`, the child
//                waits for it and returns from main
//
// The parent waits for its child, killing it as hung should it not end within
// a minute, then passes reads over the same client (connecting first unless
// it was connected at the fork) and checks that each comes back once. It
// ends with status 0 when every step of both sides did what it should; the
// reason for any other status is on standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apps/strandlink.h"
#include "tests/api/api_support.h"
#include "tests/api/child_progress.h"

// A child's leak check at exit sees the memory of its own threads only. Each
// of the parent's threads kept thread-specific data of the logging and
// threading libraries, reachable from that thread alone; the child has a copy
// of it but not the thread, and the check would report it. The abandoned
// client itself is reachable, and is checked.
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

int failures = 0;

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

// Waits for `pid` for a minute at the most, then kills it: a child that ends
// its inherited client makes no progress while it waits for the parent's
// threads, which it does not have. True when it ended with status 0.
bool waited_for(pid_t pid, const char* who) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The child's group: a grandchild goes with it.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::fprintf(stderr, "%s hung: killed after 60 s\n", who);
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
    check(client.connect() == Result::success, "connect: " + client.get_error_message());
    if (state == "disconnected") {
        check(client.disconnect() == Result::success, "disconnect");
    } else if (state == "finished") {
        apps::Read read = api_support::make_read(1);
        check(client.pass_read(read, 60000) == PassReadResult::success, "pass_read before the fork");
        check(client.finish(60) == Result::success, "finish before the fork");
        check(api_support::collect(client, 1).size() == 1, "the read before the fork came back");
    }
    return failures == 0;
}

// Waits until every other thread of the process sleeps, seen so twice in a
// row, for ten seconds at the most. The address sanitizer's allocator takes
// no lock around a fork: a child forked while another thread is inside it
// finds its lock held for good, and hangs in its first allocation of that
// size or in its leak check at exit (a limit the README names). Here that
// would be a thread the last call started (the logging backend after
// set_params); the test is about the client, not that.
void fork_when_threads_sleep() {
    const auto others_sleep = [] {
        const std::string self = std::to_string(::gettid());
        DIR* tasks = ::opendir("/proc/self/task");
        if (tasks == nullptr) {
            return true;
        }
        bool sleeping = true;
        while (const dirent* entry = ::readdir(tasks)) {
            const std::string tid = entry->d_name;
            if (tid[0] == '.' || tid == self) {
                continue;
            }
            std::ifstream stat("/proc/self/task/" + tid + "/stat");
            std::string text;
            std::getline(stat, text);
            const std::size_t after_name = text.rfind(')');
            if (after_name != std::string::npos && after_name + 2 < text.size() && text[after_name + 2] != 'S') {
                sleeping = false;
            }
        }
        ::closedir(tasks);
        return sleeping;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int in_a_row = 0;
    while (in_a_row < 2 && std::chrono::steady_clock::now() < deadline) {
        in_a_row = others_sleep() ? in_a_row + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: api_inherited_client_child ADDRESS STATE ENDING\n");
        return 2;
    }
    const std::string address = argv[1];
    const std::string state = argv[2];
    const std::string ending = argv[3];
    child_progress::report();

    Strandlink local(address, api_support::HAC, "", false);
    std::unique_ptr<Strandlink> heap;
    Strandlink* client = &local;
    if (ending == "exit_static") {
        client = &g_static_client.emplace(address, api_support::HAC, "", false);
    } else if (ending == "delete") {
        heap = std::make_unique<Strandlink>(address, api_support::HAC, "", false);
        client = heap.get();
    }
    if (!bring_to(*client, state)) {
        return 3;
    }

    fork_when_threads_sleep();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return 4;
    }
    if (child == 0) {
        // A group of its own with its child, killed together if hung.
        ::setpgid(0, 0);
        child_progress::report();
        if (ending == "exit_static") {
            std::exit(0);
        }
        if (ending == "delete") {
            heap.reset();
            child_progress::report();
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
    parent_reads_come_back(*client, state == "connected");
    return failures == 0 ? 0 : 1;
}
