#pragma once

// A forked child and the threads of its parent. The child has a copy of all
// its parent's memory but only the thread that forked. What another thread
// of the parent alone reached at the fork (from its stack: a message it was
// building, a record a handler call of its kept) is reached by nothing of the
// child's, and a leak check at the child's exit would report it as the
// child's leak. It is not one: the thread it belongs to goes on in the
// parent. The stacks of those threads are still mapped in the child, copied
// by the fork (the C library keeps them for threads the child may start), so
// the child can have its leak check scan them as it scans the stacks of its
// own threads: what they point to counts as in use, and all else stays
// checked, the clients the child inherited among it.
//
// The kernel tells a thread's stack pointer only while the thread is blocked,
// so the stacks are taken from the parent's threads found asleep; a thread
// found awake is named, and its stack not known. What a thread keeps in its
// thread-specific slots is not covered: the C library clears the slots of
// the parent's threads in the child. Nor are locals the address sanitizer
// moves off the stack (detect_stack_use_after_return, off by default).

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace test_support {

struct MemoryRange {
    std::uintptr_t begin;
    std::uintptr_t end;
    bool operator==(const MemoryRange& other) const { return begin == other.begin && end == other.end; }
};

struct OtherThreads {
    // The stack mappings of the threads found asleep, each once.
    std::vector<MemoryRange> stacks;
    // The threads found awake (running, or waiting for a core), in order.
    std::vector<pid_t> awake;
};

namespace parent_threads_detail {

inline std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The mappings of this process, as /proc/self/maps lists them.
inline std::vector<MemoryRange> mappings() {
    std::vector<MemoryRange> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        MemoryRange range{};
        char dash = 0;
        std::istringstream fields(line);
        if (fields >> std::hex >> range.begin >> dash >> range.end && dash == '-') {
            ranges.push_back(range);
        }
    }
    return ranges;
}

// The stack pointer of thread `tid` of this process while it is blocked, in
// a system call or not ("NR ARGS... SP PC" or "-1 SP PC"); 0 when it runs.
inline std::uintptr_t blocked_stack_pointer(const std::string& tid) {
    std::istringstream fields(first_line("/proc/self/task/" + tid + "/syscall"));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) {
        words.push_back(word);
    }
    if (words.size() < 3 || words.front() == "running") {
        return 0;
    }
    return static_cast<std::uintptr_t>(std::strtoull(words[words.size() - 2].c_str(), nullptr, 16));
}

// Whether thread `tid` of this process sleeps (state S): it is in no
// allocator, waiting for a wake-up.
inline bool sleeps(const std::string& tid) {
    const std::string stat = first_line("/proc/self/task/" + tid + "/stat");
    const std::size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'S';
}

}  // namespace parent_threads_detail

// The threads of this process other than the caller: the stacks of those
// found asleep, and those found awake.
inline OtherThreads other_threads() {
    namespace detail = parent_threads_detail;
    OtherThreads threads;
    const std::vector<MemoryRange> maps = detail::mappings();
    const std::string self = std::to_string(::gettid());
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid[0] == '.' || tid == self) {
            continue;
        }
        const std::uintptr_t sp = detail::sleeps(tid) ? detail::blocked_stack_pointer(tid) : 0;
        const auto stack = std::find_if(maps.begin(), maps.end(), [sp](const MemoryRange& range) {
            return range.begin <= sp && sp < range.end;
        });
        if (sp == 0 || stack == maps.end()) {
            threads.awake.push_back(static_cast<pid_t>(std::strtol(tid.c_str(), nullptr, 10)));
        } else if (std::find(threads.stacks.begin(), threads.stacks.end(), *stack) == threads.stacks.end()) {
            threads.stacks.push_back(*stack);
        }
    }
    ::closedir(tasks);
    std::sort(threads.awake.begin(), threads.awake.end());
    return threads;
}

