#pragma once

// Replaces the global operator new and delete of a test program so that an
// allocation can be made to fail: set g_fail_countdown to n and the
// allocation after n more that succeed, on the same thread, throws
// std::bad_alloc. Include it in exactly one source file of a program, and
// build that program on its own: the replacement holds for everything in it.
//
// A thread can also be held at an allocation, to be caught in the middle of
// a call: set g_pause_hook, g_pause_min_size and g_pause_countdown to n, and
// the allocation of at least g_pause_min_size bytes after n more of them, on
// the same thread, first calls the hook (once; it must not allocate), then
// goes on. The hook runs on the allocating thread, so it can set that
// thread's g_fail_countdown: a failure armed in another thread's call.
// g_failures_injected counts the failures made, on every thread.

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// -1: allocations succeed. n >= 0: the allocation after n more succeeds fails.
thread_local long g_fail_countdown = -1;

thread_local void (*g_pause_hook)() = nullptr;
thread_local std::size_t g_pause_min_size = 0;
thread_local long g_pause_countdown = -1;

std::atomic<long> g_failures_injected{0};

void* allocate_or_fail(std::size_t size) {
    if (g_pause_hook != nullptr && size >= g_pause_min_size && g_pause_countdown >= 0 &&
        g_pause_countdown-- == 0) {
        void (*const hook)() = g_pause_hook;
        g_pause_hook = nullptr;
        hook();
    }
    if (g_fail_countdown == 0) {
        g_fail_countdown = -1;
        g_failures_injected.fetch_add(1);
        throw std::bad_alloc();
    }
    if (g_fail_countdown > 0) {
        --g_fail_countdown;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_fail(size); }
void* operator new[](std::size_t size) { return allocate_or_fail(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate_or_fail(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate_or_fail(size);
    } catch (...) {
        return nullptr;
    }
}
// Freed as allocated, with free (a sanitizer's own operator delete would see
// a block it never handed out). GCC cannot see that both sides are replaced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
