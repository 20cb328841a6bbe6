// The read buffer's admission, messages and batches: single reads, lists
// arriving entry by entry, batches, the bypass of short reads, stopping,
// the counters, and the records and checks written at every hand-over.
// The worker's side and the way out are in read_buffer_retrieval.cpp.

#include "strandlink/read_buffer.h"

#include "common/concurrency.h"
#include "data_model/key_tags.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "strandlink/droppable_trace.h"
#include "strandlink/read_buffer_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <stdexcept>

namespace strandlink {

namespace {

using common::diagnostics::tracing::Trace;
using interfaces::ReadHolder;
using ipc_tools::Message;
using read_buffer_internal::any_unset;
using read_buffer_internal::LISTED_READ_FAILURE;

// Reads this short are never sent: the server cannot call them.
constexpr std::uint64_t MAX_SAMPLES_NOT_SENT = 99;

// Waits at least this long are waits without a deadline: the deadline of a
// longer one would not fit the steady clock.
constexpr std::uint64_t MAX_TIMED_WAIT_MS = 1000ull * 60 * 60 * 24 * 365 * 100;

const char* const QUEUING_TEXT = "Queuing read to be sent to the server.";
const char* const BYPASS_TEXT = "Read placed directly on output queue without sending to server.";
const char* const ARRIVAL_FAILED_TEXT = "Read held unsent: building the messages of its list failed.";

const char* const SINGLE_READ_FAILURE =
        "Failed to construct IPC message(s) for single read, possibly due to insufficient memory.";
const char* const BATCH_FAILURE =
        "Failed to construct IPC message for read(s), possibly due to insufficient memory.";

// Reads that failed the metadata validation, over every buffer of the process.
std::atomic<int> message_count{0};

std::string read_description(const ReadHolder& read) {
    std::string* read_id = nullptr;
    return "read tag " + std::to_string(read.read_tag) + " (read_id " +
           (read.metadata.extract("read_id", read_id) ? *read_id : std::string("unknown")) + ")";
}

}  // namespace

std::string to_string(BufferQueueReadsResult result) {
    switch (result) {
    case BufferQueueReadsResult::queued:
        return "queued";
    case BufferQueueReadsResult::timed_out_waiting:
        return "timed_out_waiting";
    case BufferQueueReadsResult::not_accepting:
        return "not_accepting";
    }
    throw std::runtime_error("unrecognised BufferQueueReadsResult value");
}

std::ostream& operator<<(std::ostream& out, BufferQueueReadsResult result) {
    return out << to_string(result);
}

ReadBuffer::ReadBuffer() = default;

ReadBuffer::~ReadBuffer() {
    // Also where memory is out (a thread of the library ending an engine):
    // its trace lines are dropped then, and the latch needs none.
    DroppableTrace trace(&get_trace_context, "~ReadBuffer");
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        m_no_more_data = true;
        trace.message([&] {
            return "creating latch for thread count: " + std::to_string(m_num_queue_read_waiting_threads);
        });
        m_queue_read_latch.emplace(m_num_queue_read_waiting_threads);
    }
    m_input_queue_event.notify_all();
    trace.message([] { return std::string("notified m_input_queue_event"); });
    // Every waiting caller counts the latch down as its last touch of the
    // buffer, holding the mutex.
    m_queue_read_latch->wait();
    trace.message([] { return std::string("m_queue_read_latch zeroed"); });
    {
        // The last caller to leave has released the mutex once this is ours.
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        trace.message([] { return std::string("acquired queue mutex"); });
    }
}

void ReadBuffer::set_block_size(std::uint64_t block_size) {
    if (block_size == 0) {
        throw std::invalid_argument("The block size of a read buffer must be at least 1 sample; 0 was given.");
    }
    get_trace_context()->write_message("set_block_size", std::to_string(block_size));
    m_block_size = block_size;
}

