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

// Waits until every other thread of this process sleeps, seen so twice in a
// row, and returns their stacks. The address sanitizer's allocator takes no
// lock around a fork: a child forked while another thread is inside it finds
// its lock held for good. Threads that sleep now and then are waited for
// however slowly a loaded machine runs them: `on_step()` is called at each
// change in the threads found awake, so a caller can tell progress from a
// thread that never sleeps (one spinning for good), which holds the wait with
// no step at all.
template <typename OnStep>
std::vector<MemoryRange> stacks_once_threads_sleep(OnStep on_step) {
    std::vector<MemoryRange> stacks;
    std::vector<pid_t> awake_before;
    int in_a_row = 0;
    while (in_a_row < 2) {
        const OtherThreads threads = other_threads();
        if (threads.awake.empty()) {
            ++in_a_row;
            for (const auto& stack : threads.stacks) {
                if (std::find(stacks.begin(), stacks.end(), stack) == stacks.end()) {
                    stacks.push_back(stack);
                }
            }
        } else {
            in_a_row = 0;
            stacks.clear();
        }
        if (threads.awake != awake_before) {
            awake_before = threads.awake;
            on_step();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return stacks;
}

// In a forked child, with the stacks of its parent's threads as found before
// the fork: the child's leak checks (and those of its own children) count
// what those stacks point to as in use. Nothing without a leak check.
inline void reach_from_parents_threads(const std::vector<MemoryRange>& stacks) {
#if defined(__SANITIZE_ADDRESS__)
    for (const MemoryRange& stack : stacks) {
        __lsan_register_root_region(reinterpret_cast<const void*>(stack.begin), stack.end - stack.begin);
    }
#else
    static_cast<void>(stacks);
#endif
}

}  // namespace test_support
