#pragma once

// Children forked by a test from a process with busy threads. One that waits
// for something that will not come (a lock its parent's thread held at the
// fork) makes no progress and is killed as hung; one that is only slow (a
// loaded machine shares a core among dozens of threads) goes on for as long
// as it makes progress. A child's progress is its own reports
// (ForkedChildrenProgress) or, for children that report none, another child
// of the group ending.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

struct ForkedChildrenOutcome {
    int hung = 0;    // killed after making no progress for the quiet period
    int failed = 0;  // ended other than by _exit(0), or still going at the ceiling
};

// Made before the forks; a child calls report() at every step it gets
// through, and the parent's wait reads the reports. A report is one write of
// the child's pid into a pipe, so it is whole even when children write at
// once, and needs nothing a fork could leave held.
class ForkedChildrenProgress {
public:
    ForkedChildrenProgress() {
        if (::pipe2(m_pipe, O_CLOEXEC) == 0) {
            ::fcntl(m_pipe[0], F_SETFL, ::fcntl(m_pipe[0], F_GETFL) | O_NONBLOCK);
        } else {
            m_pipe[0] = m_pipe[1] = -1;
        }
    }
    ~ForkedChildrenProgress() {
        for (const int fd : m_pipe) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ForkedChildrenProgress(const ForkedChildrenProgress&) = delete;
    ForkedChildrenProgress& operator=(const ForkedChildrenProgress&) = delete;

    bool usable() const { return m_pipe[0] >= 0; }

    // In a child: one more step done.
    void report() const {
        const pid_t pid = ::getpid();
        while (::write(m_pipe[1], &pid, sizeof pid) < 0 && errno == EINTR) {
        }
    }

    // In the parent: calls `seen(pid)` for every report not yet taken.
    template <typename Seen>
    void take(Seen&& seen) const {
        pid_t pids[256];
        ssize_t got = 0;
        while ((got = ::read(m_pipe[0], pids, sizeof pids)) > 0) {
            for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(pid_t)); ++i) {
                seen(pids[i]);
            }
        }
    }

private:
    int m_pipe[2];
};

namespace forked_children_detail {

inline ForkedChildrenOutcome wait(const std::vector<pid_t>& children, const ForkedChildrenProgress* progress,
                                  std::chrono::seconds quiet, std::chrono::seconds ceiling) {
    using Clock = std::chrono::steady_clock;
    ForkedChildrenOutcome outcome;
    const auto start = Clock::now();
    std::map<pid_t, Clock::time_point> last_progress;
    for (const pid_t pid : children) {
        last_progress[pid] = start;
    }
    const auto end_child = [&](pid_t pid, int status) {
        last_progress.erase(pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++outcome.failed;
        }
    };
    while (!last_progress.empty()) {
        const auto now = Clock::now();
        if (progress != nullptr) {
            progress->take([&](pid_t pid) {
                const auto child = last_progress.find(pid);
                if (child != last_progress.end()) {
                    child->second = now;
                }
            });
        }
        bool any_ended = false;
        for (auto child = last_progress.begin(); child != last_progress.end();) {
            const pid_t pid = child->first;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ++child;
                end_child(pid, status);
                any_ended = true;
                continue;
            }
            const bool stalled = now - child->second > quiet;
            if (stalled || now - start > ceiling) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++child;
                last_progress.erase(pid);
                ++(stalled ? outcome.hung : outcome.failed);
                continue;
            }
            ++child;
        }
        // Children that report nothing show that the group gets on by
        // ending, one after another.
        if (any_ended && progress == nullptr) {
            for (auto& child : last_progress) {
                child.second = now;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return outcome;
}

}  // namespace forked_children_detail

// Waits for `children`, which report nothing: a child is hung once no child
// of the group has ended for `quiet`.
inline ForkedChildrenOutcome wait_for_forked_children(const std::vector<pid_t>& children,
                                                      std::chrono::seconds quiet) {
    // Endings are as many as the children: no ceiling is needed.
    return forked_children_detail::wait(children, nullptr, quiet, std::chrono::hours(24));
}

// Waits for `children`, which report through `progress`: a child is hung once
// it has reported nothing for `quiet` (counted from the start of the wait
// before its first report); one still going at `ceiling` after the start
// counts as failed.
inline ForkedChildrenOutcome wait_for_forked_children(const std::vector<pid_t>& children,
                                                      const ForkedChildrenProgress& progress,
                                                      std::chrono::seconds quiet, std::chrono::seconds ceiling) {
    return forked_children_detail::wait(children, &progress, quiet, ceiling);
}

// Forks `children` children, in batches whose children run side by side, a
// millisecond apart. A child runs `child()` on its only thread and ends with
// its result, without its parent's exit handlers; it reports its steps
// through `progress`, and is hung once it gets through none for five minutes.
// A fork that fails counts as a failed child.
template <typename Child>
ForkedChildrenOutcome fork_in_batches(int children, int batch, const ForkedChildrenProgress& progress, Child child) {
    ForkedChildrenOutcome total;
    for (int forked = 0; forked < children; forked += batch) {
        std::vector<pid_t> pids;
        for (int i = 0; i < batch && forked + i < children; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::_exit(child());
            }
            if (pid < 0) {
                ++total.failed;
                continue;
            }
            pids.push_back(pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const ForkedChildrenOutcome outcome =
                wait_for_forked_children(pids, progress, std::chrono::minutes(5), std::chrono::hours(24));
        total.hung += outcome.hung;
        total.failed += outcome.failed;
    }
    return total;
}

// Forks one child that runs `check()` on its only thread and ends without its
// parent's exit handlers: with 0 when it returns nullptr, else with 1 once it
// has written what was wrong ("forked child: ...") to standard error. The
// child reports nothing; it is hung once it has run five minutes. A fork
// that fails counts as a failed child.
template <typename Check>
ForkedChildrenOutcome run_in_forked_child(Check check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char* const wrong = check();
        if (wrong != nullptr) {
            std::fprintf(stderr, "forked child: %s\n", wrong);
        }
        ::_exit(wrong == nullptr ? 0 : 1);
    }
    if (pid < 0) {
        ForkedChildrenOutcome not_forked;
        not_forked.failed = 1;
        return not_forked;
    }
    return wait_for_forked_children({pid}, std::chrono::minutes(5));
}

}  // namespace test_support