void ReadBuffer::set_max_input_queue_size(std::uint64_t max_input_queue_size) {
    get_trace_context()->write_message("set_max_input_queue_size", std::to_string(max_input_queue_size));
    m_max_input_queue_size = max_input_queue_size;
}

void ReadBuffer::set_max_read_failures(std::uint64_t max_read_failures) {
    get_trace_context()->write_message("set_max_read_failures", std::to_string(max_read_failures));
    m_max_read_failures = max_read_failures;
}

// --- Admission -----------------------------------------------------------------

BufferQueueReadsResult ReadBuffer::queue_read(ReadHolder& read, std::uint64_t wait_ms) {
    auto trace = create_hftrace("queue_read");
    return testable_queue_read(read, wait_ms, nullptr);
}

BufferQueueReadsResult ReadBuffer::testable_queue_read(ReadHolder& read, std::uint64_t wait_ms,
                                                       corvid::utils::concurrency::Flag* wait_guaranteed_flag) {
    auto trace = create_hftrace("testable_queue_read");
    struct SignalOnExit {
        corvid::utils::concurrency::Flag* flag;
        Trace& trace;
        ~SignalOnExit() {
            if (flag) {
                try {
                    trace.message("on exit signalling wait_guaranteed_flag");
                } catch (...) {
                    // Only the record is lost.
                }
                flag->count_down();
            }
        }
    } signal_on_exit{wait_guaranteed_flag, trace};

    const std::uint64_t duration = read.metadata.get<read_data::duration>();
    if (duration <= MAX_SAMPLES_NOT_SENT) {
        put_read_on_output_queue(read);
        return BufferQueueReadsResult::queued;
    }

    // Built before the lock is taken: the costliest step of admission. The
    // entry's places are made too: under the lock the read only moves in.
    std::string connection_id = current_connection_id();
    auto messages = ipc_tools::create_read_block_messages(read, connection_id, m_block_size);
    if (any_unset(messages)) {
        set_error_state({ConnectionError::failed, SINGLE_READ_FAILURE});
        return BufferQueueReadsResult::not_accepting;
    }
    PreparedEntry prepared = prepare_entry(1, std::move(messages));

    bool failed_to_rebuild = false;
    BufferQueueReadsResult result = BufferQueueReadsResult::not_accepting;
    {
        std::unique_lock<std::mutex> lock(m_queue_mutex);
        trace.message("lock acquired");
        if (wait_guaranteed_flag) {
            wait_guaranteed_flag->count_down();
            trace.message("signalled wait_guaranteed_flag");
        }
        if (m_no_more_data) {
            trace.message("exiting before wait (m_no_more_data)");
            return BufferQueueReadsResult::not_accepting;
        }
        ++m_num_queue_read_waiting_threads;
        try {
            wait_for_room(lock, wait_ms);
            if (m_no_more_data) {
                trace.message("no more data");
            } else if (has_room()) {
                // A reconnection while the messages were built or while
                // waiting: they carry a connection id the server no longer
                // knows. Whatever this throws leaves the read with the caller.
                if (connection_id != m_connection_id) {
                    auto rebuilt = ipc_tools::create_read_block_messages(read, m_connection_id, m_block_size);
                    failed_to_rebuild = any_unset(rebuilt);
                    prepared.messages.front().swap(rebuilt);
                }
                if (failed_to_rebuild) {
                    fail_locked(SINGLE_READ_FAILURE);
                } else {
                    // Nothing from here on asks for memory: the read is
                    // queued whole, or stays with the caller.
                    validate_and_trace_metadata(read, QUEUING_TEXT);
                    prepared.entry.front().push_back(BufferedRead{std::move(read), duration, nullptr});
                    queue_prepared(prepared, "queue_read_impl", false);
                    result = BufferQueueReadsResult::queued;
                }
            } else {
                trace.message("timeout");
                result = BufferQueueReadsResult::timed_out_waiting;
            }
        } catch (...) {
            leave_waiting(trace);
            throw;
        }
        // Notified before leaving: once this caller has left, the buffer may
        // be destroyed.
        if (failed_to_rebuild) {
            m_input_queue_event.notify_all();
        }
        leave_waiting(trace);
    }
    return result;
}

