// The read buffer's submission, retrieval and resubmission: the worker takes
// the front entry's messages, marks its reads submitted, retrieves reads and
// sub reads, requeues at every (re)connection and hands reads back; the
// application takes finished reads out, filling what is pending. Admission
// is in read_buffer_admission.cpp.

#include "strandlink/read_buffer.h"

#include "common/contract.h"
#include "common/logger.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "strandlink/droppable_trace.h"
#include "strandlink/read_buffer_internal.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>

namespace strandlink {

namespace {

using common::diagnostics::tracing::Trace;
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
        // The reads' places among the submitted ones are made first: should
        // that find no memory, the entry is still whole at the front.
        std::map<std::uint64_t, BufferedRead> places;
        for (const auto& read : m_input_queue.front()) {
            places.try_emplace(read.read.read_tag);
        }
        for (auto& read : m_input_queue.front()) {
            m_num_samples_in_queued_reads -= read.duration;
            const std::uint64_t tag = read.read.read_tag;
            const auto submitted = m_submitted_reads.find(tag);
            if (submitted != m_submitted_reads.end()) {
                // An earlier read of that tag is replaced.
                submitted->second = std::move(read);
            } else {
                auto place = places.extract(tag);
                place.mapped() = std::move(read);
                m_submitted_reads.insert(std::move(place));
            }
            --m_queued_reads;
        }
        m_input_queue.pop_front();
        m_message_queue_in.pop_front();
        m_front_entry_in_flight = false;
        record_queues("reads_submitted");
    }
    // An input entry has become free.
    m_input_queue_event.notify_all();
}

void ReadBuffer::front_entry_sent() {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    CONTRACT_CHECK(!m_input_queue.empty(), "front_entry_sent requires a queued read");
    m_front_entry_in_flight = true;
}

void ReadBuffer::front_entry_refused() {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    m_front_entry_in_flight = false;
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
    interfaces::ReadList places(places_for_retrieval(read_tag));
    read_retrieved_impl(read_tag, places);
}

void ReadBuffer::sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag) {
    std::lock_guard<std::mutex> lock(m_queue_mutex);
    if (m_temp_sub_reads.count({read_tag, sub_tag}) == 0) {
        throw std::out_of_range("No sub read with read tag " + std::to_string(read_tag) + " and sub tag " +
                                std::to_string(sub_tag) + " is being filled");
    }
    interfaces::ReadList places(1);
    sub_read_retrieved_impl(read_tag, sub_tag, places);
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
    const std::vector<SubReadKey> keys = completed_batch_keys(reads, false);
    // Places first: enough for every read and every finished sub read of
    // them (a sub read of the batch takes one, now or with its parent).
    std::size_t needed = 0;
    for (const auto& key : keys) {
        needed += key.second == 0 ? places_for_retrieval(key.first) : 1;
    }
    interfaces::ReadList places(needed);
    for (const auto& key : keys) {
        if (key.second == 0) {
            read_retrieved_impl(key.first, places);
        } else {
            sub_read_retrieved_impl(key.first, key.second, places);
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
    std::size_t needed = 0;
    for (const auto& key : keys) {
        needed += places_for_retrieval(key.first);
    }
    interfaces::ReadList places(needed);
    try {
        for (const auto& key : keys) {
            batch.front().reads.push_back(read_retrieved_impl(key.first, places, false));
        }
    } catch (...) {
        // Laying a read's written metadata over found no memory: the reads
        // out so far are filled as any, and the rest are still submitted.
        if (!batch.front().reads.empty()) {
            m_unfilled.splice(m_unfilled.end(), batch);
        }
        throw;
    }
    m_unfilled.splice(m_unfilled.end(), batch);
}

std::size_t ReadBuffer::places_for_retrieval(std::uint64_t read_tag) const {
    const auto sub_reads = m_retrieved_sub_reads.find(read_tag);
    return 1 + (sub_reads == m_retrieved_sub_reads.end() ? 0 : sub_reads->second.size());
}

ReadHolder* ReadBuffer::read_retrieved_impl(std::uint64_t read_tag, interfaces::ReadList& places, bool filled) {
    const auto it = m_submitted_reads.find(read_tag);
    BufferedRead& finished = it->second;
    lay_written_over_passed_in(finished);
    // From here on nothing asks for memory: the places were made.
    CONTRACT_CHECK(places.size() >= places_for_retrieval(read_tag), "read_retrieved_impl needs its places");
    places.front() = std::move(finished.read);
    m_reads_out.splice(m_reads_out.end(), places, places.begin());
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
            places.front() = std::move(sub_read.second);
            m_reads_out.splice(m_reads_out.end(), places, places.begin());
        }
        m_retrieved_sub_reads.erase(sub_reads);
    }
    record_queues("read_retrieved_impl");
    return placed;
}

