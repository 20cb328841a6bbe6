#pragma once

// Which process this is. Clients own threads and sockets; a forked child
// inherits a copy of their memory but none of their threads, and the other
// ends of their sockets are its parent's. Such objects belong to the process
// that made them: a child neither uses them nor ends them.
//
// A process is known by the number of forks between it and the process that
// loaded the library: a child's is its parent's plus one, so that no process
// has the number of an ancestor, whose memory is the only one it inherits.
// The count is kept by the fork itself, before any code of the child runs.
// A process that never forks reads the same number throughout, one relaxed
// load each time.

#include <atomic>
#include <cstdint>

#include "common/export.h"

namespace common::process {

// Changed only by a child's fork handler, while the child has no other
// thread. Hidden: the library reads it directly, code outside uses
// apps::ProcessOwner.
extern std::atomic<std::uint64_t> g_forks __attribute__((visibility("hidden")));

inline std::uint64_t current() noexcept { return g_forks.load(std::memory_order_relaxed); }

// The process that made this object.
class Owner {
public:
    Owner() noexcept : m_process(current()) {}
    // Whether the calling process made the object (is not a child forked
    // since).
    bool is_current() const noexcept { return m_process == current(); }

private:
    std::uint64_t m_process;
};

}  // namespace common::process

namespace apps {

// The same for code that links the library but cannot see its internals
// (the Python module): exported, and not among the installed headers.
class STRANDLINK_EXPORT ProcessOwner {
public:
    // Owned by the calling process.
    ProcessOwner() noexcept;
    bool is_current() const noexcept;

private:
    common::process::Owner m_owner;
};

}  // namespace apps