BufferQueueReadsResult ReadBuffer::queue_reads(interfaces::ReadList& reads, std::uint64_t wait_ms) {
    auto trace = create_hftrace("queue_reads");

    // Every read is checked before any is taken: a list that cannot be
    // admitted whole stays with the caller exactly as given.
    std::vector<std::pair<std::uint64_t, std::size_t>> tags;
    tags.reserve(reads.size());
    std::vector<ListedRead> listed;
    listed.reserve(reads.size());
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const std::size_t position = listed.size();
        unsigned long long* duration = nullptr;
        if (!it->metadata.extract("duration", duration)) {
            throw std::out_of_range("Key 'duration' not found in read " + std::to_string(position) +
                                    " of the list, " + read_description(*it) + "; nothing was queued.");
        }
        listed.push_back({it, *duration});
        tags.emplace_back(it->read_tag, position);
    }
    // The buffer keys submitted reads by tag: two reads of one tag would
    // share one place, and one of them would be lost.
    std::sort(tags.begin(), tags.end());
    const auto repeated = std::adjacent_find(
            tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
    if (repeated != tags.end()) {
        throw std::invalid_argument("Read tag " + std::to_string(repeated->first) +
                                    " appears more than once in the list (reads " +
                                    std::to_string(repeated->second) + " and " +
                                    std::to_string((repeated + 1)->second) + "); nothing was queued.");
    }

    // Short reads bypass the server; reads longer than a block travel alone;
    // the others fill batches of at most a block's samples, a batch closing
    // when the next read would overflow it (a batch of one read closed early
    // travels alone, the last batch travels as a batch whatever its size).
    // The entries go in that order: the single reads, then the batches.
    std::vector<ListedRead> short_reads;
    std::vector<ListEntry> list_entries;
    std::vector<ListEntry> batches;
    ListEntry batch;
    std::uint64_t batch_samples = 0;
    for (const auto& entry : listed) {
        if (entry.duration <= MAX_SAMPLES_NOT_SENT) {
            short_reads.push_back(entry);
            continue;
        }
        if (entry.duration > m_block_size) {
            list_entries.push_back({{entry}, true});
        } else {
            if (batch_samples + entry.duration > m_block_size) {
                if (batch.reads.size() == 1) {
                    list_entries.push_back({std::move(batch.reads), true});
                } else {
                    batches.push_back(std::move(batch));
                }
                batch = ListEntry{};
                batch_samples = 0;
            }
            batch.reads.push_back(entry);
            batch_samples += entry.duration;
        }
    }
    if (!batch.reads.empty()) {
        batches.push_back(std::move(batch));
    }
    for (auto& full_batch : batches) {
        list_entries.push_back(std::move(full_batch));
    }
    // Whatever building the later entries' messages would throw, thrown now,
    // with the list as given: they are built once it is taken. The first
    // entry is built before, so building it checks it. The error that a
    // later entry failing to build would set is made now too: once the list
    // is taken, setting it must ask for no memory.
    ArrivalErrors arrival_errors;
    for (std::size_t k = 1; k < list_entries.size(); ++k) {
        for (const auto& listed_read : list_entries[k].reads) {
            ipc_tools::check_read_for_messages(*listed_read.read);
        }
        ErrorState& error = list_entries[k].single ? arrival_errors.single : arrival_errors.batch;
        if (error.code == ConnectionError::no_error) {
            error = {ConnectionError::failed, list_entries[k].single ? LISTED_READ_FAILURE : BATCH_FAILURE};
        }
    }

    // The first entry's messages and places, before the lock is taken. The
    // others are built after admission, one at a time, each queued as soon
    // as it is ready: the worker sends the first entries of a long list
    // while the later ones are built, instead of waiting for the whole list.
    std::string connection_id = current_connection_id();
    PreparedEntry first;
    if (!list_entries.empty()) {
        std::vector<Message> messages;
        const char* failure = build_entry_messages(list_entries.front(), connection_id, messages);
        if (failure) {
            set_error_state({ConnectionError::failed, failure});
            return BufferQueueReadsResult::not_accepting;
        }
        first = prepare_entry(list_entries.front().reads.size(), std::move(messages));
    }

    bool admitted = false;
    bool failed_to_rebuild = false;
    BufferQueueReadsResult result = BufferQueueReadsResult::not_accepting;
    {
        std::unique_lock<std::mutex> lock(m_queue_mutex);
        if (m_no_more_data) {
            return BufferQueueReadsResult::not_accepting;
        }
        ++m_num_queue_read_waiting_threads;
        try {
            wait_for_room(lock, wait_ms);
            if (m_no_more_data) {
                trace.message("no more data");
            } else if (!has_room()) {
                trace.message("timeout");
                result = BufferQueueReadsResult::timed_out_waiting;
            } else {
                // A reconnection while the messages were built or while
                // waiting: they carry a connection id the server no longer
                // knows. Whatever this throws leaves the list as given.
                if (!list_entries.empty() && connection_id != m_connection_id) {
                    connection_id = m_connection_id;
                    std::vector<Message> rebuilt;
                    const char* rebuild_failure =
                            build_entry_messages(list_entries.front(), connection_id, rebuilt);
                    if (rebuild_failure) {
                        failed_to_rebuild = true;
                        fail_locked(rebuild_failure);
                    } else {
                        first.messages.front().swap(rebuilt);
                    }
                }
                if (!failed_to_rebuild) {
                    // Nothing from here on asks for memory: the list is
                    // admitted whole, or not at all. Short reads keep their
                    // places, which move from the caller's list.
                    if (!list_entries.empty()) {
                        queue_list_entry(list_entries.front(), first, false);
                    }
                    for (const auto& short_read : short_reads) {
                        validate_and_trace_metadata(*short_read.read, BYPASS_TEXT);
                        m_reads_out.splice(m_reads_out.end(), reads, short_read.read);
                        record_queues("put_read_on_output_queue");
                    }
                    // The rest of the list counts as queued from now on, and
                    // takes its room in the queue, as if it were there.
                    for (std::size_t k = 1; k < list_entries.size(); ++k) {
                        m_arriving_reads += list_entries[k].reads.size();
                        ++m_arriving_entries;
                    }
                    admitted = true;
                    result = BufferQueueReadsResult::queued;
                }
            }
        } catch (...) {
            leave_waiting(trace);
            throw;
        }
        if (failed_to_rebuild) {
            m_input_queue_event.notify_all();
        }
        // Notified before leaving: once this caller has left, the buffer may
        // be destroyed.
        if (!admitted || list_entries.size() <= 1) {
            leave_waiting(trace);
        }
    }
    if (admitted) {
        if (list_entries.size() > 1) {
            queue_arriving_entries(list_entries, std::move(connection_id), reads, arrival_errors, trace);
        }
        // What is left are the places of reads now in the buffer.
        reads.clear();
    }
    return result;
}

