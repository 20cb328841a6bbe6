// The read buffer's submission, retrieval and resubmission: the worker takes
// the front entry's messages, marks its reads submitted, retrieves reads and
// sub reads, requeues at every (re)connection and hands reads back; the
// application takes finished reads out, filling what is pending. Admission
// is in read_buffer_admission.cpp.

#include "strandlink/read_buffer.h"

#include "common/contract.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "strandlink/read_buffer_internal.h"

#include <algorithm>
#include <stdexcept>

namespace strandlink {

namespace {

using interfaces::ReadHolder;
using ipc_tools::Message;
using read_buffer_internal::any_unset;
using read_buffer_internal::LISTED_READ_FAILURE;

const char* const RETURNED_TEXT = "Read returned from server, placing on output queue.";
const char* const HANDED_OVER_TEXT = "Read being returned from basecall client.";
const char* const SKIPPED_TEXT = "Read skipped due to repeated server failures.";
const char* const REQUEUED_TEXT = "Requeued read following successful (re)connection.";
const char* const CONNECTION_ENDED_TEXT = "Read handed back unprocessed: the connection has ended.";

}  // namespace

// --- Worker thread ---------------------------------------------------------------

bool ReadBuffer::wait_for_next_entry(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_queue_mutex);
    m_reads_queued_event.wait_for(lock, timeout,
                                  [this] { return !m_input_queue.empty() || m_arriving_entries == 0; });
    return !m_input_queue.empty();
}

std::vector<Message>& ReadBuffer::next_read_messages() {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    CONTRACT_CHECK(!m_message_queue_in.empty(), "next_read_messages requires a queued read");
    return m_message_queue_in.front();
}

void ReadBuffer::reads_submitted() {
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        CONTRACT_CHECK(!m_input_queue.empty(), "reads_submitted requires a queued read");
        for (auto& read : m_input_queue.front()) {
            m_num_samples_in_queued_reads -= read.duration;
            const std::uint64_t tag = read.read.read_tag;
            m_submitted_reads.insert_or_assign(tag, std::move(read));
            --m_queued_reads;
        }
        m_input_queue.pop_front();
        m_message_queue_in.pop_front();
        record_queues("reads_submitted");
    }
    // An input entry has become free.
    m_input_queue_event.notify_all();
}

ReadBuffer::BufferedRead* ReadBuffer::find_submitted(std::uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    const auto it = m_submitted_reads.find(read_tag);
    return it == m_submitted_reads.end() ? nullptr : &it->second;
}

ReadHolder* ReadBuffer::get_submitted_read_holder(std::uint64_t read_tag) {
    BufferedRead* submitted = find_submitted(read_tag);
    if (submitted == nullptr) {
        return nullptr;
    }
    // The caller is about to write called data into the read. Only the
    // worker touches a submitted read, so this needs no lock.
    keep_passed_in(*submitted);
    return &submitted->read;
}

ReadHolder* ReadBuffer::get_submitted_read_to_fill_in_place(std::uint64_t read_tag) {
    BufferedRead* submitted = find_submitted(read_tag);
    if (submitted == nullptr) {
        return nullptr;
    }
    lay_written_over_passed_in(*submitted);
    return &submitted->read;
}

ReadHolder* ReadBuffer::create_temp_sub_read(std::uint64_t read_tag, std::uint64_t sub_tag) {
    if (sub_tag == 0) {
        throw std::invalid_argument("A sub read needs a sub tag other than 0 (read tag " +
                                    std::to_string(read_tag) + ")");
    }
    BufferedRead* parent = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        const auto existing = m_temp_sub_reads.find({read_tag, sub_tag});
        if (existing != m_temp_sub_reads.end()) {
            return &existing->second;
        }
        const auto it = m_submitted_reads.find(read_tag);
        if (it == m_submitted_reads.end()) {
            return nullptr;
        }
        parent = &it->second;
    }
    // Copied without the lock: only the worker touches submitted reads and
    // the sub reads being filled.
    keep_passed_in(*parent);
    ReadHolder sub_read;
    sub_read.read_tag = parent->read.read_tag;
    sub_read.priority = parent->read.priority;
    sub_read.sub_tag = sub_tag;
    sub_read.metadata = parent->passed_in->metadata;
    for (const dataset code : parent->passed_in->datasets) {
        const auto source = parent->read.datasets.find(code);
        if (source == parent->read.datasets.end()) {
            continue;
        }
        auto& target = sub_read.datasets[code];
        target.info = source->second.info;
        target.metadata = source->second.metadata;
        target.copy_data(source->second);
    }
    sub_read.attachment = parent->read.attachment;

    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return &m_temp_sub_reads.try_emplace({read_tag, sub_tag}, std::move(sub_read)).first->second;
}

