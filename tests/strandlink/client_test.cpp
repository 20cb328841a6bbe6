/*
 * Runs the strandlink Client end to end against an in-process test server that can be scripted
 * with faults: restarts, silence, late answers, lost or split reads and refused requests. Each
 * test builds a client with make_client and connects it. It then passes reads one at a time or in
 * lists, gathers what comes back with collect, and ends with finish_by or disconnect before
 * checking status, error code, request counts and log lines. Calls and sub reads are checked
 * against expected_for, using the call options of the first registered client, which exist only
 * after connect. Most tests require each read back exactly once, called or handed back
 * unprocessed.
 */
#include "strandlink/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tests/strandlink/engine_support.h"
#include "tests/strandlink/log_capture.h"

namespace {

using engine_support::check_called;
using engine_support::collect;
using engine_support::connection_info;
using engine_support::LIVE_TIMEOUT_MS;
using engine_support::expected_for;
using engine_support::is_unprocessed;
using engine_support::make_read;
using engine_support::Server;
using engine_support::SILENCE_WAIT;
using interfaces::ReadHolder;
using interfaces::ReadList;
using ipc_tools::MessageType;
using strandlink::Client;
using strandlink::ClientQueueReadsResult;
using strandlink::ClientStatus;
using strandlink::ConnectionError;

// Block size handed to every client made here; the read lengths in the first test sit just under,
// at and just over it (999, 1000, 1001) and at multiples of it.
constexpr std::uint64_t BLOCK_SIZE = 1000;

// Defaults give ten allowed read failures, moves on and a queue of 50; the tests that probe the
// resubmission limit pass 0 or 1 as the first argument.
std::unique_ptr<Client> make_client(std::uint64_t max_read_failures = 10, bool moves = true,
                                    std::uint64_t queue_size = 50) {
    return std::make_unique<Client>(BLOCK_SIZE, queue_size, max_read_failures, moves, nullptr);
}

// Reads the registration's client list, so it needs a connected client: with none registered,
// at(0) throws std::out_of_range. The options it returns are what expected_for predicts calls
// against.
test_server::CallOptions options_of(Server& server, bool moves = true) {
    const auto clients = server.registration->clients();
    return test_server::Basecaller::call_options(clients.at(0), moves);
}

// Every read tag of `tags` back exactly once as a whole read (sub tag 0),
// with its sub reads right behind it.
std::map<unsigned long long, std::vector<const ReadHolder*>> group_by_tag(const ReadList& reads) {
    // std::map keeps tags in ascending order and push_back keeps each tag's reads in output order,
    // so group[0] is the first read of that tag to come back. The pointers stay valid only while
    // `reads` is not changed.
    std::map<unsigned long long, std::vector<const ReadHolder*>> groups;
    for (const ReadHolder& read : reads) {
        groups[read.read_tag].push_back(&read);
    }
    return groups;
}

// A timeout of 10000 lets a full queue wait for room instead of failing at once. A failed ASSERT
// ends only this helper; the calling test records the failure and carries on.
void pass_or_fail(Client& client, ReadHolder read) {
    ASSERT_EQ(client.pass_read(read, 10000), ClientQueueReadsResult::success);
}

TEST(ClientTest, ReadsOfEveryLengthFromSeveralThreadsComeBackOnceAsPredicted) {
    Server server;
    server.basecaller->add_fault("split:3@id=read-7");
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    const auto options = options_of(server);

    // Sizes come from lengths[(tag * 5) % 8]: tag 1 gets index 5, 1001 samples; tag 7 gets index
    // 3, 999 samples; every multiple of 8 gets index 0, 99 samples, which makes 12 such reads
    // among the 96.
    const std::vector<std::size_t> lengths = {99, 100, 350, 999, 1000, 1001, 2500, 5000};
    constexpr unsigned THREADS = 4;
    constexpr unsigned PER_THREAD = 24;
    // Filled before any producer starts, so the threads only read it through at().
    std::map<unsigned long long, std::size_t> sizes;
    for (unsigned t = 0; t < THREADS; ++t) {
        for (unsigned i = 0; i < PER_THREAD; ++i) {
            // Thread t owns tags t*24+1 to t*24+24, so the four threads cover 1 to 96 with no tag
            // shared.
            const unsigned long long tag = t * PER_THREAD + i + 1;
            sizes[tag] = lengths[(tag * 5) % lengths.size()];
        }
    }
    std::vector<std::thread> producers;
    for (unsigned t = 0; t < THREADS; ++t) {
        // Captures client, sizes and the locals by reference; the joins below keep them alive
        // until every thread is done.
        producers.emplace_back([&, t] {
            // Half of each thread's reads go one by one, half as lists, so
            // that short reads also travel in batches.
            ReadList list;
            for (unsigned i = 0; i < PER_THREAD; ++i) {
                const unsigned long long tag = t * PER_THREAD + i + 1;
                if (i % 2 == 0) {
                    pass_or_fail(*client, make_read(tag, sizes.at(tag)));
                } else {
                    list.push_back(make_read(tag, sizes.at(tag)));
                }
                // Each thread has 12 odd-numbered reads, so lists go out as three full batches of
                // four and the list is empty when the loop ends; the remainder check below only
                // sends something for other counts.
                if (list.size() == 4) {
                    EXPECT_EQ(client->pass_reads(list, 10000), ClientQueueReadsResult::success);
                    list.clear();
                }
            }
            if (!list.empty()) {
                EXPECT_EQ(client->pass_reads(list, 10000), ClientQueueReadsResult::success);
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Read 7 comes back in three pieces.
    ReadList reads = collect(*client, sizes.size() + 2);
    EXPECT_TRUE(client->finish_by(60));
    // Appends whatever finish left in the completed queue, so the size check below counts every
    // read the client returned.
    client->get_completed_reads(reads, interfaces::ReadPriority::high);

    ASSERT_EQ(reads.size(), sizes.size() + 2);
    const auto groups = group_by_tag(reads);
    ASSERT_EQ(groups.size(), sizes.size());
    for (const auto& [tag, group] : groups) {
        const std::size_t samples = sizes.at(tag);
        // The 99-sample reads (tags 8, 16, ..., 96) come back as one untouched read and are not
        // checked against predicted calls.
        if (samples <= 99) {
            ASSERT_EQ(group.size(), 1u);
            EXPECT_TRUE(is_unprocessed(*group[0]));
            continue;
        }
        // Read 7 is predicted in three pieces because of the split fault set on the server; every
        // other tag in one.
        const auto expected = expected_for(tag, samples, options, tag == 7 ? 3 : 1);
        ASSERT_EQ(group.size(), expected.size()) << "read " << tag;
        EXPECT_EQ(group[0]->sub_tag, 0u) << "the parent leads its sub reads";
        for (const ReadHolder* read : group) {
            // Each returned piece is matched to its prediction by sub tag, so beyond the leading
            // parent the order inside a group is not checked here.
            const auto match = std::find_if(expected.begin(), expected.end(),
                                            [&](const auto& e) { return e.sub_tag == read->sub_tag; });
            ASSERT_NE(match, expected.end());
            check_called(*read, *match);
        }
    }
    // Sub reads follow their parent in the output queue itself.
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        if (it->read_tag == 7 && it->sub_tag == 0) {
            EXPECT_EQ(std::next(it, 1)->read_tag, 7u);
            EXPECT_EQ(std::next(it, 2)->read_tag, 7u);
        }
    }
    // An orderly finish leaves the client disconnected after sending exactly one DISCONNECT.
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_EQ(server.server.request_count(MessageType::DISCONNECT), 1u);
}

TEST(ClientTest, PassReadIsRefusedBeforeConnectAndAfterTheEnd) {
    Server server;
    server.start();
    auto client = make_client();
    ReadHolder read = make_read(1, 500);
    // With a timeout of 0 the call does not wait; before connect the client accepts nothing.
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    // After set_no_more_data the client refuses new reads even though the connection is still up.
    client->set_no_more_data();
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_TRUE(read.metadata.exists("read_id")) << "a refused read stays with the caller";
    EXPECT_TRUE(client->finish_by(60));
    // Once finish_by has ended the session, a read offered afterwards is refused the same way.
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
}

// Restarts, silence and late answers while reads stream: the engine
// reconnects, resubmits what was in flight, and every read comes back once,
// called as predicted.
TEST(ClientTest, ServerRestartsSilenceAndLateAnswersLoseNoRead) {
    test_server::BasecallerOptions options;
    // Each read needs two polls before the server has it ready, which keeps reads in flight while
    // the scripted faults fire.
    options.polls_before_ready = 2;
    Server server(options);
    // Scripted faults: two restarts, a stretch of silence on GET_FIRST_CALLED_BLOCK and a late
    // answer to PASS_FIRST_RAW_BLOCK, each tied to a request by the rule text.
    server.server.apply_rule("*#60=restart");
    server.server.apply_rule("*#150=restart");
    server.server.apply_rule("GET_FIRST_CALLED_BLOCK#40=silence");
    server.server.apply_rule("PASS_FIRST_RAW_BLOCK#5=late@40");
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    const auto options_now = options_of(server);

    constexpr unsigned READS = 60;
    std::map<unsigned long long, std::size_t> sizes;
    for (unsigned long long tag = 1; tag <= READS; ++tag) {
        // Sizes spread over 200 to 3999 samples: tag 1 gets 200 + 397 = 597, tag 10 gets 200 +
        // 3970 % 3800 = 370.
        sizes[tag] = 200 + (tag * 397) % 3800;
        pass_or_fail(*client, make_read(tag, sizes[tag]));
    }
    // The limit adds the scripted silence to the usual minute, since reads caught in it come back
    // only after the reconnection.
    ReadList reads = collect(*client, READS, std::chrono::seconds(60) + SILENCE_WAIT);
    EXPECT_TRUE(client->finish_by(60));
    client->get_completed_reads(reads, interfaces::ReadPriority::medium);

    // At least two restarts and at least three CONNECT requests: the first connection plus one for
    // each restart.
    EXPECT_GE(server.registration->restarts(), 2u);
    EXPECT_GE(server.server.request_count(MessageType::CONNECT), 3u) << "one registration per connection";
    ASSERT_EQ(reads.size(), READS);
    std::set<unsigned long long> seen;
    for (const ReadHolder& read : reads) {
        // set::insert returns false for a tag already seen, which catches a resubmitted read that
        // came back twice.
        EXPECT_TRUE(seen.insert(read.read_tag).second) << "read " << read.read_tag << " twice";
        check_called(read, expected_for(read.read_tag, sizes.at(read.read_tag), options_now).at(0));
    }
}

TEST(ClientTest, ReadsInFlightTooOftenAreHandedBackUnprocessed) {
    test_server::BasecallerOptions options;
    options.polls_before_ready = 1000000;  // the server never finishes them
    Server server(options);
    server.start();
    // With no resubmissions allowed, the first reconnection that finds these reads in flight is
    // already past the limit.
    auto client = make_client(/*max_read_failures=*/0);
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    for (unsigned long long tag = 1; tag <= 5; ++tag) {
        pass_or_fail(*client, make_read(tag, 1500));
    }
    // Let the reads reach the server, then restart it: at the reconnection
    // they are over the limit of 0 resubmissions.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms for up to 30 s until the server has taken in all five, so the restart finds
    // them in flight.
    while (server.basecaller->reads_taken_in() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReadList reads;
    // log_of keeps the log lines written while the lambda runs, so the restart, the collection and
    // the disconnect all happen inside it to catch the worker's warning.
    const auto records = log_capture::log_of([&] {
        server.server.apply_rule("*#1=restart");
        reads = collect(*client, 5);
        // The worker logs once the reads are back: joined, it has.
        client->disconnect();
    });
    ASSERT_EQ(reads.size(), 5u);
    for (const ReadHolder& read : reads) {
        EXPECT_TRUE(is_unprocessed(read));
        // Each handed-back read still holds its raw data set exactly once.
        EXPECT_EQ(read.datasets.count(dataset::raw_data), 1u);
    }
    // The application is told why it has its reads back without results.
    EXPECT_EQ(log_capture::with_text(records, "repeated server failures"),
              std::vector<std::string>{"warning | Reads handed back unprocessed due to repeated server failures: 5"});
}

// A server that never answers a read's first block, as one that dies on the
// read before it answers and is restarted: each connection ends in a
// time-out with the read on its way, which counts as a resubmission. Past
// the limit the read comes back unprocessed, a warning says why, and
// finish returns.
TEST(ClientTest, AReadTheServerNeverAnswersComesBackUnprocessedPastTheLimit) {
    Server server;
    server.server.apply_rule("PASS_FIRST_RAW_BLOCK=silence");
    server.start();
    // A limit of 1 allows one resubmission: the read goes out at the first connection and again
    // after the first time-out, and the second time-out puts it past the limit.
    auto client = make_client(/*max_read_failures=*/1);
    // The time-out under test is the scripted silence (four polls of the
    // query time-out each); every reply that comes gets its seconds.
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    pass_or_fail(*client, make_read(1, 1500));

    bool finished = false;
    const auto records = log_capture::log_of([&] {
        // finish_by runs on its own thread so the test can cap its wait at 120 s and disconnect
        // the client if finish has not returned.
        auto finishing = std::async(std::launch::async, [&] { return client->finish_by(0); });
        if (finishing.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "finish still waits for the read the server never answers";
            client->disconnect();
        }
        // get() returns finish_by's result, or rethrows what it threw.
        finished = finishing.get();
    });
    EXPECT_TRUE(finished) << "the read left the client, as reads handed back after repeated failures do";
    ReadList reads;
    client->get_completed_reads(reads, interfaces::ReadPriority::medium);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(is_unprocessed(reads.front()));
    EXPECT_EQ(reads.front().datasets.count(dataset::raw_data), 1u);
    EXPECT_EQ(server.server.request_count(MessageType::PASS_FIRST_RAW_BLOCK), 2u)
            << "sent at the first connection and again at one reconnection";
    EXPECT_EQ(log_capture::with_text(records, "repeated server failures"),
              std::vector<std::string>{"warning | Reads handed back unprocessed due to repeated server failures: 1"});
}

// The error line of an attempt that ends: none when the application ended
// it with disconnect, one when it failed by itself.
TEST(ClientTest, OnlyAnAttemptThatFailsByItselfLogsAnError) {
    // Both runs use a fresh server and client; every request goes unanswered, so the connection
    // attempt can only end by disconnect or by its time-out.
    for (const bool disconnected_by_caller : {true, false}) {
        SCOPED_TRACE(disconnected_by_caller ? "disconnect ends the attempt" : "the attempt times out");
        Server server;
        server.server.apply_rule("*=silence");
        server.start();
        auto client = make_client();
        // 300 s outlasts the test, so the first run is ended only by disconnect; the second run
        // gives up once its attempt times out.
        client->set_reconnect_timeout(std::chrono::seconds(disconnected_by_caller ? 300 : 0));
        // Only the disconnect ends the first attempt; the second has its
        // time-out come from the silence.
        const std::uint32_t timeout_ms = disconnected_by_caller ? LIVE_TIMEOUT_MS : 300;
        const auto records = log_capture::log_of([&] {
            // connect blocks while the server stays silent, so it runs on its own thread and the
            // test can act meanwhile.
            std::thread connecting([&] {
                client->connect(server.server.endpoint(), timeout_ms, 5, connection_info());
            });
            if (disconnected_by_caller) {
                // Waits until the server has seen a request, so the disconnect lands during the
                // attempt and not before it.
                EXPECT_TRUE(engine_support::eventually([&] { return server.server.request_count() > 0; }));
                client->disconnect();
            }
            connecting.join();
            // A second disconnect after the join brings the timed-out run to the disconnected
            // status as well.
            client->disconnect();
        });
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
        const auto errors = log_capture::on_channel(records, "error");
        if (disconnected_by_caller) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // rfind from position 0 matches only at the start, so this checks that the message
            // begins with the timed_out prefix.
            EXPECT_EQ(errors.front().rfind("error | Connection error. [timed_out] ", 0), 0u) << errors.front();
        }
    }
}

TEST(ClientTest, ReadsTheServerLostComeBackUnprocessed) {
    Server server;
    // The server is scripted to lose reads; at least one of the six must come back unprocessed
    // rather than be waited for.
    server.basecaller->add_fault("lose@3");
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    for (unsigned long long tag = 1; tag <= 6; ++tag) {
        pass_or_fail(*client, make_read(tag, 800));
    }
    ReadList reads = collect(*client, 6);
    EXPECT_TRUE(client->finish_by(60));
    ASSERT_EQ(reads.size(), 6u);
    std::size_t unprocessed = 0;
    for (const ReadHolder& read : reads) {
        unprocessed += is_unprocessed(read) ? 1 : 0;
    }
    EXPECT_GE(unprocessed, 1u);
}

// How the worker ends, whether it says DISCONNECT, and the final status.
TEST(ClientTest, ExitPathsSettleDisconnectAndFinalStatus) {
    // Each case gives how the attempt ends, the error code expected on the connection state, how
    // many DISCONNECT requests the server should see, and the status before the final disconnect.
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> rules;  // applied once connected (or at once)
        bool rules_before_connect;
        bool listening;
        ConnectionError code;
        std::size_t disconnects;
        ClientStatus final_status;
    };
    const std::vector<Case> cases = {
            {"orderly end", engine_support::HAC, {}, false, true, ConnectionError::no_error, 1,
             ClientStatus::disconnected},
            {"connection error", engine_support::HAC, {"GET_FIRST_CALLED_BLOCK=BAD_REQUEST:no"}, false, true,
             ConnectionError::bad_request, 1, ClientStatus::error},
            {"attempt refused", "no_such_model", {}, true, true, ConnectionError::basecall_config_unavailable, 0,
             ClientStatus::error},
            {"time-out while connected", engine_support::HAC, {"*=silence"}, false, true, ConnectionError::timed_out,
             0, ClientStatus::error},
            {"nothing listening", engine_support::HAC, {}, true, false, ConnectionError::timed_out, 0,
             ClientStatus::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        // Used only when no server is started, so the client connects to a port where nothing
        // listens.
        std::string endpoint = "tcp://127.0.0.1:1";
        if (c.listening) {
            server.start();
            endpoint = server.server.endpoint();
        }
        auto client = make_client();
        client->set_reconnect_timeout(std::chrono::seconds(0));
        if (c.rules_before_connect) {
            for (const auto& rule : c.rules) {
                server.server.apply_rule(rule);
            }
        }
        // Where nothing listens no reply can come, and a short time-out races
        // nothing; wherever a server listens, its replies get their seconds.
        constexpr std::uint32_t NOBODY_TIMEOUT_MS = 300;
        client->connect(endpoint, c.listening ? LIVE_TIMEOUT_MS : NOBODY_TIMEOUT_MS, 5, connection_info(c.config));
        if (!c.rules_before_connect) {
            for (const auto& rule : c.rules) {
                server.server.apply_rule(rule);
            }
        }
        // A failing case that is still active gets a read, so the client sends the requests the
        // rules act on; the test then polls every 5 ms until the worker is no longer active.
        if (c.code != ConnectionError::no_error && client->connection_status_is_active()) {
            pass_or_fail(*client, make_read(1, 500));
            while (client->connection_status_is_active()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Only the orderly case finishes; finish_by sends the DISCONNECT counted below.
        if (c.code == ConnectionError::no_error) {
            EXPECT_TRUE(client->finish_by(60));
        }
        client->get_read_buffer();
        EXPECT_EQ(client->get_connection_state().get_status(), c.final_status);
        EXPECT_EQ(client->get_connection_state().get_error_state().code, c.code)
                << client->get_connection_state().get_error_state();
        // Rules are cleared so the test's own disconnect is neither silenced nor refused; whether
        // a DISCONNECT goes out then depends only on how the worker ended.
        server.server.clear_rules();
        client->disconnect();
        // One for the orderly end and for the bad request; none after a refused attempt, a
        // time-out or an absent server.
        EXPECT_EQ(server.server.request_count(MessageType::DISCONNECT), c.disconnects);
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    }
}

// disconnect while the worker retries after a time-out gives up after the
// running attempt, not after the reconnect period.
TEST(ClientTest, DisconnectDuringReconnectAttemptsReturnsAfterOneAttempt) {
    Server server;
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    // From here every request goes unanswered, so the read's requests time out and the worker
    // leaves the connected status.
    server.server.apply_rule("*=silence");
    pass_or_fail(*client, make_read(1, 500));
    while (client->get_connection_state().get_status() == ClientStatus::connected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client->disconnect();
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    // The server records no DISCONNECT from this client, since the disconnect comes while the
    // worker is between attempts.
    EXPECT_EQ(server.server.request_count(MessageType::DISCONNECT), 0u);
}

TEST(ClientTest, ResultTextsAndMapping) {
    EXPECT_EQ(strandlink::to_string(ClientQueueReadsResult::queue_full), "queue_full");
    // A value cast from 3, which to_string does not map, throws std::runtime_error instead of
    // giving a text.
    EXPECT_THROW(strandlink::to_string(static_cast<ClientQueueReadsResult>(3)), std::runtime_error);
    // The buffer's timed_out_waiting maps to queue_full and not_accepting to not_accepting_reads;
    // an unmapped value throws.
    EXPECT_EQ(strandlink::to_client_result(strandlink::BufferQueueReadsResult::timed_out_waiting),
              ClientQueueReadsResult::queue_full);
    EXPECT_EQ(strandlink::to_client_result(strandlink::BufferQueueReadsResult::not_accepting),
              ClientQueueReadsResult::not_accepting_reads);
    EXPECT_THROW(strandlink::to_client_result(static_cast<strandlink::BufferQueueReadsResult>(9)),
                 std::runtime_error);
}

}  // namespace