void ReadBuffer::queue_arriving_entries(const std::vector<ListEntry>& list_entries, std::string connection_id,
                                        interfaces::ReadList& reads, ArrivalErrors& errors, Trace& trace) noexcept {
    // The caller counts as waiting until the last entry is in: the buffer is
    // not destroyed under it, and the worker hands nothing back at the end of
    // the connection before the whole list is there to be handed back.
    for (std::size_t k = 1; k < list_entries.size(); ++k) {
        const ListEntry& listed = list_entries[k];
        PreparedEntry prepared;
        const char* failure = prepare_arriving_entry(listed, connection_id, prepared);
        std::unique_lock<std::mutex> lock(m_queue_mutex);
        if (!failure && connection_id != m_connection_id) {
            // A reconnection since the messages were built: they carry a
            // connection id the server no longer knows.
            try {
                connection_id = m_connection_id;
            } catch (...) {
                failure = listed.single ? LISTED_READ_FAILURE : BATCH_FAILURE;
            }
            if (!failure) {
                failure = prepare_arriving_entry(listed, connection_id, prepared);
            }
        }
        if (failure) {
            // As when the list's first entry fails: the buffer accepts
            // nothing more and the worker ends the connection with the
            // error, handing back every read it holds. This entry's reads
            // and those of the entries not built yet are held for that
            // hand-back, their places moved from the caller's list: nothing
            // here asks for memory, the error's text included.
            m_error_state = std::move(listed.single ? errors.single : errors.batch);
            m_no_more_data = true;
            std::uint64_t held = 0;
            for (std::size_t j = k; j < list_entries.size(); ++j) {
                for (const auto& listed_read : list_entries[j].reads) {
                    validate_and_trace_metadata(*listed_read.read, ARRIVAL_FAILED_TEXT);
                    m_unsent_reads.splice(m_unsent_reads.end(), reads, listed_read.read);
                    ++held;
                }
            }
            // This list's own share of the arriving counts, and no more:
            // another list's share is not this list's to touch.
            m_arriving_reads -= held;
            m_arriving_entries -= list_entries.size() - k;
            record_queues("queue_reads_impl");
            // Callers waiting for room return, and so do the worker's waits
            // and the hand-back's wait for the end of this list. Notified
            // before leaving: once this caller has left, the buffer may be
            // destroyed.
            m_input_queue_event.notify_all();
            m_reads_queued_event.notify_all();
            leave_waiting(trace);
            return;
        }
        m_arriving_reads -= listed.reads.size();
        --m_arriving_entries;
        queue_list_entry(listed, prepared, true);
        if (k + 1 == list_entries.size()) {
            // Notified before leaving: once this caller has left, the buffer
            // may be destroyed.
            leave_waiting(trace);
        }
    }
}