ReadHolder* ReadBuffer::add_temp_sub_read(ReadHolder& read) {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    const SubReadKey key{read.read_tag, read.sub_tag};
    const auto existing = m_temp_sub_reads.find(key);
    if (existing != m_temp_sub_reads.end()) {
        return &existing->second;
    }
    return &m_temp_sub_reads.emplace(key, std::move(read)).first->second;
}

void ReadBuffer::read_retrieved(std::uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    if (m_submitted_reads.count(read_tag) == 0) {
        throw std::out_of_range("No submitted read has read tag " + std::to_string(read_tag));
    }
    read_retrieved_impl(read_tag);
}

void ReadBuffer::sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag) {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    if (m_temp_sub_reads.count({read_tag, sub_tag}) == 0) {
        throw std::out_of_range("No sub read with read tag " + std::to_string(read_tag) + " and sub tag " +
                                std::to_string(sub_tag) + " is being filled");
    }
    sub_read_retrieved_impl(read_tag, sub_tag);
}

std::vector<ReadBuffer::SubReadKey> ReadBuffer::completed_batch_keys(const std::vector<ReadHolder*>& reads,
                                                                     bool whole_only) const {
    // The tags are read first: a retrieved read's pointer dies with its
    // place among the submitted reads.
    std::vector<SubReadKey> keys;
    keys.reserve(reads.size());
    for (const ReadHolder* read : reads) {
        if (read == nullptr) {
            throw std::invalid_argument("A completed batch holds no read at one of its places");
        }
        const SubReadKey key{read->read_tag, read->sub_tag};
        const bool known = key.second == 0 ? m_submitted_reads.count(key.first) != 0
                                           : !whole_only && m_temp_sub_reads.count(key) != 0;
        if (!known) {
            throw std::out_of_range("Read " + std::to_string(key.first) + ":" + std::to_string(key.second) +
                                    (whole_only ? " of a completed batch to be filled is not a submitted whole read"
                                                : " of a completed batch is neither submitted nor being filled"));
        }
        keys.push_back(key);
    }
    std::vector<SubReadKey> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    const auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeated != sorted.end()) {
        throw std::invalid_argument("Read " + std::to_string(repeated->first) + ":" +
                                    std::to_string(repeated->second) +
                                    " appears more than once in a completed batch");
    }
    return keys;
}

void ReadBuffer::reads_retrieved(const std::vector<ReadHolder*>& reads) {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    for (const auto& key : completed_batch_keys(reads, false)) {
        if (key.second == 0) {
            read_retrieved_impl(key.first);
        } else {
            sub_read_retrieved_impl(key.first, key.second);
        }
    }
}

void ReadBuffer::reads_retrieved(const std::vector<ReadHolder*>& reads, std::shared_ptr<const PendingFill> fill) {
    if (!fill) {
        throw std::invalid_argument("A completed batch to be filled needs its called data");
    }
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    const std::vector<SubReadKey> keys = completed_batch_keys(reads, true);
    // Room first: once the reads move, nothing may fail.
    std::list<UnfilledBatch> batch(1);
    batch.front().fill = std::move(fill);
    batch.front().reads.reserve(keys.size());
    for (const auto& key : keys) {
        batch.front().reads.push_back(read_retrieved_impl(key.first, false));
    }
    m_unfilled.splice(m_unfilled.end(), batch);
}

