// Passing reads while memory runs out: every allocation on the passing
// thread fails in turn, and each read either stays with the caller, exactly
// as given, or comes back exactly once, called or unprocessed; a list whose
// later entry cannot be built ends the connection with the error that its
// first entry would; the engine still disconnects. Built as its own program because it replaces the global
// operator new (only the passing thread's allocations are made to fail).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
using strandlink::ConnectionError;
using strandlink::ErrorState;

using allocation_support::end_within_30s;
using allocation_support::MakeRead;
using allocation_support::same_as_passed;

// What building an entry's messages sets when it fails, by the entry's kind.
const char* const ENTRY_FAILURE = "Failed to construct IPC message(s) for read, possibly due to insufficient memory.";
const char* const BATCH_FAILURE = "Failed to construct IPC message for read(s), possibly due to insufficient memory.";

::testing::AssertionResult is_build_failure(const ErrorState& error) {
    if (error.code == ConnectionError::failed && (error.message == ENTRY_FAILURE || error.message == BATCH_FAILURE)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "error state " << strandlink::to_string(error);
}

// The list holds the reads of `tags` with their `lengths`, in order, as given.
void expect_as_given(const ReadList& list, const std::vector<unsigned long long>& tags,
                     const std::vector<std::size_t>& lengths, MakeRead make) {
    ASSERT_EQ(list.size(), tags.size());
    std::size_t i = 0;
    for (const ReadHolder& read : list) {
        EXPECT_EQ(read.read_tag, tags[i]) << "at " << i;
        EXPECT_TRUE(same_as_passed(read, lengths[i], make)) << "at " << i;
        ++i;
    }
}

// --- Through the engine --------------------------------------------------------

constexpr std::uint64_t BLOCK_SIZE = 1000;

std::unique_ptr<Client> connected_client(engine_support::Server& server) {
    auto client = std::make_unique<Client>(BLOCK_SIZE, 50, 10, true, nullptr);
    client->connect(server.server.endpoint(), engine_support::LIVE_TIMEOUT_MS, 5, engine_support::connection_info());
    return client;
}

struct PassCase {
    const char* name;
    std::vector<std::size_t> lengths;  // samples of each read, in list order
    bool alone;                        // passed with pass_read, else as one list
};

// The list, or the one read, is passed with each allocation on the way made
// to fail in turn. A failed call leaves the list exactly as given and the
// engine holding none of it, and the list is then passed again, whole; a
// call that succeeds has taken every read, and each comes back once: called
// as the server calls it, or unprocessed as it was passed. A read of an
// admitted list comes back unprocessed only because building a later entry
// failed, and that ends the connection as a failing first entry does: error
// status, code `failed` with the text of the entry's kind. Either way the
// engine disconnects.
TEST(PassReadsAllocationFailureTest, EachReadComesBackOnceOrStaysWithTheCaller) {
    engine_support::Server server;
    server.start();
    const PassCase cases[] = {
            {"five reads in five entries", {1500, 2500, 1200, 3000, 1001}, false},
            // single reads of 2500 and 400 samples, batches 700+300 and 600,
            // and two reads that bypass the server
            {"short reads, single reads and batches", {50, 400, 2500, 700, 99, 300, 600}, false},
            {"one read alone", {2500}, true},
            {"one short read alone", {50}, true},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Client> client;
        int failed_calls = 0;
        int calls_ending_connection = 0;  // admitted, and building a later entry then failed
        for (long countdown = 0;; ++countdown) {
            ASSERT_LT(countdown, 10000);
            SCOPED_TRACE("allocation " + std::to_string(countdown) + " fails");
            if (!client || client->get_connection_state().get_status() != ClientStatus::connected) {
                if (client) {
                    end_within_30s(std::move(client));
                }
                client = connected_client(server);
                ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
            }
            const auto options =
                    test_server::Basecaller::call_options(server.registration->clients().at(0), true);
            std::vector<unsigned long long> tags;
            ReadList list;
            std::map<unsigned long long, std::size_t> samples_of;
            for (std::size_t i = 0; i < c.lengths.size(); ++i) {
                tags.push_back(static_cast<unsigned long long>(countdown) * 100 + i + 1);
                samples_of[tags.back()] = c.lengths[i];
                list.push_back(engine_support::make_read(tags.back(), c.lengths[i]));
            }
            const auto pass = [&] {
                return c.alone ? client->pass_read(list.front(), 10000) : client->pass_reads(list, 10000);
            };

            bool threw = false;
            ClientQueueReadsResult result = ClientQueueReadsResult::not_accepting_reads;
            g_fail_countdown = countdown;
            try {
                result = pass();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const bool reached = g_fail_countdown == -1;
            g_fail_countdown = -1;

            if (threw || result != ClientQueueReadsResult::success) {
                ++failed_calls;
                expect_as_given(list, tags, c.lengths, engine_support::make_read);
                const auto buffer = client->get_read_buffer();
                EXPECT_EQ(buffer->num_queued_reads(), 0u);
                EXPECT_EQ(buffer->num_submitted_reads(), 0u);
                EXPECT_EQ(buffer->num_reads_out(), 0u);
                if (HasFailure()) {
                    return;
                }
                if (pass() != ClientQueueReadsResult::success) {
                    // The engine gave up: the reads stay with the caller.
                    expect_as_given(list, tags, c.lengths, engine_support::make_read);
                    continue;
                }
            }
            if (!c.alone) {
                EXPECT_TRUE(list.empty());
            }

            ReadList back = engine_support::collect(*client, tags.size(), std::chrono::seconds(30));
            std::map<unsigned long long, int> seen;
            bool handed_back = false;
            for (const ReadHolder& read : back) {
                ++seen[read.read_tag];
                ASSERT_EQ(samples_of.count(read.read_tag), 1u) << "a read never passed: " << read.read_tag;
                if (engine_support::is_unprocessed(read)) {
                    EXPECT_TRUE(same_as_passed(read, samples_of.at(read.read_tag), engine_support::make_read));
                    handed_back = handed_back || samples_of.at(read.read_tag) > 99;
                } else {
                    engine_support::check_called(
                            read, engine_support::expected_for(read.read_tag, samples_of.at(read.read_tag), options)
                                          .at(0));
                }
            }
            EXPECT_EQ(seen.size(), tags.size());
            for (const auto& [tag, count] : seen) {
                EXPECT_EQ(count, 1) << "read " << tag;
            }
            if (handed_back) {
                ++calls_ending_connection;
                // The status follows the hand-back: wait for it, a bounded time.
                EXPECT_TRUE(engine_support::eventually([&] {
                    return client->get_connection_state().get_status() == ClientStatus::error;
                })) << "reads of an admitted list came back unsent, and the connection goes on";
                EXPECT_TRUE(is_build_failure(client->get_connection_state().get_error_state()));
                // Nothing is left in the engine to come back a second time.
                EXPECT_EQ(client->get_read_buffer()->num_reads_out(), 0u);
                EXPECT_TRUE(client->get_read_buffer()->all_reads_processed());
            }
            if (HasFailure() || !reached) {
                break;
            }
        }
        EXPECT_GE(failed_calls, 1) << "building the first entry asks for memory";
        if (!c.alone) {
            EXPECT_GE(calls_ending_connection, 1) << "building the later entries asks for memory";
        }
        if (client) {
            end_within_30s(std::move(client));
        }
        if (HasFailure()) {
            return;
        }
    }
}

// --- Two lists at once -------------------------------------------------------

std::atomic<bool> g_held{false};
std::atomic<bool> g_released{false};

// The pause hook: holds the thread until it is released. Allocates nothing.
void hold_until_released() {
    g_held = true;
    while (!g_released.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A list is still arriving (admitted, its later entries being built) on one
// thread while another thread's list is passed with each of its allocations
// made to fail in turn, including those that build its later entries after
// its own admission. Neither list's failure touches the other's accounting.
// Without a failure, once both calls have returned the buffer counts exactly
// the reads it holds, every read is sent once and comes out once, and the
// end of the connection hands back nothing more. A failure to build, in the
// first entry or a later one, sets the error that ends the connection, and
// the hand-back then returns every read the buffer took, of both lists, each
// once and as it was passed in.
TEST(PassReadsAllocationFailureTest, TwoListsArrivingAtOnceAndOneFails) {
    using read_buffer_test::make_buffer;
    constexpr std::size_t BLOCK = 4000;
    // Four block messages a read, each in a buffer of more than 2 bytes a
    // sample: the ninth allocation that large starts building the third entry.
    const std::vector<std::size_t> arriving_lengths(6, 4 * BLOCK);
    const std::vector<std::size_t> failing_lengths = {6000, 6000, 1500, 7000, 2500};

    int failed_calls = 0;
    int admitted_calls = 0;
    int calls_ending_connection = 0;  // admitted, and building a later entry then failed
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 10000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " fails");
        // Every message buffer of the arriving list is new memory.
        ipc_tools::BufferPool::instance().clear();
        auto buffer = make_buffer(BLOCK, 100);

        std::vector<unsigned long long> arriving_tags;
        ReadList arriving;
        std::map<unsigned long long, std::size_t> samples_of;
        for (std::size_t i = 0; i < arriving_lengths.size(); ++i) {
            arriving_tags.push_back(101 + i);
            samples_of[arriving_tags.back()] = arriving_lengths[i];
            arriving.push_back(read_buffer_test::make_read(arriving_tags.back(), arriving_lengths[i]));
        }
        std::vector<unsigned long long> failing_tags;
        ReadList failing;
        for (std::size_t i = 0; i < failing_lengths.size(); ++i) {
            failing_tags.push_back(1 + i);
            samples_of[failing_tags.back()] = failing_lengths[i];
            failing.push_back(read_buffer_test::make_read(failing_tags.back(), failing_lengths[i]));
        }

        g_held = false;
        g_released = false;
        BufferQueueReadsResult arriving_result = BufferQueueReadsResult::not_accepting;
        std::thread arriver([&] {
            g_pause_min_size = 2 * BLOCK;
            g_pause_countdown = 8;
            g_pause_hook = hold_until_released;
            arriving_result = buffer->queue_reads(arriving, read_buffer_test::LONG_WAIT);
            g_pause_hook = nullptr;
        });
        struct Release {
            std::thread& thread;
            ~Release() {
                g_released = true;
                if (thread.joinable()) {
                    thread.join();
                }
            }
        } release{arriver};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!g_held.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(g_held.load()) << "the arriving list was not caught building its third entry";
        ASSERT_EQ(buffer->num_queued_reads(), arriving_tags.size()) << "the arriving list is admitted whole";

        bool threw = false;
        BufferQueueReadsResult result = BufferQueueReadsResult::not_accepting;
        g_fail_countdown = countdown;
        try {
            result = buffer->queue_reads(failing, read_buffer_test::LONG_WAIT);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool reached = g_fail_countdown == -1;
        g_fail_countdown = -1;
        g_released = true;
        arriver.join();
        ASSERT_EQ(arriving_result, BufferQueueReadsResult::queued);
        EXPECT_TRUE(arriving.empty());

        std::map<unsigned long long, int> expected;
        for (const auto tag : arriving_tags) {
            expected[tag] = 1;
        }
        if (threw || result != BufferQueueReadsResult::queued) {
            ++failed_calls;
            expect_as_given(failing, failing_tags, failing_lengths, read_buffer_test::make_read);
        } else {
            ++admitted_calls;
            EXPECT_TRUE(failing.empty());
            for (const auto tag : failing_tags) {
                expected[tag] = 1;
            }
        }
        const ErrorState error = buffer->get_error_state();
        std::map<unsigned long long, int> sent;
        if (error.code == ConnectionError::no_error) {
            // Both calls have returned: the buffer counts what it holds, no
            // more and no less, and waits for nothing.
            ASSERT_EQ(buffer->num_queued_reads() + buffer->num_reads_out(), expected.size());
            // The worker's part: send every entry, take every read back.
            while (buffer->wait_for_next_entry(std::chrono::milliseconds(0))) {
                const read_buffer_test::SentEntry entry = read_buffer_test::submit_front(*buffer);
                for (const auto& block : entry.blocks) {
                    if (block.block_index == 0) {
                        ++sent[block.tag];
                        buffer->read_retrieved(block.tag);
                    }
                }
            }
            ASSERT_TRUE(buffer->all_reads_processed());
            ASSERT_EQ(buffer->num_queued_reads(), 0u);
            EXPECT_EQ(buffer->hand_back_unfinished_reads(), 0u);
            // No read of an admitted list was left behind unsent.
            EXPECT_EQ(sent.size(), expected.size());
        } else {
            EXPECT_TRUE(is_build_failure(error));
            calls_ending_connection += result == BufferQueueReadsResult::queued && !threw ? 1 : 0;
            // The buffer accepts nothing more.
            ReadList late = read_buffer_test::make_list({{999, 2000}});
            EXPECT_EQ(buffer->queue_reads(late, read_buffer_test::NO_WAIT), BufferQueueReadsResult::not_accepting);
            EXPECT_FALSE(buffer->all_reads_processed()) << "reads held for the hand-back";
            // The worker ends the connection without sending: everything the
            // buffer took comes back from its hand-back, unprocessed.
            EXPECT_EQ(buffer->num_reads_out(), 0u);
            EXPECT_EQ(buffer->hand_back_unfinished_reads(), expected.size());
            EXPECT_TRUE(buffer->all_reads_processed());
            EXPECT_EQ(buffer->num_queued_reads(), 0u);
        }
        std::map<unsigned long long, int> seen;
        for (const ReadHolder& read : read_buffer_test::take_out(*buffer)) {
            ++seen[read.read_tag];
            ASSERT_EQ(samples_of.count(read.read_tag), 1u) << "a read never passed: " << read.read_tag;
            EXPECT_TRUE(same_as_passed(read, samples_of.at(read.read_tag), read_buffer_test::make_read));
        }
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(read_buffer_test::take_out(*buffer).empty());
        for (const auto& [tag, count] : sent) {
            EXPECT_EQ(count, 1) << "read " << tag << " sent " << count << " times";
        }
        if (HasFailure() || !reached) {
            break;
        }
    }
    EXPECT_GE(failed_calls, 1) << "building the first entry asks for memory";
    EXPECT_GE(calls_ending_connection, 1) << "building the later entries asks for memory";
    EXPECT_GE(admitted_calls, calls_ending_connection + 1);
}

}  // namespace