ReadBuffer::PreparedEntry ReadBuffer::prepare_entry(std::size_t num_reads, std::vector<Message> messages) {
    PreparedEntry prepared;
    prepared.entry.emplace_back().reserve(num_reads);
    prepared.messages.push_back(std::move(messages));
    return prepared;
}

const char* ReadBuffer::build_entry_messages(const ListEntry& entry, const std::string& connection_id,
                                             std::vector<Message>& messages) const {
    if (entry.single) {
        messages = ipc_tools::create_read_block_messages(*entry.reads.front().read, connection_id, m_block_size);
        if (any_unset(messages)) {
            messages.clear();
            return LISTED_READ_FAILURE;
        }
        return nullptr;
    }
    std::vector<const ReadHolder*> members;
    members.reserve(entry.reads.size());
    for (const auto& member : entry.reads) {
        members.push_back(&*member.read);
    }
    messages.push_back(ipc_tools::create_read_batch_message(members, connection_id));
    if (any_unset(messages)) {
        messages.clear();
        return BATCH_FAILURE;
    }
    return nullptr;
}

const char* ReadBuffer::prepare_arriving_entry(const ListEntry& entry, const std::string& connection_id,
                                               PreparedEntry& prepared) const noexcept {
    // Every read was checked before the list was taken, so only a lack of
    // memory gets here; the list is the buffer's by now and must not throw
    // back at its caller half taken.
    try {
        std::vector<Message> messages;
        const char* failure = build_entry_messages(entry, connection_id, messages);
        if (failure) {
            return failure;
        }
        prepared = prepare_entry(entry.reads.size(), std::move(messages));
        return nullptr;
    } catch (...) {
        return entry.single ? LISTED_READ_FAILURE : BATCH_FAILURE;
    }
}