ReadHolder* ReadBuffer::read_retrieved_impl(std::uint64_t read_tag, bool filled) {
    const auto it = m_submitted_reads.find(read_tag);
    BufferedRead& finished = it->second;
    lay_written_over_passed_in(finished);
    m_reads_out.push_back(std::move(finished.read));
    ReadHolder* const placed = &m_reads_out.back();
    if (filled) {
        validate_and_trace_metadata(*placed, RETURNED_TEXT);
    }
    m_submitted_reads.erase(it);
    // Its resubmissions are counted no more: the read has left.
    if (!m_resubmission_counts.empty()) {
        m_resubmission_counts.erase(read_tag);
    }
    const auto sub_reads = m_retrieved_sub_reads.find(read_tag);
    if (sub_reads != m_retrieved_sub_reads.end()) {
        for (auto& sub_read : sub_reads->second) {
            m_reads_out.push_back(std::move(sub_read.second));
        }
        m_retrieved_sub_reads.erase(sub_reads);
    }
    record_queues("read_retrieved_impl");
    return placed;
}

void ReadBuffer::sub_read_retrieved_impl(std::uint64_t read_tag, std::uint64_t sub_tag) {
    const auto it = m_temp_sub_reads.find({read_tag, sub_tag});
    validate_and_trace_metadata(it->second, "Sub read, with sub_tag: " + std::to_string(sub_tag) +
                                                    ", returned from server, placing on output queue.");
    if (m_submitted_reads.count(read_tag) != 0) {
        // Waits for its parent, and follows it to the output queue.
        m_retrieved_sub_reads[read_tag][sub_tag] = std::move(it->second);
    } else {
        // The parent has gone to the output queue already: waiting for it
        // would strand this sub read.
        m_reads_out.push_back(std::move(it->second));
    }
    m_temp_sub_reads.erase(it);
}

void ReadBuffer::clear_submitted_reads() {
    auto trace = create_trace("clear_submitted_reads");
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    trace.message("handing back reads lost by the server, total: " + std::to_string(m_submitted_reads.size()));
    hand_back_submitted_reads(SKIPPED_TEXT);
}

std::uint64_t ReadBuffer::hand_back_submitted_reads(const char* text) {
    // The application's reads are never destroyed here: they go back
    // unprocessed, in tag order, and the application learns they carry no
    // results.
    for (auto& [tag, read] : m_submitted_reads) {
        release_sub_reads(tag);
        if (!m_resubmission_counts.empty()) {
            m_resubmission_counts.erase(tag);
        }
        hand_back_unprocessed(read, text);
    }
    const std::uint64_t count = m_submitted_reads.size();
    m_submitted_reads.clear();
    return count;
}

ErrorState ReadBuffer::get_error_state() const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    return m_error_state;
}

void ReadBuffer::set_connection_id(std::string connection_id) {
    auto trace = create_timed_trace("set_connection_id");
    trace.message(connection_id);
    bool failed_to_build = false;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        m_connection_id = std::move(connection_id);

        std::deque<BufferedRead> queued;
        fetch_and_empty_input_queue(queued);
        std::deque<BufferedRead> submitted;
        bool ok = true;
        fetch_and_empty_submitted_reads(submitted, ok);
        // The server sends their sub reads again with the read, or never.
        for (const auto& read : submitted) {
            release_sub_reads(read.read.read_tag);
        }

        trace.message("requeuing reads, total: " + std::to_string((ok ? submitted.size() : 0) + queued.size()));
        if (ok) {
            trace.message("resending " + std::to_string(submitted.size()) + " reads previously sent");
            failed_to_build = requeue_reads(submitted) || failed_to_build;
        } else {
            trace.message("Skipping requeuing reads due to repeated server failures, total: " +
                          std::to_string(submitted.size()));
            for (auto& read : submitted) {
                hand_back_unprocessed(read, SKIPPED_TEXT);
            }
        }
        failed_to_build = requeue_reads(queued) || failed_to_build;
        record_queues("set_connection_id");
    }
    if (failed_to_build) {
        m_input_queue_event.notify_all();
    }
}

