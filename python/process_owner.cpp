#include "python/process_owner.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include <pthread.h>

namespace apps {

namespace {

// How many forks lie between the process that loaded the module and this
// one. A child starts from its parent's count plus one, so an object made in
// an ancestor never matches: memory is inherited from ancestors only. Kept
// by the fork itself, before any code of the child runs.
std::atomic<std::uint64_t> fork_depth{0};

void count_fork_in_child() {
    fork_depth.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void install_fork_tracking() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        const int error = pthread_atfork(nullptr, nullptr, &count_fork_in_child);
        if (error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_atfork");
        }
    });
}

ProcessOwner::ProcessOwner() noexcept : m_fork_depth(fork_depth.load(std::memory_order_relaxed)) {}

bool ProcessOwner::is_current() const noexcept {
    return m_fork_depth == fork_depth.load(std::memory_order_relaxed);
}

}  // namespace apps