// What stacks_once_threads_sleep found.
struct SleepingThreads {
    // The stack mappings of the other threads, all found asleep; none when
    // the wait gave up.
    std::vector<MemoryRange> stacks;
    // Empty once the threads all slept; else why the wait gave up: what it
    // waited for, and each thread that stayed awake as /proc last showed it.
    std::string stalled;

    bool all_asleep() const { return stalled.empty(); }
};

namespace parent_threads_detail {

// What /proc shows of an awake thread: enough to tell one that gets on
// (it changes state, or blocks now and then) from one that never sleeps.
struct Activity {
    pid_t tid = 0;
    char state = '?';
    std::string name;
    unsigned long long blocked = 0;  // voluntary context switches so far
    unsigned long long ticks = 0;    // user and system time so far, in clock ticks
    std::string syscall;             // its system call line, "running" when on a core

    // The same as `other` as far as getting on goes.
    bool same_as(const Activity& other) const {
        return tid == other.tid && state == other.state && blocked == other.blocked;
    }
};

inline Activity activity(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid) + "/";
    Activity seen;
    seen.tid = tid;
    const std::string stat = first_line(task + "stat");
    const std::size_t open = stat.find('(');
    const std::size_t after_name = stat.rfind(')');
    if (open != std::string::npos && after_name != std::string::npos && after_name > open) {
        seen.name = stat.substr(open + 1, after_name - open - 1);
        // After the name: state, then 10 fields, then utime and stime.
        std::istringstream fields(stat.substr(after_name + 1));
        std::string field;
        fields >> seen.state;
        for (int i = 0; i < 10 && fields >> field; ++i) {
        }
        unsigned long long user = 0;
        unsigned long long system = 0;
        if (fields >> user >> system) {
            seen.ticks = user + system;
        }
    }
    std::ifstream status(task + "status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            seen.blocked = std::strtoull(line.c_str() + key.size(), nullptr, 10);
        }
    }
    seen.syscall = first_line(task + "syscall");
    return seen;
}

// A thread found awake, as it was when last seen to get on.
struct Watched {
    Activity at_change;
    std::chrono::steady_clock::time_point changed;
};

// Why the wait gave up on `held` (each thread awake with no change for
// `quiet`), with every thread found awake at the last look.
inline std::string stalled(std::chrono::milliseconds quiet, const std::vector<pid_t>& held,
                           const std::vector<Watched>& awake, const std::vector<Activity>& now) {
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ostringstream text;
    text << "waited for every other thread of process " << ::getpid() << " to sleep; thread"
         << (held.size() > 1 ? "s " : " ");
    for (std::size_t i = 0; i < held.size(); ++i) {
        text << (i > 0 ? ", " : "") << held[i];
    }
    text << " stayed awake for " << std::chrono::duration<double>(quiet).count()
         << " s without changing state or blocking once. Awake at the last look:";
    for (const Activity& thread : now) {
        const auto watched = std::find_if(awake.begin(), awake.end(),
                                          [&](const Watched& seen) { return seen.at_change.tid == thread.tid; });
        const unsigned long long since =
                watched != awake.end() ? thread.ticks - watched->at_change.ticks : 0;
        text << "\n  thread " << thread.tid << " (" << thread.name << "), state " << thread.state
             << ", system call: " << thread.syscall << ", blocked " << thread.blocked << " times in all, "
             << static_cast<double>(since) * tick << " s on a core since it last changed";
    }
    return text.str();
}

}  // namespace parent_threads_detail

