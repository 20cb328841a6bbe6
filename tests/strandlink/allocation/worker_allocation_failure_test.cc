// The worker's side of the read buffer while memory runs out: every
// allocation of a worker step (the requeue at a reconnection, submission,
// retrieval, reads the server lost, the hand-back at the end of the
// connection) fails in turn, and every read handed in still comes back
// exactly once, called or as it was passed in, and the engine still ends.
// Built as its own program because it replaces the global operator new (only
// the failing thread's allocations are made to fail). Built twice: the
// second program has the read buffer's high-frequency records on (the queue
// sizes and the check of each read handed over), so that writing them
// fails in turn too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/trace.h"
#include "ipc_tools/buffer_pool.h"
#include "strandlink/client.h"
#include "strandlink/read_buffer.h"
#include "tests/failing_operator_new.h"
#include "tests/strandlink/allocation/allocation_support.h"
#include "tests/strandlink/engine_support.h"
#include "tests/strandlink/read_buffer_test_helpers.h"

namespace {

using interfaces::ReadHolder;
using interfaces::ReadList;
using strandlink::BufferQueueReadsResult;
using strandlink::Client;
using strandlink::ClientQueueReadsResult;
using strandlink::ClientStatus;
using strandlink::ReadBuffer;

using allocation_support::end_within_30s;
using allocation_support::MakeRead;
using allocation_support::same_as_passed;

#ifdef WORKER_ALLOCATION_TRACED
// The read buffer's high-frequency records are written (and dropped), set
// before either domain is first used.
class TraceTheReadBuffer : public ::testing::Environment {
public:
    void SetUp() override {
        namespace tracing = common::diagnostics::tracing;
        tracing::testability::set_custom_trace_writer([](const std::string&) {});
        tracing::testability::set_enabled_trace_domains(
                tracing::TraceDomain<ReadBuffer>::hftrace_domain_name() + "," +
                tracing::TraceDomain<ReadBuffer::MetadataValidationTrace>::hftrace_domain_name());
    }
};
::testing::Environment* const g_trace_environment = ::testing::AddGlobalTestEnvironment(new TraceTheReadBuffer);
#endif

// --- The read buffer, this thread playing the worker -----------------------------

// Writes called data into a read as the assembly does, the server's duration
// over the one passed in.
void fill_as_called(ReadHolder& read) {
    read.metadata.insert("duration", 123456ull);
    read.metadata.insert("mean_qscore", 12.5f);
    read.datasets.emplace(dataset::sequence, kelp::data_wrappers::v2::DataSetData::take_ownership(
                                                     "seq" + std::to_string(read.read_tag)));
}

// The called data the server would write, for a batch left to be filled by
// the collecting thread.
class Fill : public strandlink::PendingFill {
public:
    void fill(std::size_t, ReadHolder& read) const override { fill_as_called(read); }
};

// A buffer holding reads at every stage of the worker's side: submitted, a
// batch 1+2+3 (300 samples each) and reads 4 and 5 alone (1500 samples, two
// blocks), 1, 2 and 4 with called data written into them, 2 with a finished
// sub read waiting for it and 4 with one being filled; queued, a batch 8+9
// (a list), then 10, 6 and 7 alone.
struct Held {
    std::unique_ptr<ReadBuffer> buffer;
    std::map<unsigned long long, std::size_t> samples_of;
};

Held hold_reads(std::uint64_t max_failures) {
    using read_buffer_test::make_list;
    using read_buffer_test::NO_WAIT;
    Held held{read_buffer_test::make_buffer(1000, 100, max_failures), {}};
    ReadBuffer& buffer = *held.buffer;
    const std::vector<std::pair<unsigned long long, std::size_t>> first = {{1, 300}, {2, 300}, {3, 300}};
    const std::vector<std::pair<unsigned long long, std::size_t>> queued = {{8, 300}, {9, 300}};
    for (const auto& reads : {first, queued, {{4, 1500}, {5, 1500}}, {{10, 1500}, {6, 1500}, {7, 1500}}}) {
        for (const auto& [tag, samples] : reads) {
            held.samples_of[tag] = samples;
        }
    }
    ReadList list = make_list(first);
    EXPECT_EQ(buffer.queue_reads(list, NO_WAIT), BufferQueueReadsResult::queued);
    for (const unsigned long long tag : {4, 5}) {
        ReadHolder read = read_buffer_test::make_read(tag, 1500);
        EXPECT_EQ(buffer.queue_read(read, NO_WAIT), BufferQueueReadsResult::queued);
    }
    read_buffer_test::submit_all(buffer);
    list = make_list(queued);
    EXPECT_EQ(buffer.queue_reads(list, NO_WAIT), BufferQueueReadsResult::queued);
    for (const unsigned long long tag : {10, 6, 7}) {
        ReadHolder read = read_buffer_test::make_read(tag, 1500);
        EXPECT_EQ(buffer.queue_read(read, NO_WAIT), BufferQueueReadsResult::queued);
    }
    for (const unsigned long long tag : {1, 2, 4}) {
        fill_as_called(*buffer.get_submitted_read_holder(tag));
    }
    fill_as_called(*buffer.create_temp_sub_read(2, 1));
    buffer.sub_read_retrieved(2, 1);
    fill_as_called(*buffer.create_temp_sub_read(4, 1));
    EXPECT_EQ(buffer.num_submitted_reads(), 5u);
    EXPECT_EQ(buffer.num_queued_reads(), 5u);
    return held;
}

struct WorkerStep {
    const char* name;
    std::uint64_t max_failures;
    std::function<void(ReadBuffer&)> run;
    bool ends_connection;  // the step is the hand-back at the end
    bool requeue = false;  // the step is the requeue at a reconnection
    // Run before the failures.
    std::function<void(ReadBuffer&)> prepare = nullptr;
};

void retrieve_batch(ReadBuffer& buffer) {
    buffer.reads_retrieved({buffer.get_submitted_read_holder(1), buffer.get_submitted_read_holder(2),
                            buffer.get_submitted_read_holder(3)});
}

void retrieve_batch_to_fill(ReadBuffer& buffer) {
    buffer.reads_retrieved(
            {buffer.get_submitted_read_to_fill_in_place(3), buffer.get_submitted_read_to_fill_in_place(1)},
            std::make_shared<Fill>());
}

// The reads the collecting step took, kept apart from the buffer.
ReadList g_collected;

const WorkerStep STEPS[] = {
        {"RequeueAtAReconnection", 10, [](ReadBuffer& b) { b.set_connection_id("conn-2"); }, false, true},
        {"RequeuePastTheResubmissionLimit", 0, [](ReadBuffer& b) { b.set_connection_id("conn-2"); }, false,
         true},
        {"HandBackAtTheEndOfTheConnection", 10, [](ReadBuffer& b) { b.hand_back_unfinished_reads(); }, true},
        {"SubmittingABatch", 10, [](ReadBuffer& b) { b.reads_submitted(); }, false},
        {"RetrievingAReadWithAFinishedSubRead", 10, [](ReadBuffer& b) { b.read_retrieved(2); }, false},
        {"RetrievingACompletedBatch", 10, retrieve_batch, false},
        {"RetrievingABatchLeftToFill", 10, retrieve_batch_to_fill, false},
        {"RetrievingAFinishedSubRead", 10, [](ReadBuffer& b) { b.sub_read_retrieved(4, 1); }, false},
        {"ReadsTheServerLost", 10, [](ReadBuffer& b) { b.clear_submitted_reads(); }, false},
        // On an application thread: the reads out, a batch among them still
        // to be filled.
        {"CollectingReads", 10, [](ReadBuffer& b) { b.get_reads_out(g_collected); }, false, false,
         [](ReadBuffer& b) {
             b.read_retrieved(5);
             retrieve_batch_to_fill(b);
         }},
};

class WorkerAllocationFailureTest : public ::testing::TestWithParam<WorkerStep> {};

// Each worker step with each of its allocations made to fail in turn. A
// step that throws ends the worker, as the client does, with the hand-back
// at the end of the connection; one that returns is followed by that same
// end. The hand-back itself never throws, and what it could not hand back
// the next collector takes. Either way every read handed in comes out
// exactly once: called, when it was retrieved, or as it was passed in; a
// sub read at most once, and the buffer holds nothing more.
TEST_P(WorkerAllocationFailureTest, EveryReadComesBackOnce) {
    const WorkerStep& step = GetParam();
    // As a client's construction does in a program, before any step can
    // fail: the logging library's own first-use allocations are not the
    // engine's to survive (it leaks what it made when one of them fails).
    common::logging::hold_logging();
    int failures_reached = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 10000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " fails");
        Held held = hold_reads(step.max_failures);
        ASSERT_FALSE(HasFailure());
        ReadBuffer& buffer = *held.buffer;
        g_collected.clear();
        if (step.prepare) {
            step.prepare(buffer);
        }

