#pragma once

// Which process an object belongs to. Library clients own threads and
// sockets; a forked child inherits a copy of their memory but none of their
// threads, and their sockets' other ends are the parent's. Such objects
// belong to the process that made them: in a child they are neither used nor
// destroyed.

#include <cstdint>

namespace apps {

// Called once at module load: from then on every forked child knows itself
// as a process of its own.
void install_fork_tracking();

class ProcessOwner {
public:
    // Owned by the calling process.
    ProcessOwner() noexcept;
    // Whether the calling process is the owner (not a child forked since).
    bool is_current() const noexcept;

private:
    std::uint64_t m_fork_depth;
};

}  // namespace apps
