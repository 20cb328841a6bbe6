#include "common/process_identity.h"

#include "common/concurrency.h"

namespace common::process {

std::atomic<std::uint64_t> g_forks{0};

namespace {

// The child's handler counts the fork and does nothing else: it runs before
// any other code of the child, which may already ask which process it is.
const int g_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::process_identity, nullptr, nullptr,
        [] { g_forks.fetch_add(1, std::memory_order_relaxed); });

}  // namespace

}  // namespace common::process

namespace apps {

// Out of line: the count the owner reads is the library's own.
ProcessOwner::ProcessOwner() noexcept = default;

bool ProcessOwner::is_current() const noexcept { return m_owner.is_current(); }

}  // namespace apps