        g_fail_countdown = countdown;
        bool threw = false;
        try {
            step.run(buffer);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = g_fail_countdown == -1;
        g_fail_countdown = -1;
        failures_reached += reached ? 1 : 0;
        if (step.requeue) {
            // Either every read was requeued (past the limit, the
            // submitted ones handed back), or none has moved.
            const std::uint64_t handed_back = step.max_failures == 0 && !threw ? 5 : 0;
            EXPECT_EQ(buffer.num_submitted_reads(), threw ? 5u : 0u);
            EXPECT_EQ(buffer.num_queued_reads(), threw ? 5u : 10u - handed_back);
            EXPECT_EQ(buffer.num_reads_out(), handed_back);
        }
        if (step.ends_connection) {
            EXPECT_FALSE(threw) << "the hand-back at the end never throws";
        } else {
            buffer.hand_back_unfinished_reads();
        }

        std::map<std::pair<unsigned long long, unsigned long long>, int> seen;
        std::set<unsigned long long> called;
        ReadList out = read_buffer_test::take_out(buffer);
        out.splice(out.begin(), g_collected);
        for (const ReadHolder& read : out) {
            ++seen[{read.read_tag, read.sub_tag}];
            if (read.sub_tag != 0) {
                continue;
            }
            ASSERT_EQ(held.samples_of.count(read.read_tag), 1u) << "a read never passed: " << read.read_tag;
            if (read.datasets.count(dataset::sequence) != 0) {
                called.insert(read.read_tag);
                EXPECT_EQ(read.datasets.at(dataset::sequence).get_string(),
                          "seq" + std::to_string(read.read_tag));
                EXPECT_TRUE(read.metadata.exists("read_id")) << "read " << read.read_tag;
                EXPECT_EQ(read.datasets.count(dataset::raw_data), 1u) << "read " << read.read_tag;
            } else {
                EXPECT_TRUE(same_as_passed(read, held.samples_of.at(read.read_tag),
                                           read_buffer_test::make_read));
            }
        }
        for (const auto& [tag, samples] : held.samples_of) {
            EXPECT_EQ(seen[std::make_pair(tag, 0ull)], 1) << "read " << tag;
        }
        for (const auto& [tags, count] : seen) {
            EXPECT_LE(count, 1) << "read " << tags.first << ":" << tags.second;
        }
        // A parent that came back called is followed by its finished sub read.
        if (called.count(2) != 0) {
            EXPECT_EQ((seen[{2ull, 1ull}]), 1) << "sub read 2:1";
        }
        EXPECT_EQ(buffer.num_queued_reads(), 0u);
        EXPECT_EQ(buffer.num_submitted_reads(), 0u);
        EXPECT_EQ(buffer.num_reads_out(), 0u);
        if (HasFailure() || !reached) {
            break;
        }
    }
    EXPECT_GE(failures_reached, 1) << "the step asks for memory";
}