void ReadBuffer::fetch_and_empty_input_queue(std::deque<BufferedRead>& reads) {
    for (auto& entry : m_input_queue) {
        for (auto& read : entry) {
            reads.push_back(std::move(read));
        }
    }
    m_input_queue.clear();
    m_message_queue_in.clear();
    m_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;
}

void ReadBuffer::fetch_and_empty_submitted_reads(std::deque<BufferedRead>& reads, bool& ok) {
    auto trace = create_trace("fetch_and_empty_submitted_reads");
    trace.message("num submitted reads: " + std::to_string(m_submitted_reads.size()));
    for (auto& [tag, read] : m_submitted_reads) {
        const std::uint32_t count = ++m_resubmission_counts[tag];
        if (count > m_max_read_failures) {
            hftrace_context().write_message("fetch_and_empty_submitted_reads",
                                                 "Max resubmission count exceeded for read tag " +
                                                         std::to_string(tag));
            ok = false;
        }
        reads.push_back(std::move(read));
    }
    m_submitted_reads.clear();
    if (!ok) {
        m_resubmission_counts.clear();
    }
}

bool ReadBuffer::requeue_reads(std::deque<BufferedRead>& reads) {
    bool failed = false;
    for (auto& read : reads) {
        // Sent as it was passed in: no called data of an earlier attempt, and
        // cut by the samples it was admitted with.
        restore_passed_in(read);
        std::vector<Message> messages;
        try {
            messages = ipc_tools::create_read_block_messages(read.read, m_connection_id, m_block_size);
        } catch (const std::exception&) {
            messages.clear();
            messages.emplace_back();
        }
        if (any_unset(messages)) {
            // Queued all the same, so that the read is not lost; the worker
            // sees the error before it sends anything.
            failed = true;
            fail_locked(LISTED_READ_FAILURE);
        }
        validate_and_trace_metadata(read.read, REQUEUED_TEXT);
        queue_read_impl(read, std::move(messages));
    }
    reads.clear();
    return failed;
}

std::uint64_t ReadBuffer::hand_back_unfinished_reads() {
    auto trace = create_trace("hand_back_unfinished_reads");
    std::uint64_t count = 0;
    {
        std::unique_lock<std::mutex> lock(m_queue_mutex);
        m_no_more_data = true;
        // The rest of a list being taken in is handed back with it: its
        // caller queues it without waiting for anything.
        m_reads_queued_event.wait(lock, [this] { return m_arriving_entries == 0; });
        // As at a reconnection: the reads that were at the server first, then
        // the queued ones in queue order.
        count += hand_back_submitted_reads(CONNECTION_ENDED_TEXT);
        m_resubmission_counts.clear();
        std::deque<BufferedRead> queued;
        fetch_and_empty_input_queue(queued);
        for (auto& read : queued) {
            hand_back_unprocessed(read, CONNECTION_ENDED_TEXT);
            ++count;
        }
        trace.message("handed back unprocessed, total: " + std::to_string(count));
        record_queues("hand_back_unfinished_reads");
    }
    m_input_queue_event.notify_all();
    return count;
}

void ReadBuffer::release_sub_reads(std::uint64_t read_tag) {
    auto it = m_temp_sub_reads.lower_bound({read_tag, 0});
    while (it != m_temp_sub_reads.end() && it->first.first == read_tag) {
        it = m_temp_sub_reads.erase(it);
    }
    m_retrieved_sub_reads.erase(read_tag);
}

void ReadBuffer::hand_back_unprocessed(BufferedRead& read, const char* text) {
    restore_passed_in(read);
    validate_and_trace_metadata(read.read, text);
    m_reads_out.push_back(std::move(read.read));
}