// Waits until every other thread of this process sleeps, seen so twice in a
// row, and returns their stacks. The address sanitizer's allocator takes no
// lock around a fork: a child forked while another thread is inside it finds
// its lock held for good. Threads that sleep now and then are waited for
// however slowly a loaded machine runs them; a thread that never sleeps (one
// spinning for good) holds the wait for good, whatever the others do. So
// each thread found awake is watched on its own: it gets on when it falls
// asleep, changes state, or has blocked since the last look (it slept in
// between). `on_step()` is called whenever one of them gets on, so that a
// caller can show that the wait does; once a thread has stayed awake for
// `quiet` without getting on, the wait gives up and says why.
template <typename OnStep>
SleepingThreads stacks_once_threads_sleep(OnStep on_step,
                                          std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
    namespace detail = parent_threads_detail;
    using Clock = std::chrono::steady_clock;
    SleepingThreads found;
    std::vector<detail::Watched> awake;  // in the order of their ids
    int in_a_row = 0;
    while (in_a_row < 2) {
        const OtherThreads threads = other_threads();
        if (threads.awake.empty()) {
            ++in_a_row;
            for (const auto& stack : threads.stacks) {
                if (std::find(found.stacks.begin(), found.stacks.end(), stack) == found.stacks.end()) {
                    found.stacks.push_back(stack);
                }
            }
        } else {
            in_a_row = 0;
            found.stacks.clear();
        }
        std::vector<detail::Activity> now;
        for (const pid_t tid : threads.awake) {
            now.push_back(detail::activity(tid));
        }
        // Taken after the look, so that a wait held off a core for long
        // first sees what the threads did meanwhile.
        const auto looked = Clock::now();
        bool step = awake.size() != now.size();
        std::vector<detail::Watched> watched;
        std::vector<pid_t> held;
        for (const detail::Activity& thread : now) {
            const auto before = std::find_if(awake.begin(), awake.end(), [&](const detail::Watched& seen) {
                return seen.at_change.tid == thread.tid;
            });
            if (before == awake.end() || !before->at_change.same_as(thread)) {
                step = true;
                watched.push_back({thread, looked});
            } else {
                watched.push_back(*before);
                if (looked - before->changed > quiet) {
                    held.push_back(thread.tid);
                }
            }
        }
        if (!held.empty()) {
            found.stacks.clear();
            found.stalled = detail::stalled(quiet, held, awake, now);
            return found;
        }
        awake = std::move(watched);
        if (step) {
            on_step();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return found;
}

namespace parent_threads_detail {

// The part of `range` from its lowest page that was ever written and still
// holds what was (in memory or swapped out): below it, a page reads as
// zeros. A stack is used from its top down, and most of its mapping never is.
inline MemoryRange used_part(const MemoryRange& range) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = (range.end - range.begin) / page;
    std::vector<std::uint64_t> entries(pages);
    const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) {
        return range;
    }
    const ssize_t got = ::pread(pagemap, entries.data(), pages * sizeof(std::uint64_t),
                                static_cast<off_t>(range.begin / page * sizeof(std::uint64_t)));
    ::close(pagemap);
    if (got != static_cast<ssize_t>(pages * sizeof(std::uint64_t))) {
        return range;
    }
    constexpr std::uint64_t PRESENT = 1ULL << 63;
    constexpr std::uint64_t SWAPPED = 1ULL << 62;
    for (std::size_t i = 0; i < pages; ++i) {
        if ((entries[i] & (PRESENT | SWAPPED)) != 0) {
            return {range.begin + i * page, range.end};
        }
    }
    return {range.end, range.end};
}

}  // namespace parent_threads_detail

// In a forked child, with the stacks of its parent's threads as found before
// the fork: the child's leak checks (and those of its own children) count
// what those stacks point to as in use. Only the part of each stack that
// was ever used is scanned: the rest reads as zeros, and a leak check that
// read it would only fault in pages to find nothing. Nothing without a leak
// check.
inline void reach_from_parents_threads(const std::vector<MemoryRange>& stacks) {
#if defined(__SANITIZE_ADDRESS__)
    for (const MemoryRange& stack : stacks) {
        const MemoryRange used = parent_threads_detail::used_part(stack);
        if (used.end > used.begin) {
            __lsan_register_root_region(reinterpret_cast<const void*>(used.begin), used.end - used.begin);
        }
    }
#else
    static_cast<void>(stacks);
#endif
}

}  // namespace test_support