void ReadBuffer::queue_list_entry(const ListEntry& listed, PreparedEntry& prepared, bool arriving) noexcept {
    // Room for every read was reserved: these moves ask for no memory.
    Entry& entry = prepared.entry.front();
    for (const auto& listed_read : listed.reads) {
        validate_and_trace_metadata(*listed_read.read, QUEUING_TEXT);
        entry.push_back(BufferedRead{std::move(*listed_read.read), listed_read.duration, nullptr});
    }
    queue_prepared(prepared, listed.single ? "queue_read_impl" : "queue_reads_impl", arriving);
}

void ReadBuffer::wait_for_room(std::unique_lock<std::mutex>& lock, std::uint64_t wait_ms) {
    const auto ready = [this] { return has_room() || m_no_more_data; };
    if (wait_ms >= MAX_TIMED_WAIT_MS) {
        m_input_queue_event.wait(lock, ready);
        return;
    }
    // The condition is tested before the first wait, after every wake-up and
    // once more at the deadline: a wait of 0 tests once and does not block.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    m_input_queue_event.wait_until(lock, deadline, ready);
}

bool ReadBuffer::has_room() const {
    return m_input_queue.size() + m_arriving_entries < m_max_input_queue_size;
}

void ReadBuffer::leave_waiting(Trace& trace) noexcept {
    --m_num_queue_read_waiting_threads;
    if (m_queue_read_latch) {
        m_queue_read_latch->count_down();
        try {
            trace.message("counted down latch. m_num_queue_read_waiting_threads: " +
                          std::to_string(m_num_queue_read_waiting_threads));
        } catch (...) {
            // Only the record is lost.
        }
    }
}

void ReadBuffer::fail_locked(const std::string& message) {
    // Made first: should that find no memory, nothing has changed.
    ErrorState error{ConnectionError::failed, message};
    m_error_state = std::move(error);
    m_no_more_data = true;
}

std::string ReadBuffer::current_connection_id() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_connection_id;
}

void ReadBuffer::queue_prepared(PreparedEntry& prepared, const char* record_name, bool arriving) noexcept {
    for (const auto& read : prepared.entry.front()) {
        m_num_samples_in_queued_reads += read.duration;
    }
    m_queued_reads += prepared.entry.front().size();
    m_message_queue_in.splice(m_message_queue_in.end(), prepared.messages);
    m_input_queue.splice(m_input_queue.end(), prepared.entry);
    if (!arriving) {
        ++m_queued_entries_total;
    }
    record_queues(record_name);
    m_reads_queued_event.notify_all();
}

void ReadBuffer::put_read_on_output_queue(ReadHolder& read) {
    validate_and_trace_metadata(read, BYPASS_TEXT);
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_reads_out.push_back(std::move(read));
    record_queues("put_read_on_output_queue");
}

// --- Stopping and counters -------------------------------------------------------

void ReadBuffer::set_no_more_data() noexcept {
    DroppableTrace trace(&get_trace_context, "set_no_more_data");
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        m_no_more_data = true;
    }
    m_input_queue_event.notify_all();
}

void ReadBuffer::set_error_state(const ErrorState& error) {
    auto trace = create_trace("set_error_state");
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        m_no_more_data = true;
        m_error_state = error;
    }
    m_input_queue_event.notify_all();
}

bool ReadBuffer::wait_for_queued_reads(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_queue_mutex);
    // A queue that already holds reads the server would not take (NOT_READY)
    // must not end the wait: only a read queued from now on does.
    const std::uint64_t seen = m_queued_entries_total;
    return m_reads_queued_event.wait_for(lock, timeout, [this, seen] { return m_queued_entries_total != seen; });
}

std::uint64_t ReadBuffer::num_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_queued_reads + m_arriving_reads;
}

std::uint64_t ReadBuffer::num_samples_in_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_num_samples_in_queued_reads;
}

std::uint64_t ReadBuffer::num_submitted_reads() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_submitted_reads.size();
}

