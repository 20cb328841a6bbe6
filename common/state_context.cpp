#include "common/state_context.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "common/concrete_state_logger.h"
#include "common/concurrency.h"
#include "common/process_identity.h"

#include <pthread.h>

#include <mutex>
#include <utility>

namespace common::diagnostics::state::context {

namespace {

// Registrations and tokens are a process's own: a child inherits its
// ancestors' memory, and with it their lists, which it must not use.
std::uint64_t this_process() noexcept { return common::process::current(); }

}  // namespace

RegisteredProviderToken::RegisteredProviderToken(StateProvider* provider, const std::string& name)
        : m_provider(provider), m_name(name), m_process(this_process()) {}

RegisteredProviderToken::~RegisteredProviderToken() { release(); }

RegisteredProviderToken::RegisteredProviderToken(RegisteredProviderToken&& other) noexcept
        : m_provider(other.m_provider), m_name(std::move(other.m_name)), m_process(other.m_process) {
    other.m_provider = nullptr;
    other.m_name.clear();
}

RegisteredProviderToken& RegisteredProviderToken::operator=(
        RegisteredProviderToken&& other) noexcept {
    if (this != &other) {
        // Overwriting a live registration would leave a dangling pointer in
        // the registry once the provider is gone.
        release();
        m_provider = other.m_provider;
        m_name = std::move(other.m_name);
        m_process = other.m_process;
        other.m_provider = nullptr;
        other.m_name.clear();
    }
    return *this;
}

void RegisteredProviderToken::release() noexcept {
    if (m_provider == nullptr) {
        return;
    }
    // A registration made by an ancestor (the token came through a fork) is
    // not in this process's registry; the same provider under the same name
    // may be, registered by this process, and stays.
    if (m_process == this_process()) {
        try {
            StateLogging::context().unregister_provider(m_provider, m_name);
        } catch (...) {
            // Unregistering allocates only for its trace scope; nothing to do.
        }
    }
    m_provider = nullptr;
}

namespace {

// Guards the registry's lists, and is held only while they change or are
// copied: never while anything else is waited for. Not a member: a fork
// takes it (from handlers registered as the library loads), so that a child
// registering its first client does not find it held for good.
std::mutex g_registry_mutex;
// The child's handler only releases the lock: it calls nothing of the
// providers and frees nothing; the registry forgets the inherited lists the
// next time it is used, telling them by the process identity, which the
// fork has counted before this handler runs.
const int g_registry_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::state_registry, [] { g_registry_mutex.lock(); },
        [] { g_registry_mutex.unlock(); },
        [] { g_registry_mutex.unlock(); });

// Held through a report, which calls into the providers (taking their locks,
// writing trace lines), and by an unregistration, so that no provider goes
// while it reports. A fork does not wait for a report: the child, in which
// no report runs, starts with this free.
pthread_mutex_t g_reporting = PTHREAD_MUTEX_INITIALIZER;

void renew_reporting_in_child() { g_reporting = PTHREAD_MUTEX_INITIALIZER; }

const int g_reporting_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::state_reports, nullptr, nullptr,
        &renew_reporting_in_child);

class Reporting {
public:
    Reporting() { pthread_mutex_lock(&g_reporting); }
    ~Reporting() { pthread_mutex_unlock(&g_reporting); }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
};

}  // namespace

StateLogging& StateLogging::context() {
    // Never destroyed: tokens of objects destroyed late in process exit
    // still unregister here. Made without a guard, which a child forked
    // while another thread made it would find held for good.
    static std::atomic<StateLogging*> registry{nullptr};
    return corvid::utils::concurrency::made_without_guard(registry, [] { return new StateLogging(); });
}

StateLogging::StateLogging() : m_process(this_process()) {}

void StateLogging::forget_inherited() {
    // The providers of an ancestor's lists are neither called nor told:
    // they are the ancestor's, and this process has none of their threads.
    if (m_process != this_process()) {
        m_providers.clear();
        m_process = this_process();
    }
}

void StateLogging::register_provider(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("register_provider");
    trace.message(name);
    if (provider == nullptr) {
        throw std::invalid_argument("cannot register a null state provider under " + name);
    }
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    forget_inherited();
    m_providers[name].push_back(provider);
}

void StateLogging::unregister_provider(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("unregister_provider");
    // A report under way may be calling this provider.
    const Reporting reporting;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    forget_inherited();
    const auto found = m_providers.find(name);
    if (found == m_providers.end()) {
        return;
    }
    auto& providers = found->second;
    const auto position = std::find(providers.begin(), providers.end(), provider);
    if (position != providers.end()) {
        providers.erase(position);
    }
}

std::vector<StateRecord> StateLogging::get_state() {
    auto trace = create_trace("get_state");
    std::vector<StateRecord> records;
    detail::ConcreteStateLogger logger(records);

    const Reporting reporting;
    std::vector<std::pair<std::string, std::vector<StateProvider*>>> registered;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        forget_inherited();
        registered.assign(m_providers.begin(), m_providers.end());
    }
    for (const auto& [name, providers] : registered) {
        for (const StateProvider* provider : providers) {
            std::string section_name = name;
            if (providers.size() >= 2) {
                section_name += "_" + std::to_string(reinterpret_cast<std::uintptr_t>(provider));
            }
            auto section = logger.create_child_section(std::move(section_name));
            try {
                provider->report_state(logger);
            } catch (const std::exception& e) {
                logger.log("exception reporting state", std::string(e.what()));
            } catch (...) {
                logger.log("error reporting state", std::string("unknown"));
            }
        }
    }
    return records;
}

RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name) {
    StateLogging::context().register_provider(provider, name);
    return RegisteredProviderToken(provider, name);
}

std::string request_state(
        const std::function<std::string(const std::vector<StateRecord>&)>& formatter) {
    std::vector<StateRecord> records = StateLogging::context().get_state();
    if (!formatter) {
        throw std::bad_function_call();
    }
    return formatter(records);
}

}  // namespace common::diagnostics::state::context
