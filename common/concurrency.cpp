/*
 * Keeps one slot of fork handlers per ForkOrder value and registers the three dispatchers with
 * pthread_atfork on the first take_at_fork call. A fork then runs prepare handlers in ascending
 * slot order and parent or child handlers in descending order, skipping empty entries.
 */
#include "common/concurrency.h"

#include <atomic>

namespace corvid::utils::concurrency {

Flag::~Flag() = default;

namespace {

struct ForkHandlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

constexpr unsigned FORK_SLOTS = static_cast<unsigned>(ForkOrder::count);

// Constant-initialised: usable by a library's initialisers whichever runs
// first. Filled as the libraries load, read only by a fork.
ForkHandlers g_fork_handlers[FORK_SLOTS] = {};
std::atomic<bool> g_fork_registered{false};
int g_fork_registration = 0;

void prepare_fork() {
    for (unsigned i = 0; i < FORK_SLOTS; ++i) {
        if (g_fork_handlers[i].prepare != nullptr) {
            g_fork_handlers[i].prepare();
        }
    }
}

void after_fork_in_parent() {
    // Counting down with i-- > 0 visits FORK_SLOTS-1 through 0 without unsigned wraparound; with
    // 12 slots it visits 11 down to 0.
    for (unsigned i = FORK_SLOTS; i-- > 0;) {
        if (g_fork_handlers[i].parent != nullptr) {
            g_fork_handlers[i].parent();
        }
    }
}

void after_fork_in_child() {
    for (unsigned i = FORK_SLOTS; i-- > 0;) {
        if (g_fork_handlers[i].child != nullptr) {
            g_fork_handlers[i].child();
        }
    }
}

}  // namespace

int take_at_fork(ForkOrder order, void (*prepare)(), void (*parent)(), void (*child)()) {
    const auto index = static_cast<unsigned>(order);
    // An order at or past count is ignored and reported as success (0).
    if (index >= FORK_SLOTS) {
        return 0;
    }
    g_fork_handlers[index] = ForkHandlers{prepare, parent, child};
    // exchange lets only the first caller register; later callers return its stored result.
    if (!g_fork_registered.exchange(true)) {
        g_fork_registration = pthread_atfork(&prepare_fork, &after_fork_in_parent, &after_fork_in_child);
    }
    return g_fork_registration;
}

}  // namespace corvid::utils::concurrency
