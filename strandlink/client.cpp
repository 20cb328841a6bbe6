#include "strandlink/client.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "common/logger.h"
#include "common/thread_name.h"
#include "strandlink/droppable_trace.h"

namespace strandlink {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The end of the reconnect period. On the steady clock: a jump of the wall
// clock must neither end nor stretch it.
SteadyClock::time_point calculate_reconnect_timeout_time(std::chrono::seconds reconnect_timeout) {
    const auto deadline = SteadyClock::now() + reconnect_timeout;
    // A line that cannot be made must not end the connection.
    droppable_message(&common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol>::get_trace_context,
                      "calculate_reconnect_timeout_time", [&] {
                          return "retry until (ms): " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline.time_since_epoch())
                                                        .count());
                      });
    return deadline;
}

// The error of a connection that an exception ended: failed, with the
// exception's text as the reason when memory is left for a copy of it.
void record_failure(ErrorState& error, const char* what) noexcept {
    error.code = ConnectionError::failed;
    try {
        error.message = what;
    } catch (const std::bad_alloc&) {
        error.message.clear();
    }
}

// The engine whose worker is the calling thread, if any.
thread_local const Client* t_worker_engine = nullptr;

}  // namespace

std::string to_string(ClientQueueReadsResult result) {
    switch (result) {
    case ClientQueueReadsResult::success: return "success";
    case ClientQueueReadsResult::not_accepting_reads: return "not_accepting_reads";
    case ClientQueueReadsResult::queue_full: return "queue_full";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

std::ostream& operator<<(std::ostream& out, ClientQueueReadsResult result) { return out << to_string(result); }

ClientQueueReadsResult to_client_result(BufferQueueReadsResult result) {
    switch (result) {
    case BufferQueueReadsResult::queued: return ClientQueueReadsResult::success;
    case BufferQueueReadsResult::timed_out_waiting: return ClientQueueReadsResult::queue_full;
    case BufferQueueReadsResult::not_accepting: return ClientQueueReadsResult::not_accepting_reads;
    }
    throw std::runtime_error("Unrecognised BufferQueueReadsResult value");
}

Client::Client(std::uint64_t block_size, std::uint64_t max_input_queue_size, std::uint64_t max_read_failures,
               bool enable_moves, Callback callback)
        : m_connection_protocol(std::make_shared<ConnectionProtocol>(m_client_connection_state)),
          m_read_buffer(std::make_shared<ReadBuffer>()),
          m_read_processing_protocol(std::make_shared<ReadProcessingProtocol>()),
          m_callback(callback),
          m_max_input_queue_size(max_input_queue_size),
          m_block_size(block_size),
          m_max_read_failures(max_read_failures) {
    auto trace = create_trace("Client");
    m_read_processing_protocol->set_enable_moves(enable_moves);
}

Client::~Client() {
    DroppableTrace trace(&get_trace_context, "~Client");
    m_drop_requested.exchange(true);
    join_worker_thread();
}

void Client::connect(const std::string& address, std::uint32_t query_timeout_ms, std::uint32_t file_load_timeout_s,
                     ipc_tools::ConnectionInfo info) {
    auto trace = create_trace("connect");
    m_connection_info = std::move(info);
    m_file_load_timeout_s = file_load_timeout_s;
    m_connection_protocol->set_connection_params(address, query_timeout_ms);
    if (start_worker_thread()) {
        m_connected_flag.wait();
    }
}

bool Client::start_worker_thread() {
    auto trace = create_trace("start_worker_thread");
    // The configured buffer is in place before reads are accepted: a read
    // passed while the worker starts must not land in a buffer that is then
    // replaced.
    std::shared_ptr<ReadBuffer> buffer;
    try {
        buffer = create_read_buffer();
    } catch (const std::exception& e) {
        // A limit the buffer refuses (a block size of 0): connect never
        // throws; the attempt ends as a failed one, with the buffer's text.
        const ErrorState error{ConnectionError::failed, e.what()};
        m_client_connection_state.set_status(ClientStatus::preparing_connection);
        m_client_connection_state.set_error(error);
        SL_LOG(error) << "Connection error. " << to_string(error);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
        m_read_buffer = std::move(buffer);
    }
    // Under the join's lock: a join asked for before this point finds no
    // worker to wait for, so none may start after it.
    std::lock_guard<std::mutex> lock(m_join_mutex);
    if (m_join_requested.load()) {
        trace.message("stopped before the worker started");
        return false;
    }
    m_accept_data.exchange(true);
    m_worker_thread = std::thread(&Client::worker_loop, this);
    return true;
}

std::shared_ptr<ReadBuffer> Client::create_read_buffer() const {
    auto buffer = std::make_shared<ReadBuffer>();
    buffer->set_block_size(m_block_size);
    buffer->set_max_input_queue_size(m_max_input_queue_size);
    buffer->set_max_read_failures(m_max_read_failures);
    return buffer;
}

ErrorState Client::run_connections(const std::shared_ptr<ReadBuffer>& read_buffer, bool& last_attempt_connected) {
    ErrorState error;
    auto deadline = calculate_reconnect_timeout_time(std::chrono::seconds(m_reconnect_timeout_s.load()));
    for (;;) {
        RequestBrokerAdapter* adapter =
                m_connection_protocol->establish_server_connection(m_connection_info, m_file_load_timeout_s);
        last_attempt_connected = adapter != nullptr;
        try {
            // The protocol rewrites what it learned at every attempt, on this
            // thread; the application's threads read these copies instead.
            ConfigDetails config = m_connection_protocol->get_config_details();
            std::string header = m_connection_protocol->get_alignment_file_header();
            std::lock_guard<std::mutex> lock(m_connected_info_mutex);
            m_config_details = std::move(config);
            m_alignment_file_header = std::move(header);
        } catch (const std::bad_alloc&) {
            if (adapter != nullptr) {
                // A connection whose details cannot be kept ends as failed.
                throw;
            }
            // A failed attempt ends with its own error all the same: memory
            // out for these copies must not take its place.
        }
        if (adapter != nullptr) {
            const ipc_tools::ConnectedInfo connected = m_connection_protocol->get_connected_info();
            {
                std::lock_guard<std::mutex> lock(m_connected_info_mutex);
                m_connected_info = connected;
            }
            read_buffer->set_connection_id(connected.client_uid);
            m_read_processing_protocol->set_connection_id(connected.client_uid);
            // Lines that cannot be made are dropped: they must not end the
            // connection, nor change the error that decides a reconnection.
            DroppableTrace trace(&get_trace_context, "worker_loop");
            trace.message([] { return std::string("connected"); });
            trace.message([&] { return "server version: " + connected.server_version; });
            trace.message([&] { return "server minimap version: " + connected.minimap_version; });
            m_connected_flag.count_down();
            error = m_read_processing_protocol->process_reads(read_buffer.get(), adapter);
            trace.message([&] { return to_string(error); });
            deadline = calculate_reconnect_timeout_time(std::chrono::seconds(m_reconnect_timeout_s.load()));
        } else {
            // The attempt's own error, also when memory is out for its reason.
            error = copy_or_drop_reason(m_connection_protocol->error_state());
        }
        // Only a time-out is worth another attempt, and none once a join was
        // asked for: disconnect must not wait out the reconnect period.
        if (error.code != ConnectionError::timed_out || SteadyClock::now() >= deadline ||
            m_join_requested.load()) {
            return error;
        }
    }
}

void Client::worker_loop() {
    // Before any work: the worker's first exception may come when memory is
    // out, and must then be caught like any other.
    kelp::util::make_thread_storage();
    kelp::util::set_thread_name("client_worker");
    t_worker_engine = this;
    // Nothing may leave this thread. Past the attempts, every step asks for
    // no memory it cannot do without: when memory is out, a trace or log
    // line is dropped, the error goes without its reason, and still the
    // status settles, the reads go back, DISCONNECT is tried and connect
    // returns.
    DroppableTrace trace(&get_trace_context, "worker_loop");
    std::shared_ptr<ReadBuffer> read_buffer = get_read_buffer();

    ErrorState error;
    bool last_attempt_connected = false;
    try {
        // The application's callback is inside too: whatever it throws ends
        // the attempt, not the process.
        if (m_callback != nullptr) {
            m_callback();
        }
        error = run_connections(read_buffer, last_attempt_connected);
    } catch (const std::exception& e) {
        // Any failure ends the connection through the usual exit path.
        record_failure(error, e.what());
    } catch (...) {
        record_failure(error, "unknown exception");
    }

    if (error.code == ConnectionError::no_error) {
        m_accept_data.exchange(false);
        read_buffer->set_no_more_data();
    } else {
        if (m_client_connection_state.get_status() == ClientStatus::disconnected) {
            // A failure before the first step of an attempt: the error status
            // is reached only through an attempt.
            m_client_connection_state.set_status(ClientStatus::preparing_connection);
        }
        // The connection has ended for good: every read still waiting or at
        // the server goes back to the application unprocessed. The error is
        // recorded as admission closes, under the buffer's lock: a caller
        // refused from now on, or given a read back, finds the status error
        // and its reason already, and a caller that saw the error and then
        // collects finds the reads back. An application that stops the
        // worker itself (disconnect, finish_by) drops what is held.
        std::uint64_t handed_back = 0;
        try {
            // Two pointers: held inside the function object, which then asks
            // for no memory; should one be asked for all the same, the error
            // is recorded just before the hand-back instead.
            const std::function<void()> record_error = [this, &error] {
                m_client_connection_state.set_error(error);
            };
            handed_back = read_buffer->hand_back_unfinished_reads(record_error);
        } catch (const std::bad_alloc&) {
            m_client_connection_state.set_error(error);
            handed_back = read_buffer->hand_back_unfinished_reads();
        }
        m_accept_data.exchange(false);
        // Decided by how the attempt ended, not by a join asked for since:
        // only one that disconnect or the destructor cut short was asked for,
        // and an error line would report a failure that is none. An attempt
        // that failed by itself is reported whoever joins meanwhile.
        if (!last_attempt_connected && m_drop_requested.load() && m_connection_protocol->attempt_stopped()) {
            trace.message([&] { return "attempt stopped: " + to_string(error); });
        } else {
            try {
                SL_LOG(error) << "Connection error. " << to_string(error);
            } catch (...) {
                // The line is dropped; the status and the error stand.
            }
        }
        if (handed_back > 0) {
            m_reads_handed_back_at_end.store(handed_back);
            try {
                SL_LOG(warning) << "The connection has ended: " << handed_back
                                << " reads not yet called are handed back unprocessed.";
            } catch (...) {
                // The line is dropped; the reads are back all the same.
            }
        }
    }
    if (last_attempt_connected && m_client_connection_state.get_error_code() != ConnectionError::timed_out) {
        try {
            m_connection_protocol->disconnect_from_server();
        } catch (const std::exception& e) {
            // Not sent (memory was out for it): the server ends the
            // registration by itself once it hears no more from this client.
            try {
                SL_LOG(warning) << "Error disconnecting from server: " << e.what();
            } catch (...) {
                // The line is dropped.
            }
        } catch (...) {
            try {
                SL_LOG(warning) << "Error disconnecting from server: unknown exception";
            } catch (...) {
                // The line is dropped.
            }
        }
    }
    if (m_client_connection_state.get_status() != ClientStatus::error) {
        m_client_connection_state.set_status(ClientStatus::disconnected);
    }
    trace.message([&] { return to_string(m_client_connection_state.get_error_state()); });
    read_buffer->set_no_more_data();
    read_buffer.reset();
    t_worker_engine = nullptr;
    m_connected_flag.count_down();
}

bool Client::is_worker_thread() const { return t_worker_engine == this; }

void Client::join_worker_thread() {
    // Also from the destructor: nothing here may throw.
    DroppableTrace trace(&get_trace_context, "join_worker_thread");
    m_join_requested.exchange(true);
    m_accept_data.exchange(false);
    get_read_buffer()->set_no_more_data();
    // A connect attempt in progress ends at once too: it may be waiting for
    // an address where nobody answers, for minutes.
    m_connection_protocol->stop();
    m_read_processing_protocol->stop();
    if (is_worker_thread()) {
        // Asked from the application's callback: the worker stops once the
        // callback has returned, and cannot wait for itself.
        return;
    }
    // One joins, any other caller waits for that join: two threads that both
    // saw the worker joinable would otherwise join it twice, and the second
    // would never return.
    std::lock_guard<std::mutex> lock(m_join_mutex);
    if (m_worker_thread.joinable()) {
        m_worker_thread.join();
    }
}

void Client::close_admission() {
    m_accept_data.exchange(false);
    get_read_buffer()->set_no_more_data();
}

ClientQueueReadsResult Client::pass_read(interfaces::ReadHolder& read, std::uint64_t wait_ms) {
    auto trace = create_hftrace("pass_read");
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    // The worker makes the room a wait would wait for: from its own thread
    // (the callback) a full queue is full at once.
    return to_client_result(get_read_buffer()->queue_read(read, is_worker_thread() ? 0 : wait_ms));
}

ClientQueueReadsResult Client::pass_reads(interfaces::ReadList& reads, std::uint64_t wait_ms) {
    auto trace = create_hftrace("pass_reads");
    if (!m_accept_data.load() || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    return to_client_result(get_read_buffer()->queue_reads(reads, is_worker_thread() ? 0 : wait_ms));
}

std::uint64_t Client::num_completed_reads() const { return get_read_buffer()->num_reads_out(); }

std::uint64_t Client::num_buffered_samples() const { return get_read_buffer()->num_samples_in_queued_reads(); }

void Client::get_completed_reads(interfaces::ReadList& reads, interfaces::ReadPriority) {
    get_read_buffer()->get_reads_out(reads);
}

void Client::return_completed_reads(interfaces::ReadList& reads) noexcept {
    get_read_buffer()->return_reads_out(reads);
}

void Client::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    close_admission();
    m_read_processing_protocol->set_no_more_data();
}

bool Client::finish_by(std::uint64_t timeout_s) {
    return finish_within(std::chrono::seconds(std::min(timeout_s, LONGEST_FINISH_S)));
}

bool Client::finish_within(std::chrono::milliseconds timeout) {
    auto trace = create_trace("finish_by");
    set_no_more_data();
    if (is_worker_thread()) {
        // The reads cannot come back while the worker waits here for them.
        join_worker_thread();
        return false;
    }
    std::shared_ptr<ReadBuffer> read_buffer = get_read_buffer();
    constexpr std::chrono::milliseconds PASS{100};
    const bool bounded = timeout.count() != 0;
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        if (read_buffer->all_reads_processed()) {
            break;
        }
        const ClientStatus status = m_client_connection_state.get_status();
        if (status == ClientStatus::disconnected || status == ClientStatus::error) {
            break;
        }
        SteadyClock::duration pass = PASS;
        if (bounded) {
            const auto now = SteadyClock::now();
            if (now >= deadline) {
                break;
            }
            pass = std::min<SteadyClock::duration>(PASS, deadline - now);
        }
        std::this_thread::sleep_for(pass);
    }
    join_worker_thread();
    // Reads handed back unprocessed when the connection failed did not come
    // back called.
    return read_buffer->all_reads_processed() && m_reads_handed_back_at_end.load() == 0;
}

void Client::disconnect() {
    DroppableTrace trace(&get_trace_context, "disconnect");
    m_drop_requested.exchange(true);
    join_worker_thread();
    m_client_connection_state.set_status_if(ClientStatus::error, ClientStatus::disconnected);
}

void Client::stop() {
    DroppableTrace trace(&get_trace_context, "stop");
    m_drop_requested.exchange(true);
    join_worker_thread();
}

bool Client::connection_status_is_active() const {
    const ClientStatus status = m_client_connection_state.get_status();
    return status != ClientStatus::disconnected && status != ClientStatus::error;
}

ConfigDetails Client::get_basecalling_config() const {
    std::lock_guard<std::mutex> lock(m_connected_info_mutex);
    return m_config_details;
}

std::string Client::get_alignment_sam_header() const {
    std::lock_guard<std::mutex> lock(m_connected_info_mutex);
    return m_alignment_file_header;
}

ipc_tools::ConnectedInfo Client::get_connected_info() {
    std::lock_guard<std::mutex> lock(m_connected_info_mutex);
    return m_connected_info;
}

void Client::set_reconnect_timeout(std::chrono::seconds reconnect_timeout) {
    get_trace_context()->write_message("set_reconnect_timeout", std::to_string(reconnect_timeout.count()));
    m_reconnect_timeout_s.store(reconnect_timeout.count());
}

void Client::set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol) {
    m_connection_protocol = std::move(protocol);
}

void Client::set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol) {
    m_read_processing_protocol = std::move(protocol);
}

std::shared_ptr<ReadBuffer> Client::get_read_buffer() {
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    return m_read_buffer;
}

std::shared_ptr<const ReadBuffer> Client::get_read_buffer() const {
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    return m_read_buffer;
}

void Client::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("m_client_connection_state", to_string(m_client_connection_state.get_status()));
    logger.log("m_accept_data", m_accept_data.load());
    logger.log("m_max_read_failures", static_cast<unsigned long long>(m_max_read_failures));
    auto section = logger.create_child_section("ReadBuffer");
    get_read_buffer()->report_state(logger);
}

}  // namespace strandlink