void ReadBuffer::keep_passed_in(BufferedRead& read) {
    if (read.passed_in) {
        return;
    }
    auto passed_in = std::make_unique<PassedIn>();
    // A moved-from map is empty: the worker writes into a fresh one.
    passed_in->metadata = std::move(read.read.metadata);
    passed_in->datasets.reserve(read.read.datasets.size());
    for (const auto& entry : read.read.datasets) {
        passed_in->datasets.push_back(entry.first);
    }
    read.passed_in = std::move(passed_in);
}

void ReadBuffer::lay_written_over_passed_in(BufferedRead& finished) {
    if (finished.passed_in) {
        interfaces::ReadHolder& read = finished.read;
        kelp::data_wrappers::v2::Metadata written = std::move(read.metadata);
        read.metadata = std::move(finished.passed_in->metadata);
        read.metadata.merge(std::move(written));
        finished.passed_in.reset();
    }
}

void ReadBuffer::restore_passed_in(BufferedRead& read) {
    if (read.passed_in) {
        // What was written is dropped, and what was set aside comes back: the
        // read is as it came, and a later attempt sets it aside afresh.
        read.read.metadata = std::move(read.passed_in->metadata);
        const auto& kept = read.passed_in->datasets;
        for (auto it = read.read.datasets.begin(); it != read.read.datasets.end();) {
            if (std::find(kept.begin(), kept.end(), it->first) == kept.end()) {
                it = read.read.datasets.erase(it);
            } else {
                ++it;
            }
        }
        read.passed_in.reset();
    }
    unsigned long long* duration = nullptr;
    if (!read.read.metadata.extract("duration", duration) || *duration != read.duration) {
        read.read.metadata.insert("duration", static_cast<unsigned long long>(read.duration));
    }
}

// --- Application threads ---------------------------------------------------------

void ReadBuffer::get_reads_out(interfaces::ReadList& reads) {
    interfaces::ReadList out;
    std::list<UnfilledBatch> unfilled;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        if (m_reads_out.empty()) {
            return;
        }
        out.splice(out.end(), m_reads_out);
        unfilled.splice(unfilled.end(), m_unfilled);
    }
    // The reads are this caller's alone now: they are filled without the
    // lock, so that the worker never waits for it.
    try {
        while (!unfilled.empty()) {
            UnfilledBatch& batch = unfilled.front();
            for (; batch.next < batch.reads.size(); ++batch.next) {
                batch.fill->fill(batch.next, *batch.reads[batch.next]);
                validate_and_trace_metadata(*batch.reads[batch.next], RETURNED_TEXT);
            }
            unfilled.pop_front();
        }
    } catch (...) {
        // Back in front of what came since, in the same order, to be taken
        // out again: no read is lost for want of memory.
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        m_reads_out.splice(m_reads_out.begin(), out);
        m_unfilled.splice(m_unfilled.begin(), unfilled);
        throw;
    }
    for (const auto& read : out) {
        validate_and_trace_metadata(read, HANDED_OVER_TEXT);
    }
    if (hftrace_context().is_active()) {
        hftrace_context().write_message("get_reads_out", "Completed: " + std::to_string(out.size()));
    }
    reads.splice(reads.end(), out);
}

void ReadBuffer::return_reads_out(interfaces::ReadList& reads) noexcept {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_reads_out.splice(m_reads_out.begin(), reads);
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) const {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    using u64 = unsigned long long;
    logger.log("m_queued_reads (awaiting pushing to server)", static_cast<u64>(m_queued_reads));
    logger.log("m_num_samples_in_queued_reads", static_cast<u64>(m_num_samples_in_queued_reads));
    logger.log("m_message_queue_in (awaiting sending to server)", static_cast<u64>(m_message_queue_in.size()));
    logger.log("m_submitted_reads (pushed to server not yet pulled)", static_cast<u64>(m_submitted_reads.size()));
    logger.log("m_reads_out (output queue of reads from server)", static_cast<u64>(m_reads_out.size()));
    logger.log("m_max_input_queue_size", static_cast<u64>(m_max_input_queue_size));
    logger.log("m_block_size ", static_cast<u64>(m_block_size));
    logger.log("m_connection_id ", m_connection_id);
}

}  // namespace strandlink