std::uint64_t ReadBuffer::num_reads_out() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    // Once the connection has ended, reads still held wait only for a
    // get_reads_out to hand them back.
    return m_reads_out.size() +
           (m_handing_back ? m_queued_reads + m_submitted_reads.size() + m_unsent_reads.size() : 0);
}

std::uint64_t ReadBuffer::num_callers_in_admission() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_num_queue_read_waiting_threads;
}

bool ReadBuffer::all_reads_processed() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_submitted_reads.empty() && m_input_queue.empty() && m_arriving_entries == 0 && m_unsent_reads.empty();
}

std::vector<Message> ReadBuffer::create_read_messages(const ReadHolder& read) const {
    return ipc_tools::create_read_block_messages(read, current_connection_id(), m_block_size);
}

Message ReadBuffer::create_reads_message(const std::vector<ReadHolder>& reads) const {
    return ipc_tools::create_read_batch_message(reads, current_connection_id());
}

// --- Records and checks ---------------------------------------------------------

common::diagnostics::tracing::details::TraceContext& ReadBuffer::hftrace_context() {
    // Fixed at its first use; fetched once, as records are written at every
    // step of every read. Never destroyed, as the domain's own. Made without
    // a guard, which a child forked while another thread fetched it would
    // find held for good.
    using Context = std::shared_ptr<common::diagnostics::tracing::details::TraceContext>;
    static std::atomic<Context*> context{nullptr};
    return *corvid::utils::concurrency::made_without_guard(context, [] { return new Context(get_hftrace_context()); });
}

void ReadBuffer::record_queues(const char* name) const noexcept {
    try {
        auto& context = hftrace_context();
        if (context.is_active()) {
            context.write_message(name, queues_string());
        }
    } catch (...) {
        // Only the record is lost.
    }
}

std::string ReadBuffer::queues_string() const {
    return "queue(in) " + std::to_string(m_queued_reads) + " samples " +
           std::to_string(m_num_samples_in_queued_reads) + ", sent " + std::to_string(m_submitted_reads.size()) +
           ", queue(out) " + std::to_string(m_reads_out.size());
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read, std::string_view text) noexcept try {
    using Validation = common::diagnostics::tracing::TraceDomain<MetadataValidationTrace>;
    // Called at every hand-over of every read: the context is fixed at its
    // first use, so it is fetched once. Never destroyed, as the domain's own;
    // made without a guard (see hftrace_context()).
    using Context = std::shared_ptr<common::diagnostics::tracing::details::TraceContext>;
    static std::atomic<Context*> made{nullptr};
    const Context* const context = &corvid::utils::concurrency::made_without_guard(
            made, [] { return new Context(Validation::get_hftrace_context()); });
    if (!(*context)->is_active()) {
        return;
    }
    static const char* const KEYS[] = {"barcode_kit",         "barcode_variant",          "barcode_score",
                                       "barcode_front_score", "barcode_front_begin_index", "barcode_rear_score",
                                       "barcode_rear_end_index"};
    const bool arranged = read.metadata.exists("barcode_arrangement");
    for (const char* key : KEYS) {
        if (read.metadata.exists(key) == arranged) {
            continue;
        }
        const int count = ++message_count;
        std::string* read_id = nullptr;
        const std::string id = read.metadata.extract("read_id", read_id) ? *read_id : std::string("unknown");
        (*context)->write_message(
                "validate_and_trace_metadata",
                std::string(text) +
                        (arranged ? " Missing metadata key, barcode_arrangement is present but " + std::string(key) +
                                            " is missing."
                                  : " Unexpected metadata key, barcode_arrangement is missing but " +
                                            std::string(key) + " is present.") +
                        " Read ID: " + id + ", Read tag: " + std::to_string(read.read_tag) +
                        ", failed validation count: " + std::to_string(count));
        return;
    }
} catch (...) {
    // A record that finds no memory is dropped: the read moves on regardless.
}

}  // namespace strandlink
