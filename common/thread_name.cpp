#include "common/thread_name.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstddef>
#include <thread>
#include <utility>

namespace kelp::util {

void set_thread_name(const char* name) {
    if (name == nullptr) {
        return;
    }
    constexpr std::size_t max_length = 15;
    char truncated[max_length + 1] = {};
    std::size_t i = 0;
    for (; i < max_length && name[i] != '\0'; ++i) {
        truncated[i] = name[i];
    }
    truncated[i] = '\0';
    // Only fails for names that are too long, which the cut above rules out.
    (void)pthread_setname_np(pthread_self(), truncated);
}

namespace {

// One byte of this library's per-thread storage: reaching it makes the
// calling thread's whole block of the library's thread-local variables.
thread_local char t_library_storage = 0;

}  // namespace

void make_thread_storage() noexcept {
    // Both calls are made for what they make, not for what they return.
    // __cxa_get_globals is declared const, and an address is free to leave
    // unused: a call whose result is not used may be dropped, so each result
    // is stored where the compiler must write it.
    void* volatile runtime = abi::__cxa_get_globals();
    char* volatile library = &t_library_storage;
    static_cast<void>(runtime);
    static_cast<void>(library);
}

bool run_detached(const char* name, std::function<void()> task) noexcept {
    try {
        std::thread([name, task = std::move(task)] {
            make_thread_storage();
            set_thread_name(name);
            task();
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kelp::util

namespace apps {

void make_thread_storage() noexcept { kelp::util::make_thread_storage(); }

}  // namespace apps
