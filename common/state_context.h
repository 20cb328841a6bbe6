#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/state_logger.h"
#include "common/trace.h"

namespace common::diagnostics::state::context {

// The move-only handle of one registration: destroying it (or the last token
// it was moved into) unregisters the provider. A token of a registration made
// by an ancestor process (inherited through a fork) unregisters nothing: the
// registration is not in this process's registry.
class RegisteredProviderToken {
public:
    RegisteredProviderToken() = default;
    // Stores the pair, as a registration of the calling process; registers
    // nothing by itself.
    RegisteredProviderToken(StateProvider* provider, const std::string& name);
    ~RegisteredProviderToken();

    RegisteredProviderToken(RegisteredProviderToken&& other) noexcept;
    // Unregisters what this token held before taking over the other's.
    RegisteredProviderToken& operator=(RegisteredProviderToken&& other) noexcept;

    RegisteredProviderToken(const RegisteredProviderToken&) = delete;
    RegisteredProviderToken& operator=(const RegisteredProviderToken&) = delete;

private:
    void release() noexcept;

    StateProvider* m_provider = nullptr;
    std::string m_name;
    // The process the registration was made in (see StateLogging).
    std::uint64_t m_process = 0;
};

// The process-wide registry of state providers. Thread-safe. It does not own
// the providers; a provider must unregister before it can no longer report.
//
// A forked child's registry starts empty. The providers its parent registered
// belong to the parent: the child has none of the threads that use them, and
// may find their locks held for good by threads of the parent. The child
// neither calls nor unregisters them.
class StateLogging : private tracing::TraceDomain<StateLogging> {
public:
    static StateLogging& context();

    // Throws std::invalid_argument for a null provider.
    void register_provider(StateProvider* provider, const std::string& name);
    // Removes the first registration of the provider under the name made in
    // this process, if any.
    void unregister_provider(StateProvider* provider, const std::string& name);
    // Every provider's report, by ascending name, each in its own section.
    std::vector<StateRecord> get_state();

private:
    StateLogging();

    // Empties the lists if they were made by an ancestor process.
    void forget_inherited();

    // Guarded by a process-wide lock of state_context.cpp.
    std::map<std::string, std::vector<StateProvider*>> m_providers;
    // The process whose registrations m_providers holds.
    std::uint64_t m_process;
};

// Registers the provider under the name until the returned token goes.
// Throws std::invalid_argument for a null provider.
RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name);

// Collects the state of every registered provider and returns the
// formatter's text of it.
std::string request_state(
        const std::function<std::string(const std::vector<StateRecord>&)>& formatter);

}  // namespace common::diagnostics::state::context
