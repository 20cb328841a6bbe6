#pragma once

// Children forked by a test from a process with busy threads: each is given
// until a shared deadline to end; one still there then waits for something
// that will not come (a lock its parent's thread held at the fork) and is
// killed.

#include <chrono>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

struct ForkedChildrenOutcome {
    int hung = 0;    // killed at the deadline
    int failed = 0;  // ended other than by _exit(0)
};

inline ForkedChildrenOutcome wait_for_forked_children(const std::vector<pid_t>& children,
                                                      std::chrono::seconds bound) {
    ForkedChildrenOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const pid_t pid : children) {
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ++outcome.hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++outcome.failed;
        }
    }
    return outcome;
}

}  // namespace test_support