void ReadBuffer::sub_read_retrieved_impl(std::uint64_t read_tag, std::uint64_t sub_tag,
                                         interfaces::ReadList& places) {
    const auto it = m_temp_sub_reads.find({read_tag, sub_tag});
    validate_and_trace_metadata(it->second, "Sub read, with sub_tag: " + std::to_string(sub_tag) +
                                                    ", returned from server, placing on output queue.");
    if (m_submitted_reads.count(read_tag) != 0) {
        // Waits for its parent, and follows it to the output queue.
        m_retrieved_sub_reads[read_tag][sub_tag] = std::move(it->second);
    } else {
        // The parent has gone to the output queue already: waiting for it
        // would strand this sub read.
        places.front() = std::move(it->second);
        m_reads_out.splice(m_reads_out.end(), places, places.begin());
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
    // results. Each leaves as it goes: a read that finds no place stays,
    // as do those after it, and none is handed back twice.
    std::uint64_t count = 0;
    for (auto it = m_submitted_reads.begin(); it != m_submitted_reads.end();) {
        hand_back_unprocessed(it->second, text);
        release_sub_reads(it->first);
        if (!m_resubmission_counts.empty()) {
            m_resubmission_counts.erase(it->first);
        }
        it = m_submitted_reads.erase(it);
        ++count;
    }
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
    std::size_t handed_back = 0;
    {
        std::lock_guard<std::mutex> lock(m_queue_mutex);
        // Everything that asks for memory comes first, with every read still
        // in its place: should it fail, the worker ends the connection and
        // the hand-back finds every read where it was.
        Requeue requeue;
        prepare_requeue(connection_id, requeue, trace);
        m_connection_id = std::move(connection_id);
        // One place for each read handed back, which takes it.
        handed_back = requeue.ok ? 0 : requeue.skipped_places.size();
        requeue_reads(requeue);
        failed_to_build = requeue.failed_to_build;
        record_queues("set_connection_id");
    }
    if (failed_to_build) {
        m_input_queue_event.notify_all();
    }
    if (handed_back > 0) {
        // The caller gets these reads back without results while everything
        // else succeeds: without this line nothing would tell it why.
        try {
            SL_LOG(warning) << "Reads handed back unprocessed due to repeated server failures: " << handed_back;
        } catch (...) {
            // Only the line is lost: the reads are in the output queue.
        }
    }
}

void ReadBuffer::prepare_requeue(const std::string& connection_id, Requeue& requeue, Trace& trace) {
    // A read on its way when the connection failed may be what the server
    // died on: it counts as a submitted read does, or a server that never
    // answers it would be sent it again for ever.
    if (m_front_entry_in_flight && !m_input_queue.empty()) {
        requeue.in_flight.reserve(m_input_queue.front().size());
        for (auto& read : m_input_queue.front()) {
            requeue.in_flight.push_back(&read);
        }
    }
    std::vector<BufferedRead*> submitted;
    requeue.ok = fetch_and_empty_submitted_reads(submitted, requeue.in_flight);
    // Past the limit the reads in flight go back with the submitted ones.
    const bool skip_front = !requeue.ok && !requeue.in_flight.empty();
    std::vector<BufferedRead*> queued;
    queued.reserve(m_queued_reads);
    for (auto& entry : m_input_queue) {
        if (skip_front && &entry == &m_input_queue.front()) {
            continue;
        }
        for (auto& read : entry) {
            queued.push_back(&read);
        }
    }

    trace.message("requeuing reads, total: " + std::to_string((requeue.ok ? submitted.size() : 0) + queued.size()));
    requeue.reads.reserve(submitted.size() + queued.size());
    if (requeue.ok) {
        trace.message("resending " + std::to_string(submitted.size()) + " reads previously sent");
        for (BufferedRead* read : submitted) {
            prepare_requeued_read(*read, connection_id, requeue);
        }
    } else {
        trace.message("Skipping requeuing reads due to repeated server failures, total: " +
                      std::to_string(submitted.size() + requeue.in_flight.size()));
        requeue.skipped_places.resize(submitted.size() + requeue.in_flight.size());
        for (BufferedRead* read : submitted) {
            restore_passed_in(*read);
        }
        for (BufferedRead* read : requeue.in_flight) {
            restore_passed_in(*read);
        }
    }
    for (BufferedRead* read : queued) {
        prepare_requeued_read(*read, connection_id, requeue);
    }
}

bool ReadBuffer::fetch_and_empty_submitted_reads(std::vector<BufferedRead*>& reads,
                                                 const std::vector<BufferedRead*>& in_flight) {
    auto trace = create_trace("fetch_and_empty_submitted_reads");
    trace.message("num submitted reads: " + std::to_string(m_submitted_reads.size()));
    if (!in_flight.empty()) {
        trace.message("num reads being sent: " + std::to_string(in_flight.size()));
    }
    reads.reserve(m_submitted_reads.size());
    bool ok = true;
    const auto check_limit = [this, &ok](std::uint64_t tag) {
        // Only looked at here: the count grows once the reads move, and a
        // count of 0 made here stands for none.
        const std::uint32_t count = m_resubmission_counts[tag] + 1;
        if (count > m_max_read_failures) {
            hftrace_context().write_message("fetch_and_empty_submitted_reads",
                                            "Max resubmission count exceeded for read tag " + std::to_string(tag));
            ok = false;
        }
    };
    for (auto& [tag, read] : m_submitted_reads) {
        check_limit(tag);
        reads.push_back(&read);
    }
    for (const BufferedRead* read : in_flight) {
        check_limit(read->read.read_tag);
    }
    return ok;
}

void ReadBuffer::prepare_requeued_read(BufferedRead& read, const std::string& connection_id, Requeue& requeue) {
    // Sent as it was passed in: no called data of an earlier attempt, and
    // cut by the samples it was admitted with. Done in place: whatever
    // fails later, the read is whole.
    restore_passed_in(read);
    std::vector<Message> messages;
    try {
        messages = ipc_tools::create_read_block_messages(read.read, connection_id, m_block_size);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        messages.clear();
        messages.emplace_back();
    }
    if (any_unset(messages)) {
        // Queued all the same, so that the read is not lost; the worker
        // sees the error before it sends anything.
        requeue.failed_to_build = true;
        fail_locked(LISTED_READ_FAILURE);
    }
    // Room for every read was reserved: this push asks for no memory of
    // its own.
    requeue.reads.push_back({&read, prepare_entry(1, std::move(messages))});
}

void ReadBuffer::requeue_reads(Requeue& requeue) noexcept {
    // The input queue as it was: its reads move to their new entries, and
    // what is left of it goes with this call.
    std::list<Entry> former_entries;
    former_entries.splice(former_entries.end(), m_input_queue);
    std::list<std::vector<Message>> former_messages;
    former_messages.splice(former_messages.end(), m_message_queue_in);
    m_queued_reads = 0;
    m_num_samples_in_queued_reads = 0;
    m_front_entry_in_flight = false;

    // Made by fetch_and_empty_submitted_reads.
    const auto count_one_more = [this](std::uint64_t tag) {
        const auto count = m_resubmission_counts.find(tag);
        if (count != m_resubmission_counts.end()) {
            ++count->second;
        }
    };
    // The server sends their sub reads again with the read, or never.
    for (auto& [tag, read] : m_submitted_reads) {
        release_sub_reads(tag);
        if (requeue.ok) {
            count_one_more(tag);
        } else {
            // These reads are handed back unprocessed, all of them, not
            // only the read that passed the limit.
            hand_back_unprocessed(read, requeue.skipped_places, SKIPPED_TEXT);
        }
    }
    for (BufferedRead* read : requeue.in_flight) {
        if (requeue.ok) {
            count_one_more(read->read.read_tag);
        } else {
            hand_back_unprocessed(*read, requeue.skipped_places, SKIPPED_TEXT);
        }
    }
    if (!requeue.ok) {
        m_resubmission_counts.clear();
    }

    for (RequeuedRead& requeued : requeue.reads) {
        validate_and_trace_metadata(requeued.read->read, REQUEUED_TEXT);
        requeued.prepared.entry.front().push_back(std::move(*requeued.read));
        queue_prepared(requeued.prepared, "queue_read_impl", false);
    }
    m_submitted_reads.clear();
}

std::uint64_t ReadBuffer::hand_back_unfinished_reads(const std::function<void()>& before_closing) noexcept {
    // On the worker's way out: each line that cannot be made is dropped.
    DroppableTrace trace(&get_trace_context, "hand_back_unfinished_reads");
    std::uint64_t count = 0;
    {
        std::unique_lock<std::mutex> lock(m_queue_mutex);
        if (before_closing) {
            try {
                before_closing();
            } catch (...) {
                // Only what it was to record is lost: the reads still go back.
            }
        }
        m_no_more_data = true;
        m_handing_back = true;
        // The rest of a list being taken in is handed back with it: its
        // caller queues it without waiting for anything.
        m_reads_queued_event.wait(lock, [this] { return m_arriving_entries == 0; });
        count = hand_back_held_reads();
        trace.message([&] { return "handed back unprocessed, total: " + std::to_string(count); });
        record_queues("hand_back_unfinished_reads");
    }
    m_input_queue_event.notify_all();
    return count;
}

std::uint64_t ReadBuffer::hand_back_held_reads() noexcept {
    // As at a reconnection: the reads that were at the server first, then
    // the queued ones in queue order, then those held unsent. A read that finds no place in the
    // output queue stays where it is, and those after it: the next
    // get_reads_out tries again.
    std::uint64_t count = 0;
    // Nothing is sent any more.
    m_front_entry_in_flight = false;
    try {
        count += hand_back_submitted_reads(CONNECTION_ENDED_TEXT);
    } catch (...) {
        return count;
    }
    m_resubmission_counts.clear();
    while (!m_input_queue.empty()) {
        Entry& entry = m_input_queue.front();
        std::size_t done = 0;
        try {
            for (; done < entry.size(); ++done) {
                hand_back_unprocessed(entry[done], CONNECTION_ENDED_TEXT);
                m_num_samples_in_queued_reads -= entry[done].duration;
                --m_queued_reads;
                ++count;
            }
        } catch (...) {
            // What went back leaves the entry (moving the rest forward asks
            // for no memory). Its messages no longer match it; nothing sends
            // them any more.
            entry.erase(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(done));
            return count;
        }
        m_input_queue.pop_front();
        m_message_queue_in.pop_front();
    }
    // Reads of lists whose later entries could not be built, last: they
    // never reached the queue. They keep their places.
    for (const ReadHolder& read : m_unsent_reads) {
        validate_and_trace_metadata(read, CONNECTION_ENDED_TEXT);
    }
    count += m_unsent_reads.size();
    m_reads_out.splice(m_reads_out.end(), m_unsent_reads);
    return count;
}

void ReadBuffer::release_sub_reads(std::uint64_t read_tag) noexcept {
    auto it = m_temp_sub_reads.lower_bound({read_tag, 0});
    while (it != m_temp_sub_reads.end() && it->first.first == read_tag) {
        it = m_temp_sub_reads.erase(it);
    }
    m_retrieved_sub_reads.erase(read_tag);
}

void ReadBuffer::hand_back_unprocessed(BufferedRead& read, interfaces::ReadList& place, const char* text) noexcept {
    validate_and_trace_metadata(read.read, text);
    place.front() = std::move(read.read);
    m_reads_out.splice(m_reads_out.end(), place, place.begin());
}

void ReadBuffer::hand_back_unprocessed(BufferedRead& read, const char* text) {
    interfaces::ReadList place(1);
    restore_passed_in(read);
    hand_back_unprocessed(read, place, text);
}

void ReadBuffer::keep_passed_in(BufferedRead& read) {
    if (read.passed_in) {
        return;
    }
    auto passed_in = std::make_unique<PassedIn>();
    passed_in->datasets.reserve(read.read.datasets.size());
    for (const auto& entry : read.read.datasets) {
        passed_in->datasets.push_back(entry.first);
    }
    // Moved only once nothing more can fail. A moved-from map is empty: the
    // worker writes into a fresh one.
    passed_in->metadata = std::move(read.read.metadata);
    read.passed_in = std::move(passed_in);
}

void ReadBuffer::lay_written_over_passed_in(BufferedRead& finished) {
    if (finished.passed_in) {
        interfaces::ReadHolder& read = finished.read;
        kelp::data_wrappers::v2::Metadata written = std::move(read.metadata);
        read.metadata = std::move(finished.passed_in->metadata);
        try {
            read.metadata.merge(std::move(written));
        } catch (...) {
            // The merge changed nothing: both go back where they were, and
            // the read is still whole, to be retrieved or handed back.
            finished.passed_in->metadata = std::move(read.metadata);
            read.metadata = std::move(written);
            throw;
        }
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
        if (m_handing_back) {
            // What the hand-back at the end of the connection could not
            // place yet, for want of memory.
            hand_back_held_reads();
        }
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
    const std::size_t handed_over = out.size();
    reads.splice(reads.end(), out);
    try {
        if (hftrace_context().is_active()) {
            hftrace_context().write_message("get_reads_out", "Completed: " + std::to_string(handed_over));
        }
    } catch (...) {
        // Only the record is lost: the reads are the caller's already.
    }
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
