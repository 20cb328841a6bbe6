// A program whose process's first client is made on one thread while its main
// thread forks children (fork_first_client_test.cpp):
//
//     api_fork_first_client_child ADDRESS DELAY_US CHILDREN OUT_DIR [QUIET_S]
//
// A thread makes, sets up and connects the process's first client; DELAY_US
// microseconds after it began, the main thread forks CHILDREN children one
// after another, so that the forks fall at every step of that first client.
// Each child sends its standard output and error to files of its own in
// OUT_DIR, makes its own client, logs one line to each stream, connects,
// passes a read and gets it back. The program waits for the children (one
// making no progress for QUIET_S seconds, five minutes unless given, is hung) and checks that each child's
// two lines reached its files once each. It prints one line,
//
//     children N hung H failed F lines_missing M lines_twice T
//
// and ends with status 0 when every child went its whole way and every line
// was written once, 1 otherwise.

#include "apps/strandlink.h"
#include "common/logger.h"
#include "tests/api/api_support.h"
#include "tests/api/child_progress.h"
#include "tests/api/first_client_way.h"
#include "tests/common/forked_children.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using apps::Strandlink;

std::string line_of(int child, const char* stream) {
    return "child " + std::to_string(child) + " writes this line once to standard " + stream;
}

std::string file_of(const std::string& out_dir, int child, const char* stream) {
    return out_dir + "/child-" + std::to_string(child) + "." + stream;
}

// Sends the stream `fd` to a file; async-signal-safe, as the first steps of a
// child of a threaded process must be.
bool redirect(int fd, const std::string& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || ::dup2(file, fd) < 0) {
        return false;
    }
    ::close(file);
    return true;
}

// The child's whole way, with its two lines logged once its client is made;
// 0 when every step did what it should.
int child_main(const std::string& address, int child, const test_support::ForkedChildrenProgress& progress) {
    return first_client_way::run(address, progress, [child] {
        SL_LOG(warning) << line_of(child, "error");
        SL_LOG(message) << line_of(child, "output");
    });
}

int times_in(const std::string& path, const std::string& line) {
    std::ifstream file(path);
    std::string text;
    int times = 0;
    while (std::getline(file, text)) {
        times += text.find(line) != std::string::npos ? 1 : 0;
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: api_fork_first_client_child ADDRESS DELAY_US CHILDREN OUT_DIR [QUIET_S]\n");
        return 2;
    }
    const std::string address = argv[1];
    const long delay_us = std::strtol(argv[2], nullptr, 10);
    const int children = static_cast<int>(std::strtol(argv[3], nullptr, 10));
    const std::string out_dir = argv[4];
    const std::chrono::seconds quiet(argc == 6 ? std::strtol(argv[5], nullptr, 10) : 300);
    // Made before any thread: its first use is not a child's.
    child_progress::report();
    test_support::ForkedChildrenProgress progress;
    if (!progress.usable()) {
        return 2;
    }

    std::atomic<bool> making{false};
    std::thread([&address, &making] {
        making = true;
        auto* client = new Strandlink(address, api_support::HAC, "", false);
        client->set_params(first_client_way::params("first_client"));
        client->connect();
    }).detach();
    while (!making.load()) {
    }
    if (delay_us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }

    std::vector<pid_t> pids;
    for (int child = 0; child < children; ++child) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!redirect(STDOUT_FILENO, file_of(out_dir, child, "output")) ||
                !redirect(STDERR_FILENO, file_of(out_dir, child, "error"))) {
                ::_exit(9);
            }
            ::_exit(child_main(address, child, progress));
        }
        if (pid > 0) {
            pids.push_back(pid);
        }
    }
    const test_support::ForkedChildrenOutcome outcome = test_support::wait_for_forked_children(
            pids, progress, quiet, std::chrono::hours(1));
    child_progress::report();

    int missing = 0;
    int twice = 0;
    for (int child = 0; child < children; ++child) {
        for (const char* stream : {"error", "output"}) {
            const int times = times_in(file_of(out_dir, child, stream), line_of(child, stream));
            missing += times == 0 ? 1 : 0;
            twice += times > 1 ? 1 : 0;
        }
    }
    std::printf("children %d hung %d failed %d lines_missing %d lines_twice %d\n", children, outcome.hung,
                outcome.failed, missing, twice);
    std::fflush(stdout);
    const bool good = static_cast<int>(pids.size()) == children && outcome.hung == 0 && outcome.failed == 0 &&
                      missing == 0 && twice == 0;
    // The first client's thread is still going: no static object is torn
    // down under it.
    std::_Exit(good ? 0 : 1);
}