INSTANTIATE_TEST_SUITE_P(WorkerSteps, WorkerAllocationFailureTest, ::testing::ValuesIn(STEPS),
                         [](const ::testing::TestParamInfo<WorkerStep>& info) { return info.param.name; });

// --- Through the engine --------------------------------------------------------

namespace engine {

using engine_support::make_read;

// Reads of one block message each, far larger than anything else the worker
// allocates: once the buffers of the messages sent are freed, the first
// allocation that large on the worker is the requeue's first message at a
// reconnection.
constexpr std::uint64_t BLOCK_SIZE = 100000;
constexpr std::size_t SAMPLES = 40000;
constexpr std::size_t LARGE = 64 * 1024;

std::atomic<long> g_worker_countdown{-1};
std::atomic<bool> g_requeue_reached{false};

// On the worker, at its first large allocation: from there, the allocation
// after g_worker_countdown more fails. Allocates nothing.
void fail_on_worker() {
    g_requeue_reached = true;
    g_fail_countdown = g_worker_countdown.load();
}

// The client's callback, run on the worker as it starts.
void arm_worker() {
    g_pause_min_size = LARGE;
    g_pause_countdown = 0;
    g_pause_hook = fail_on_worker;
}

// Reads at the server when it restarts: at the reconnection the worker
// requeues them, with each allocation from the requeue's first message on
// made to fail in turn. Every read comes back exactly once, called or
// unprocessed as it was passed in, and the engine disconnects.
TEST(WorkerAllocationFailureEngineTest, RequeueRunningOutOfMemoryLosesNoReadAndTheEngineEnds) {
    // The requeue of these reads makes 27 allocations from its first
    // message on; the rest fall in the read traffic that follows.
    constexpr long LAST_COUNTDOWN = 40;
    constexpr unsigned long long READS = 4;
    int failed_runs = 0;
    for (long countdown = 0; countdown <= LAST_COUNTDOWN; ++countdown) {
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the requeue fails");
        test_server::BasecallerOptions holding;
        holding.polls_before_ready = 1000000;  // nothing is called before the restart
        engine_support::Server server(holding);
        server.start();
        g_worker_countdown = countdown;
        g_requeue_reached = false;
        const long failures_before = g_failures_injected.load();
        auto client = std::make_unique<Client>(BLOCK_SIZE, 50, 10, true, arm_worker);
        client->connect(server.server.endpoint(), engine_support::LIVE_TIMEOUT_MS, 5,
                        engine_support::connection_info());
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        const auto options = test_server::Basecaller::call_options(server.registration->clients().at(0), true);

        for (unsigned long long tag = 1; tag <= READS; ++tag) {
            ReadHolder read = make_read(tag, SAMPLES);
            ASSERT_EQ(client->pass_read(read, 10000), ClientQueueReadsResult::success);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto buffer = client->get_read_buffer();
        while ((server.basecaller->reads_taken_in() < READS || buffer->num_submitted_reads() < READS) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(server.basecaller->reads_taken_in(), READS);
        ASSERT_EQ(buffer->num_submitted_reads(), READS);
        // The requeue's messages are new memory, not the sent ones' buffers.
        ipc_tools::BufferPool::instance().clear();
        ASSERT_FALSE(g_requeue_reached.load()) << "the worker made a large allocation before the reconnection";
        // Called at once when sent again.
        server.basecaller->set_options(test_server::BasecallerOptions{});
        server.server.apply_rule("*#1=restart");

        ReadList back = engine_support::collect(*client, READS, std::chrono::seconds(30));
        EXPECT_TRUE(g_requeue_reached.load()) << "no requeue at the reconnection";
        const bool failed = g_failures_injected.load() != failures_before;
        failed_runs += failed ? 1 : 0;
        std::map<unsigned long long, int> seen;
        for (const ReadHolder& read : back) {
            ++seen[read.read_tag];
            ASSERT_LE(read.read_tag, READS) << "a read never passed";
            if (engine_support::is_unprocessed(read)) {
                EXPECT_TRUE(same_as_passed(read, SAMPLES, make_read));
            } else {
                engine_support::check_called(read, engine_support::expected_for(read.read_tag, SAMPLES, options).at(0));
            }
        }
        for (unsigned long long tag = 1; tag <= READS; ++tag) {
            EXPECT_EQ(seen[tag], 1) << "read " << tag;
        }
        end_within_30s(std::move(client));
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GE(failed_runs, 1);
}

}  // namespace engine

}  // namespace
