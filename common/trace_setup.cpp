#include <atomic>
#include <fstream>
#include <mutex>

#include "common/concurrency.h"
#include "common/logger.h"
#include "common/trace_internal.h"

namespace {

using common::diagnostics::tracing::AbstractContextBuilder;
using common::diagnostics::tracing::TraceMode;

bool is_portable_id(const std::string& id) {
    // What a portable file name allows in the middle of "A<id>a.txt".
    for (char c : id) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// Guards the set-up's values. Not a member: a fork takes it (from handlers
// registered as the library loads), since a child's first set_params names
// its trace files here. Nothing is waited for while it is held (a replaced
// writer is destroyed after it is released).
std::mutex g_set_up_mutex;
const int g_set_up_fork_handlers = corvid::utils::concurrency::take_across_fork<g_set_up_mutex>(
        corvid::utils::concurrency::ForkOrder::trace_set_up);

}  // namespace

// The one trace set-up of the process (see common::diagnostics::tracing::context()).
// Thread-safe: clients on several threads offer their names at once.
class ContextBuilder final : public AbstractContextBuilder {
public:
    ContextBuilder() = default;
    ~ContextBuilder() = default;

    AbstractContextBuilder& with_custom_trace_writer(
            std::function<void(const std::string&)> writer) override {
        {
            std::lock_guard<std::mutex> lock(g_set_up_mutex);
            m_custom_trace_writer.swap(writer);
        }
        // The replaced writer goes here, with no lock held.
        return *this;
    }

    AbstractContextBuilder& with_trace_domains_file(std::string path) override {
        std::lock_guard<std::mutex> lock(g_set_up_mutex);
        m_trace_domains_file = std::move(path);
        return *this;
    }

    AbstractContextBuilder& using_trace_output_folder(std::string folder) override {
        std::lock_guard<std::mutex> lock(g_set_up_mutex);
        m_trace_output_folder = std::move(folder);
        return *this;
    }

    AbstractContextBuilder& with_trace_file_unique_id(int id) override {
        std::lock_guard<std::mutex> lock(g_set_up_mutex);
        if (id >= 0) {
            m_trace_file_unique_id = std::to_string(id);
        }
        return *this;
    }

    AbstractContextBuilder& with_trace_file_unique_id(std::string id) override {
        std::lock_guard<std::mutex> lock(g_set_up_mutex);
        if (is_portable_id(id)) {
            m_trace_file_unique_id = std::move(id);
        }
        return *this;
    }

    void initialise() override {
        using namespace common::diagnostics::tracing::details;
        if (m_initialised.exchange(true)) {
            return;
        }
        // An exit on another thread waits for the set-up (it starts the
        // tracing thread and registers the exit handler that stops it).
        // Once the process is ending the set-up is not counted, and nothing
        // waits for it; it still takes effect: the output made then starts
        // no thread and registers no handler (see
        // ActiveTraceContext::instance), and every piece it touches lives
        // until the process is gone.
        const common::logging::SetUpInFlight set_up;
        std::function<void(const std::string&)> writer;
        std::string folder;
        std::string unique_id;
        std::string domains_file;
        {
            std::lock_guard<std::mutex> lock(g_set_up_mutex);
            writer = m_custom_trace_writer;
            folder = m_trace_output_folder;
            unique_id = m_trace_file_unique_id;
            domains_file = m_trace_domains_file;
        }
        auto& output = ActiveTraceContext::instance();
        output.set_custom_writer(std::move(writer));
        output.set_file_tracing_info(folder, unique_id);

        auto& configuration = TraceConfiguration::instance();
        configuration.set_default_trace_mode(m_default_trace_mode);
        if (domains_file.empty()) {
            return;
        }
        std::ifstream file(domains_file);
        if (!file.is_open()) {
            SL_LOG(info) << "Could not read trace configuration file: " << domains_file;
            return;
        }
        configuration.configure_if_empty(file);
    }

private:
    TraceMode m_default_trace_mode = TraceMode::verbose_log;
    std::function<void(const std::string&)> m_custom_trace_writer = [](const std::string&) {};
    std::string m_trace_domains_file;
    std::string m_trace_output_folder;
    std::string m_trace_file_unique_id;
    std::atomic<bool> m_initialised{false};
};

namespace common::diagnostics::tracing {

AbstractContextBuilder& context() {
    // Never destroyed, like the rest of tracing: a client destroyed late in
    // process exit may still reach it. Made without a guard, which a child
    // forked while another thread made it would find held for good.
    static std::atomic<ContextBuilder*> builder{nullptr};
    return corvid::utils::concurrency::made_without_guard(builder, [] { return new ContextBuilder(); });
}

namespace testability {

void set_custom_trace_writer(std::function<void(const std::string&)> writer) {
    details::ActiveTraceContext::instance().set_custom_writer(std::move(writer));
    details::TraceConfiguration::instance().set_default_trace_mode(TraceMode::custom);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
