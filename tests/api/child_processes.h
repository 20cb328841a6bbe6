#pragma once

// Child processes of the api tests, run side by side: under a sanitizer each
// child spends seconds starting, running and ending, mostly on threads that
// take turns, so children one after another leave most of the machine idle.
// A child that reports its progress (child_progress.h) is hung only once it
// stops making any: on a loaded machine a child may take many times its usual
// time, and goes on for as long as it gets on.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/api/child_progress.h"

extern char** environ;

namespace child_processes {

struct Run {
    int status = -1;  // as from waitpid; -1: did not start, or was killed
    std::string out;
    std::string err;
    std::string killed;  // why the child was killed, if it was
};

// When a child is killed: once it has made no progress for `quiet` (since
// its start, or its last report), or once it has run for `ceiling`.
struct Bounds {
    std::chrono::seconds quiet;
    std::chrono::seconds ceiling;
};

// A ceiling never reached: a child that reports its progress is then killed
// only once it makes none, however long a loaded machine makes it run.
constexpr std::chrono::seconds NO_CEILING = std::chrono::hours(24 * 365);

inline std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs each of `commands` (the program, then its arguments), up to `at_once`
// at a time, with this process's environment and `extra_environment`
// ("NAME=value"), each one's output going to files of its own and its
// progress reports to a file of its own; a child is killed as `bounds` say.
// Returns once all have ended, their runs in the order of `commands`.
inline std::vector<Run> run_side_by_side(const std::vector<std::vector<std::string>>& commands, std::size_t at_once,
                                         Bounds bounds, const std::vector<std::string>& extra_environment = {}) {
    using Clock = std::chrono::steady_clock;
    struct Running {
        std::size_t index;
        pid_t pid;
        Clock::time_point started;
        Clock::time_point last_progress;
        off_t reported;  // the size of its progress file then
    };
    std::vector<std::string> environment(extra_environment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    const std::string base = testing::TempDir() + "child_" + std::to_string(::getpid()) + "_";
    const auto out_path = [&](std::size_t index) { return base + std::to_string(index) + ".out"; };
    const auto err_path = [&](std::size_t index) { return base + std::to_string(index) + ".err"; };
    const auto progress_path = [&](std::size_t index) { return base + std::to_string(index) + ".progress"; };
    const auto progress_size = [&](std::size_t index) {
        struct stat file {};
        return ::stat(progress_path(index).c_str(), &file) == 0 ? file.st_size : off_t(0);
    };
    std::vector<Run> runs(commands.size());
    const auto finish = [&](std::size_t index, int status) {
        runs[index].status = status;
        runs[index].out = file_text(out_path(index));
        runs[index].err += file_text(err_path(index));
        std::remove(out_path(index).c_str());
        std::remove(err_path(index).c_str());
        std::remove(progress_path(index).c_str());
    };
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < commands.size() || !running.empty()) {
        while (next < commands.size() && running.size() < at_once) {
            const std::size_t index = next++;
            std::vector<std::string> args = commands[index];
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            std::fclose(std::fopen(progress_path(index).c_str(), "w"));
            // First, so that it wins over one this process may have been given.
            std::vector<std::string> child_environment{std::string(child_progress::FILE_VARIABLE) + "=" +
                                                       progress_path(index)};
            child_environment.insert(child_environment.end(), environment.begin(), environment.end());
            std::vector<char*> envp;
            for (std::string& variable : child_environment) {
                envp.push_back(variable.data());
            }
            envp.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path(index).c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path(index).c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t pid = 0;
            const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            if (spawned != 0) {
                runs[index].err = "posix_spawn failed: " + std::to_string(spawned) + "\n";
                finish(index, -1);
                continue;
            }
            const auto now = Clock::now();
            running.push_back({index, pid, now, now, 0});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (::waitpid(it->pid, &status, WNOHANG) == 0) {
                const auto now = Clock::now();
                const off_t reported = progress_size(it->index);
                if (reported != it->reported) {
                    it->reported = reported;
                    it->last_progress = now;
                }
                const bool stalled = now - it->last_progress > bounds.quiet;
                if (!stalled && now - it->started <= bounds.ceiling) {
                    ++it;
                    continue;
                }
                ::kill(it->pid, SIGKILL);
                ::waitpid(it->pid, &status, 0);
                status = -1;
                runs[it->index].killed =
                        stalled ? "made no progress for " + std::to_string(bounds.quiet.count()) + " s (after " +
                                          std::to_string(reported) + " steps)"
                                : "still running after " + std::to_string(bounds.ceiling.count()) + " s";
            }
            finish(it->index, status);
            it = running.erase(it);
        }
    }
    return runs;
}

// The same for children that report no progress: each is killed once it has
// run for `bound`.
inline std::vector<Run> run_side_by_side(const std::vector<std::vector<std::string>>& commands, std::size_t at_once,
                                         std::chrono::seconds bound,
                                         const std::vector<std::string>& extra_environment = {}) {
    return run_side_by_side(commands, at_once, Bounds{bound, bound}, extra_environment);
}

inline bool exited_with(const Run& run, int code) {
    return run.status != -1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// How the child ended, with its output: the beginning of a sanitizer's
// report (where the faulting access and its stack are), and the end of its
// standard error.
inline std::string describe(const Run& run) {
    std::string report;
    for (const char* start : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
        const std::size_t at = run.err.find(start);
        if (at != std::string::npos) {
            const std::size_t line = run.err.rfind('\n', at);
            report = "\nsanitizer report (beginning):\n" +
                     run.err.substr(line == std::string::npos ? 0 : line + 1, 6000) + "\n";
            break;
        }
    }
    return (run.status == -1          ? "did not end" + (run.killed.empty() ? std::string() : ": " + run.killed)
            : WIFSIGNALED(run.status) ? "ended by signal " + std::to_string(WTERMSIG(run.status))
                                      : "ended with status " + std::to_string(WEXITSTATUS(run.status))) +
           "; stdout: " + run.out + report + "\nstderr (end):\n" +
           run.err.substr(run.err.size() > 6000 ? run.err.size() - 6000 : 0);
}

}  // namespace child_processes
