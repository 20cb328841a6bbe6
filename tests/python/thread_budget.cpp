// Test-only, preloaded into a Python process: thread creation succeeds for a
// budget of threads set through ctypes, and fails with EAGAIN after it, as
// when the process is out of threads. Every thread of the process counts,
// whoever starts it.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

// -1: no limit.
std::atomic<long> g_budget{-1};
std::atomic<long> g_started{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    long budget = g_budget.load();
    while (budget >= 0) {
        if (budget == 0) {
            return EAGAIN;
        }
        if (g_budget.compare_exchange_weak(budget, budget - 1)) {
            break;
        }
    }
    const int result = real(thread, attr, start, arg);
    if (result == 0) {
        g_started.fetch_add(1);
    }
    return result;
}

// n >= 0: that many more threads may start; -1: no limit.
extern "C" __attribute__((visibility("default"))) void thread_budget_set(long n) { g_budget.store(n); }

// How many threads started since the process began.
extern "C" __attribute__((visibility("default"))) long thread_budget_started() { return g_started.load(); }
