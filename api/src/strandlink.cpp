#include "apps/strandlink.h"

#include <atomic>
#include <new>
#include <utility>

#include "api/src/strandlink_impl.h"
#include "common/log_options.h"
#include "common/thread_name.h"
#include "common/trace.h"

namespace apps {

namespace {

using ImplTrace = common::diagnostics::tracing::TraceDomain<StrandlinkImpl>;

// What every call on a client that a forked child inherited answers with.
constexpr const char* INHERITED =
        "[failed] This Strandlink client was created in another process, from which this one was forked: its "
        "threads and connections belong to that process and cannot be used here. Create a new Strandlink in "
        "this process.";

// The implementations of the clients a forked child inherited and let go.
// Ending one would wait for threads the child does not have and close the
// parent's connection; its memory goes with the child. Listed, so that a
// leak check at the child's exit finds them still in use, as they are: by
// the parent.
struct Abandoned {
    StrandlinkImpl* impl;
    Abandoned* next;
};
std::atomic<Abandoned*> g_abandoned{nullptr};

void abandon(StrandlinkImpl* impl) noexcept {
    auto* const node = new (std::nothrow) Abandoned{impl, g_abandoned.load(std::memory_order_relaxed)};
    if (node == nullptr) {
        // Out of memory: unlisted, and still not ended.
        return;
    }
    while (!g_abandoned.compare_exchange_weak(node->next, node, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
}

// The call's own answer on a client this process made; on one a forked child
// inherited, `inherited` at once, the call not made.
template <typename Inherited, typename Call>
auto owned_or(const StrandlinkImpl& impl, Inherited inherited, Call&& call) -> decltype(call()) {
    if (impl.owned_here()) {
        return call();
    }
    return inherited;
}

}  // namespace

Strandlink::Strandlink(std::string address, std::string config, std::string trace_output_folder,
                       bool warn_bad_reads) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    if (!trace_output_folder.empty()) {
        common::diagnostics::tracing::context().using_trace_output_folder(std::move(trace_output_folder));
    }
    m_impl = std::make_unique<StrandlinkImpl>(std::move(address), std::move(config), warn_bad_reads);
}

Strandlink::~Strandlink() {
    if (!m_impl) {
        return;
    }
    if (!m_impl->owned_here()) {
        abandon(m_impl.release());
        return;
    }
    // For the caller the client is gone now, whenever its implementation
    // ends: its handler is not called again.
    m_impl->end_handler_calls();
    if (m_impl->on_worker_thread()) {
        // Destroyed from the application's callback, on the worker thread
        // that destruction stops and waits for: the client ends on a thread
        // of its own once the callback has returned.
        // Without a thread to end it on, the client is left as it is rather
        // than ending the process.
        StrandlinkImpl* const impl = m_impl.release();
        kelp::util::run_detached("engine_release", [impl] { delete impl; });
    }
}

Result Strandlink::set_params(const kelp::data_wrappers::v2::Metadata& params) {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->set_params(params); });
}

Result Strandlink::set_state_change_handler(StateChangeHandler handler) {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->set_state_change_handler(std::move(handler)); });
}

Result Strandlink::set_priority(Read::Priority priority) {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->set_priority(priority); });
}

Result Strandlink::set_callback_function(Callback callback) {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->set_callback_function(callback); });
}

ConnectionStatus Strandlink::get_status() const {
    return owned_or(*m_impl, ConnectionStatus::error, [&] { return m_impl->get_status(); });
}

std::string Strandlink::get_error_message() const {
    return owned_or(*m_impl, INHERITED, [&] { return m_impl->get_error_message(); });
}

std::string Strandlink::get_internal_state() const {
    if (!m_impl->owned_here()) {
        // The report is the process's, made as for any client: in a forked
        // child it holds the child's own clients and calls nothing of this
        // one, which is the parent's.
        return StrandlinkImpl::process_state_report();
    }
    return m_impl->get_internal_state();
}

Result Strandlink::connect() {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->connect(); });
}

PassReadResult Strandlink::pass_read(Read& read, std::uint32_t wait_duration_ms) {
    if (!m_impl->owned_here()) {
        return PassReadResult::not_accepting_reads;
    }
    auto trace = ImplTrace::create_hftrace("pass_read");
    const PassReadResult result = m_impl->pass_read(read.get_readholder(), wait_duration_ms);
    trace.message([result] { return to_string(result); });
    return result;
}

PassReadResult Strandlink::pass_reads(std::vector<Read>& reads, std::uint32_t wait_duration_ms) {
    if (!m_impl->owned_here()) {
        return PassReadResult::not_accepting_reads;
    }
    auto trace = ImplTrace::create_hftrace("pass_reads");
    interfaces::ReadList list;
    for (auto& read : reads) {
        list.push_back(std::move(read.get_readholder()));
    }
    reads.clear();
    const PassReadResult result = m_impl->pass_reads(list, wait_duration_ms);
    trace.message([result] { return to_string(result); });
    // Whatever the client did not take goes back to the caller, in order.
    reads.reserve(list.size());
    for (auto& holder : list) {
        reads.emplace_back();
        reads.back().set_readholder(std::move(holder));
    }
    return result;
}

bool Strandlink::validate_read(const Read& read, std::string& error_message) const {
    if (!m_impl->owned_here()) {
        error_message = INHERITED;
        return false;
    }
    return m_impl->validate_read(read.get_readholder(), error_message);
}

std::uint64_t Strandlink::num_completed_reads() const {
    return owned_or(*m_impl, 0, [&] { return m_impl->num_completed_reads(); });
}

std::uint64_t Strandlink::num_buffered_samples() const {
    return owned_or(*m_impl, 0, [&] { return m_impl->num_buffered_samples(); });
}

void Strandlink::get_completed_reads(std::vector<std::vector<Read>>& reads) {
    if (!m_impl->owned_here()) {
        return;
    }
    m_impl->get_completed_reads(reads);
}

void Strandlink::no_more_data() {
    if (!m_impl->owned_here()) {
        return;
    }
    m_impl->no_more_data();
}

Result Strandlink::finish(std::uint64_t timeout_s) {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->finish(timeout_s); });
}

Result Strandlink::disconnect() {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->disconnect(); });
}

Result Strandlink::get_basecalling_config(kelp::data_wrappers::v2::Metadata& config) const {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->get_basecalling_config(config); });
}

Result Strandlink::get_alignment_sam_header(std::string& header) const {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->get_alignment_sam_header(header); });
}

Result Strandlink::get_connected_server_info(ConnectedServerInfo& info) const {
    return owned_or(*m_impl, Result::failed, [&] { return m_impl->get_connected_server_info(info); });
}

}  // namespace apps
