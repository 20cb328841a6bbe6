// How the engine ends: what becomes of the reads it holds, who may join its
// worker, and what a fault of the application's own (a callback, a limit)
// or of the server does to it. Nothing here may end the process.

#include "strandlink/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/concrete_state_logger.h"
#include "strandlink/connection_protocol.h"
#include "tests/strandlink/engine_support.h"
#include "tests/strandlink/log_capture.h"

namespace {

using engine_support::collect;
using engine_support::connection_info;
using engine_support::eventually;
using engine_support::LIVE_TIMEOUT_MS;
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
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t BLOCK_SIZE = 1000;
// Options of a server that never finishes a read.
test_server::BasecallerOptions never_ready() {
    test_server::BasecallerOptions options;
    options.polls_before_ready = 1000000;
    return options;
}

std::unique_ptr<Client> make_client(std::uint64_t block_size = BLOCK_SIZE, Client::Callback callback = nullptr) {
    return std::make_unique<Client>(block_size, 50, 10, false, callback);
}

void pass(Client& client, ReadHolder read) {
    ASSERT_EQ(client.pass_read(read, 10000), ClientQueueReadsResult::success);
}

// A read handed back unprocessed is the read as it was passed in: its signal,
// its metadata, no called data.
void expect_as_passed_in(const ReadHolder& read, std::size_t samples) {
    SCOPED_TRACE("read " + std::to_string(read.read_tag));
    EXPECT_TRUE(is_unprocessed(read));
    ASSERT_EQ(read.datasets.count(dataset::raw_data), 1u);
    EXPECT_EQ(read.datasets.at(dataset::raw_data).info.count, samples);
    EXPECT_FALSE(read.metadata.exists("model_version_id"));
    unsigned long long* duration = nullptr;
    ASSERT_TRUE(read.metadata.extract("duration", duration));
    EXPECT_EQ(*duration, samples);
}

// When the connection ends for good, every read queued or at the server
// comes back unprocessed, to be collected after the status has become error.
TEST(ClientEndingTest, ReadsHeldWhenTheConnectionFailsAreHandedBackUnprocessed) {
    struct Case {
        const char* name;
        std::string rule;
        ConnectionError code;
    };
    const std::vector<Case> cases{
            {"silent server, no reconnect", "*=silence", ConnectionError::timed_out},
            {"pull refused", "GET_FIRST_CALLED_BLOCK=BAD_REQUEST:no", ConnectionError::bad_request},
    };
    constexpr std::size_t SAMPLES = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_server::BasecallerOptions options = never_ready();
        options.max_reads = 3;  // two of the five stay queued in the client
        Server server(options);
        server.start();
        auto client = make_client();
        client->set_reconnect_timeout(std::chrono::seconds(0));
        client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        for (unsigned long long tag = 1; tag <= 5; ++tag) {
            pass(*client, make_read(tag, SAMPLES));
        }
        ASSERT_TRUE(eventually([&] { return server.basecaller->reads_taken_in() >= 3; }));
        server.server.apply_rule(c.rule);

        ASSERT_TRUE(eventually([&] { return client->get_connection_state().get_status() == ClientStatus::error; },
                               std::chrono::seconds(60) + SILENCE_WAIT));
        EXPECT_EQ(client->get_connection_state().get_error_state().code, c.code);
        // Collected once the status is error, before anything else is done.
        ReadList reads;
        client->get_completed_reads(reads, interfaces::ReadPriority::medium);
        ASSERT_EQ(reads.size(), 5u);
        std::set<unsigned long long> tags;
        for (const ReadHolder& read : reads) {
            tags.insert(read.read_tag);
            expect_as_passed_in(read, SAMPLES);
        }
        EXPECT_EQ(tags.size(), 5u);
        EXPECT_FALSE(client->finish_by(1)) << "reads handed back unprocessed did not come back called";
        server.server.clear_rules();
        client->disconnect();
        client->get_completed_reads(reads, interfaces::ReadPriority::medium);
        EXPECT_EQ(reads.size(), 5u) << "each read comes back once";
    }
}

// Any two of the calls that join the worker, from two threads at once, both
// return once the worker has ended.
TEST(ClientEndingTest, FinishAndDisconnectFromTwoThreadsBothReturn) {
    Server server(never_ready());
    server.start();
    auto client = make_client();
    client->set_reconnect_timeout(std::chrono::seconds(0));
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    pass(*client, make_read(1, 1500));
    ASSERT_TRUE(eventually([&] { return server.basecaller->reads_taken_in() >= 1; }));
    // From here every reply comes 2 s late: the worker spends the joins
    // waiting in an exchange (its last request, DISCONNECT, included) while
    // both callers join it.
    server.server.apply_rule("*=late@2000");
    auto finishing = std::async(std::launch::async, [&] { return client->finish_by(1); });
    auto disconnecting = std::async(std::launch::async, [&] { client->disconnect(); });
    const auto bound = std::chrono::seconds(60);
    const bool both_returned = finishing.wait_for(bound) == std::future_status::ready &&
                               disconnecting.wait_for(bound) == std::future_status::ready;
    if (!both_returned) {
        // A caller is stuck in a join for good: nothing can end it.
        ADD_FAILURE() << "a join of the worker never returned";
        std::_Exit(1);
    }
    EXPECT_FALSE(finishing.get());
    EXPECT_FALSE(client->connection_status_is_active());
}

// A list is queued entry by entry after its admission. Finishing while the
// rest of it is still being built waits for all of it: the end of data is
// announced after its last read went, and every read comes back called.
TEST(ClientEndingTest, FinishingWhileAListIsStillBeingQueuedWaitsForAllOfIt) {
    Server server;
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    constexpr std::size_t READS = 60;
    ReadList list;
    for (unsigned long long tag = 1; tag <= READS; ++tag) {
        list.push_back(make_read(tag, 20 * BLOCK_SIZE));  // 20 block messages each
    }
    auto passing = std::async(std::launch::async, [&] { return client->pass_reads(list, 10000); });
    // Admitted: from here the whole list is the engine's.
    ASSERT_TRUE(eventually([&] {
        return client->num_buffered_samples() > 0 || passing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(client->finish_by(60));
    EXPECT_EQ(passing.get(), ClientQueueReadsResult::success);
    ReadList reads;
    client->get_completed_reads(reads, interfaces::ReadPriority::medium);
    std::set<unsigned long long> tags;
    for (const ReadHolder& read : reads) {
        EXPECT_FALSE(is_unprocessed(read)) << "read " << read.read_tag;
        EXPECT_TRUE(tags.insert(read.read_tag).second) << "read " << read.read_tag << " twice";
    }
    EXPECT_EQ(tags.size(), READS);
    client->disconnect();
}

// finish_by gives up after about the time it was given while reads are out,
// and reports that not all came back.
TEST(ClientEndingTest, FinishByGivesUpAfterItsBoundWithReadsOutstanding) {
    Server server(never_ready());
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    pass(*client, make_read(1, 1500));
    ASSERT_TRUE(eventually([&] { return server.basecaller->reads_taken_in() >= 1; }));
    // The end of data would have the server call it at once: it never has
    // anything to hand back.
    server.server.apply_rule("GET_FIRST_CALLED_BLOCK=NONE_PENDING");

    const auto start = SteadyClock::now();
    EXPECT_FALSE(client->finish_by(1));
    const auto elapsed = SteadyClock::now() - start;
    // At least its eleven waits of 100 ms; far less than a stuck wait.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_EQ(server.server.request_count(MessageType::DISCONNECT), 1u);
}

void throwing_callback() { throw std::runtime_error("the application's callback failed"); }

// Faults of the application's own end the attempt with `failed` and their
// text; connect returns, and no read is taken.
TEST(ClientEndingTest, ACallbackThatThrowsOrARefusedBlockSizeEndTheAttempt) {
    struct Case {
        const char* name;
        std::uint64_t block_size;
        Client::Callback callback;
        std::string message;
    };
    const std::vector<Case> cases{
            {"callback throws", BLOCK_SIZE, &throwing_callback, "the application's callback failed"},
            {"block size 0", 0, nullptr, "The block size of a read buffer must be at least 1 sample; 0 was given."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.start();
        auto client = make_client(c.block_size, c.callback);
        EXPECT_NO_THROW(client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info()));
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
        const auto error = client->get_connection_state().get_error_state();
        EXPECT_EQ(error.code, ConnectionError::failed);
        EXPECT_EQ(error.message, c.message);
        ReadHolder read = make_read(1, 500);
        EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
        EXPECT_EQ(server.server.request_count(MessageType::CONNECT), 0u);
        client->disconnect();
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    }
}

// A CONNECTED reply that names no client ends the attempt with bad_reply;
// nothing of the read traffic starts on it.
TEST(ClientEndingTest, AnEmptyConnectionIdEndsTheAttempt) {
    Server server;
    server.server.apply_rule("CONNECT=CONNECTED:>client_uid=>server_version=1.0>minimap_version=2.0");
    server.start();
    auto client = make_client();
    client->set_reconnect_timeout(std::chrono::seconds(0));
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
    EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::bad_reply);
    EXPECT_EQ(client->get_connection_state().get_error_state().message, "Could not parse CONNECTED message data");
    client->disconnect();
    EXPECT_EQ(server.server.request_count(MessageType::GET_FIRST_CALLED_BLOCK), 0u);
    EXPECT_EQ(server.server.request_count(MessageType::DISCONNECT), 0u);
}

// The getters may be called from any thread while the worker reconnects and
// learns the configuration anew (a race here shows under the thread
// sanitizer).
TEST(ClientEndingTest, GettersAreSafeWhileTheWorkerReconnects) {
    Server server(never_ready());
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    // Every poll restarts the server: the client is no longer known, and the
    // engine reconnects, loads the configuration and registers again.
    server.server.apply_rule("GET_FIRST_CALLED_BLOCK=restart");
    pass(*client, make_read(1, 1500));

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> reads_of_getters{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const strandlink::ConfigDetails config = client->get_basecalling_config();
            const std::string header = client->get_alignment_sam_header();
            const ipc_tools::ConnectedInfo info = client->get_connected_info();
            EXPECT_TRUE(config.config_name.empty() || config.config_name == engine_support::HAC);
            EXPECT_TRUE(header.empty());
            reads_of_getters.fetch_add(1);
            // Paced, so that on a busy machine the reconnects it watches
            // still get the processor. The sanitizer reports accesses that
            // nothing orders, however far apart in time they come.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Five reconnects after the getters began, however late a busy machine
    // lets the reader start.
    const bool reading = eventually([&] { return reads_of_getters.load() > 0; });
    const std::size_t restarts_before = server.registration->restarts();
    const bool reconnected = reading && eventually([&] { return server.registration->restarts() >= restarts_before + 5; });
    stop.store(true);
    reader.join();
    EXPECT_TRUE(reconnected);
    EXPECT_GT(reads_of_getters.load(), 0u);
    EXPECT_EQ(client->get_basecalling_config().model_version_id, "signal_model_hac@v5.0.0");
    server.server.clear_rules();
    client->disconnect();
}

// The worker polls a server that answers NOT_READY at the idle pace (a pass
// every 10 ms), not as fast as it can.
TEST(ClientEndingTest, AServerThatIsNotReadyIsPolledAtTheIdlePace) {
    Server server;
    server.start();
    auto client = make_client();
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    server.server.apply_rule("PASS_FIRST_RAW_BLOCK=NOT_READY");
    const std::size_t before = server.server.request_count(MessageType::PASS_FIRST_RAW_BLOCK);
    const auto start = SteadyClock::now();
    pass(*client, make_read(1, 1500));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A busy machine may not have made the first offer yet: the count runs
    // on until it has.
    const auto offers = [&] { return server.server.request_count(MessageType::PASS_FIRST_RAW_BLOCK) - before; };
    EXPECT_TRUE(eventually([&] { return offers() >= 1; }));
    const std::size_t offered = offers();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    server.server.clear_rules();

    // About 100 a second at the idle pace; a busy machine only slows it. The
    // loop without its wait sends thousands.
    EXPECT_LT(static_cast<double>(offered) / seconds, 300.0) << offered << " offers in " << seconds << " s";
    ReadList reads = collect(*client, 1);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_FALSE(is_unprocessed(reads.front()));
    EXPECT_TRUE(client->finish_by(10));
}

// Every request of the read traffic carries what a real server checks: the
// later called blocks name the read by its tag and its strand id (the test
// server refuses anything else).
TEST(ClientEndingTest, CalledBlockRequestsCarryTheReadTagAndStrandId) {
    test_server::BasecallerOptions options;
    options.called_block_bases = 40;  // every read comes back in several blocks
    options.max_batch_reads = 0;
    Server server(options);
    server.basecaller->add_fault("split:2@2");
    server.start();
    auto client = std::make_unique<Client>(BLOCK_SIZE, 50, 10, true, nullptr);
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    for (unsigned long long tag = 1; tag <= 3; ++tag) {
        pass(*client, make_read(tag, 2500));
    }
    ReadList reads = collect(*client, 4);
    EXPECT_TRUE(client->finish_by(10));
    ASSERT_EQ(reads.size(), 4u);
    std::map<std::string, unsigned long long> tag_of_strand;
    for (const ReadHolder& read : reads) {
        EXPECT_FALSE(is_unprocessed(read));
        tag_of_strand[read.metadata.get_as_string("strand_id")] = read.read_tag;
    }
    std::size_t next_requests = 0;
    for (const auto& request : server.server.requests()) {
        if (request.type == MessageType::GET_FIRST_CALLED_BLOCK) {
            EXPECT_EQ(request.value, 1u) << "moves asked for";
            EXPECT_EQ(request.text, "");
        } else if (request.type == MessageType::GET_NEXT_CALLED_BLOCK) {
            ++next_requests;
            ASSERT_EQ(tag_of_strand.count(request.text), 1u) << "strand id '" << request.text << "'";
            EXPECT_EQ(request.value, tag_of_strand.at(request.text));
        } else if (request.type == MessageType::NO_MORE_DATA) {
            EXPECT_EQ(request.value, 0u);
            EXPECT_EQ(request.text, "");
        }
    }
    EXPECT_GE(next_requests, 4u);
}

// A join (disconnect, finish_by, the destructor) from another thread ends a
// connect that is still trying, whatever the attempt waits for: the reply of
// an address where nobody listens, a server's silence, or a load the server
// keeps answering LOADING. Every wait here is far longer than the bound, so
// only an attempt that was ended returns in time.
TEST(ClientEndingTest, DisconnectEndsAConnectStillTrying) {
    constexpr std::uint32_t LONG_QUERY_MS = 60000;  // four polls: four minutes
    struct Case {
        const char* name;
        std::string rule;  // "" for an address where nobody listens
        ClientStatus trying;
    };
    const std::vector<Case> cases{
            {"nobody listens", "", ClientStatus::preparing_connection},
            {"the server is silent", "LOAD_CONFIG=silence", ClientStatus::loading_config},
            {"the load never ends", "LOAD_CONFIG=LOADING", ClientStatus::loading_config},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        std::string address = "tcp://127.0.0.1:9";
        if (!c.rule.empty()) {
            server.server.apply_rule(c.rule);
            server.start();
            address = server.server.endpoint();
        }
        auto client = make_client();
        client->set_reconnect_timeout(std::chrono::seconds(300));
        auto connecting = std::async(std::launch::async, [&] {
            client->connect(address, LONG_QUERY_MS, 300, connection_info());
        });
        ASSERT_TRUE(eventually([&] { return client->get_connection_state().get_status() == c.trying; }));
        if (!c.rule.empty()) {
            // The attempt waits on the server, not before it.
            ASSERT_TRUE(server.server.wait_for_requests(2, std::chrono::seconds(30)));
        }
        auto disconnecting = std::async(std::launch::async, [&] { client->disconnect(); });
        const auto bound = std::chrono::seconds(30);
        if (disconnecting.wait_for(bound) != std::future_status::ready ||
            connecting.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "the connect went on trying through the disconnect";
            std::_Exit(1);
        }
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
        ReadHolder read = make_read(1, 500);
        EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
        if (!c.rule.empty()) {
            EXPECT_EQ(server.server.request_count(MessageType::CONNECT), 0u);
        }
    }
}

// A join that comes before connect has started the worker leaves nothing to
// start: connect returns at once, and the engine stays disconnected.
TEST(ClientEndingTest, ConnectAfterTheJoinStartsNoWorker) {
    auto client = make_client();
    client->set_reconnect_timeout(std::chrono::seconds(300));
    client->disconnect();
    auto connecting = std::async(std::launch::async, [&] {
        client->connect("tcp://127.0.0.1:9", 60000, 300, connection_info());
    });
    if (connecting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "connect started a worker after the join";
        std::_Exit(1);
    }
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}

TEST(ClientEndingTest, ReportStateNamesTheStatusAndTheBuffer) {
    Server server(never_ready());
    server.start();
    auto client = std::make_unique<Client>(BLOCK_SIZE, 50, 7, false, nullptr);
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    pass(*client, make_read(1, 1500));
    ASSERT_TRUE(eventually([&] { return client->get_read_buffer()->num_submitted_reads() == 1; }));

    using common::diagnostics::state::StateRecord;
    std::vector<StateRecord> records;
    common::diagnostics::state::detail::ConcreteStateLogger logger(records);
    client->report_state(logger);
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ(records[0].name, "m_client_connection_state");
    EXPECT_EQ(boost::any_cast<std::string>(records[0].value), "connected");
    EXPECT_EQ(records[1].name, "m_accept_data");
    EXPECT_TRUE(boost::any_cast<bool>(records[1].value));
    EXPECT_EQ(records[2].name, "m_max_read_failures");
    EXPECT_EQ(boost::any_cast<unsigned long long>(records[2].value), 7u);
    EXPECT_EQ(records[3].kind, StateRecord::section_begin);
    EXPECT_EQ(records[3].name, "ReadBuffer");
    EXPECT_EQ(records.back().kind, StateRecord::section_end);
    bool submitted_reported = false;
    for (const StateRecord& record : records) {
        if (record.name == "m_submitted_reads (pushed to server not yet pulled)") {
            submitted_reported = boost::any_cast<unsigned long long>(record.value) == 1u;
        }
    }
    EXPECT_TRUE(submitted_reported);
    client->disconnect();
}

// A point one thread reaches and waits at until another opens it; waits are
// bounded, so that a test gone wrong fails rather than hangs.
class Gate {
public:
    void pass(bool wait = true) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_reached = true;
        m_event.notify_all();
        if (wait) {
            m_event.wait_for(lock, std::chrono::seconds(300), [this] { return m_opened; });
        }
    }
    bool wait_until_reached(std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_event.wait_for(lock, bound, [this] { return m_reached; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opened = true;
        }
        m_event.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_event;
    bool m_reached = false;
    bool m_opened = false;
};

// The engine's own connection protocol, held where a test needs the worker
// to stand still: before the first attempt, and after an attempt that
// failed by itself, before the worker learns of it. It tells when a join has
// asked the attempts to stop.
class HeldProtocol : public strandlink::AbstractConnectionProtocol {
public:
    HeldProtocol(strandlink::ClientConnectionState& state, bool hold_first, bool hold_failure)
            : m_inner(state), m_hold_first(hold_first), m_hold_failure(hold_failure) {}

    void set_connection_params(const std::string& address, std::uint32_t query_timeout_ms) override {
        m_inner.set_connection_params(address, query_timeout_ms);
    }
    strandlink::RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                                  std::uint32_t file_load_timeout_s) override {
        if (m_hold_first && m_attempts++ == 0) {
            before_first_attempt.pass();
        }
        strandlink::RequestBrokerAdapter* adapter = m_inner.establish_server_connection(info, file_load_timeout_s);
        if (adapter == nullptr && m_hold_failure && !m_inner.attempt_stopped()) {
            after_failure.pass();
        }
        return adapter;
    }
    const strandlink::ConfigDetails& get_config_details() const override { return m_inner.get_config_details(); }
    const ipc_tools::ConnectedInfo& get_connected_info() const override { return m_inner.get_connected_info(); }
    const std::string& get_alignment_file_header() const override { return m_inner.get_alignment_file_header(); }
    const strandlink::ErrorState& error_state() const override { return m_inner.error_state(); }
    void disconnect_from_server() const override { m_inner.disconnect_from_server(); }
    void stop() override {
        m_inner.stop();
        stop_asked.pass(/*wait=*/false);
    }
    bool attempt_stopped() const override { return m_inner.attempt_stopped(); }

    Gate before_first_attempt;
    Gate after_failure;
    Gate stop_asked;

private:
    strandlink::ConnectionProtocol m_inner;
    const bool m_hold_first;
    const bool m_hold_failure;
    unsigned m_attempts = 0;
};

// Once the connection has failed for good, a caller that finds admission
// closed, or gets a read back unprocessed, finds the status error and the
// reason already: held where the worker says it has handed the reads back,
// pass_read is refused, the status and the error are the failure's, and
// every read is there to collect.
TEST(ClientEndingTest, TheFailureIsRecordedBeforeAdmissionClosesOrAReadComesBack) {
    struct Case {
        const char* name;
        bool connected;  // the connection fails while connected, else its attempts time out
        ConnectionError code;
    };
    const std::vector<Case> cases{
            {"reconnect attempts time out", false, ConnectionError::timed_out},
            {"pull refused while connected", true, ConnectionError::bad_request},
    };
    constexpr std::size_t SAMPLES = 1500;
    constexpr unsigned long long READS = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(never_ready());
        if (!c.connected) {
            server.server.apply_rule("*=silence");
        }
        server.start();
        auto client = make_client();
        client->set_reconnect_timeout(std::chrono::seconds(c.connected ? 0 : 1));
        auto protocol = std::make_shared<HeldProtocol>(client->get_connection_state(), !c.connected, false);
        client->set_connection_protocol(protocol);
        log_capture::HoldAtRecord held("handed back unprocessed");
        // Where nothing answers, a short time-out races nothing.
        const std::uint32_t timeout_ms = c.connected ? LIVE_TIMEOUT_MS : 300;
        auto connecting = std::async(std::launch::async, [&] {
            client->connect(server.server.endpoint(), timeout_ms, 5, connection_info());
        });
        if (c.connected) {
            connecting.get();
            ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        } else {
            // Reads are in before the only attempt begins.
            ASSERT_TRUE(protocol->before_first_attempt.wait_until_reached());
        }
        for (unsigned long long tag = 1; tag <= READS; ++tag) {
            pass(*client, make_read(tag, SAMPLES));
        }
        if (c.connected) {
            ASSERT_TRUE(eventually([&] { return server.basecaller->reads_taken_in() >= 1; }));
            server.server.apply_rule("GET_FIRST_CALLED_BLOCK=BAD_REQUEST:no");
        } else {
            protocol->before_first_attempt.open();
        }
        ASSERT_TRUE(held.wait_until_held(std::chrono::seconds(60)));

        ReadHolder late = make_read(99, SAMPLES);
        EXPECT_EQ(client->pass_read(late, 0), ClientQueueReadsResult::not_accepting_reads);
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
        const strandlink::ErrorState error = client->get_connection_state().get_error_state();
        EXPECT_EQ(error.code, c.code) << error;
        EXPECT_FALSE(error.message.empty());
        ReadList reads;
        client->get_completed_reads(reads, interfaces::ReadPriority::medium);
        EXPECT_EQ(reads.size(), READS);
        for (const ReadHolder& read : reads) {
            expect_as_passed_in(read, SAMPLES);
        }

        held.release();
        if (!c.connected) {
            connecting.get();
        }
        client->disconnect();
    }
}

// The error line of a connection that ends: written whenever the last
// attempt failed by itself, whichever join (finish_by, disconnect, stop as
// at destruction) comes while it fails; not written when disconnect or stop
// ended an attempt still waiting, which the application asked for. An
// attempt that finish_by's join ends leaves the connection failed, and says
// so.
TEST(ClientEndingTest, AnAttemptThatFailsByItselfIsLoggedWhoeverJoinsMeanwhile) {
    enum class Join { finish, disconnect, stop };
    struct Case {
        const char* name;
        Join join;
        bool failed_by_itself;  // else the join ends an attempt still waiting
        bool logged;
        ClientStatus final_status;
    };
    const std::vector<Case> cases{
            {"finish as the attempt times out", Join::finish, true, true, ClientStatus::error},
            {"disconnect as the attempt times out", Join::disconnect, true, true, ClientStatus::disconnected},
            {"stop as the attempt times out", Join::stop, true, true, ClientStatus::error},
            {"finish ends a waiting attempt", Join::finish, false, true, ClientStatus::error},
            {"disconnect ends a waiting attempt", Join::disconnect, false, false, ClientStatus::disconnected},
            {"stop ends a waiting attempt", Join::stop, false, false, ClientStatus::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.server.apply_rule("*=silence");
        server.start();
        auto client = make_client();
        client->set_reconnect_timeout(std::chrono::seconds(0));
        auto protocol = std::make_shared<HeldProtocol>(client->get_connection_state(), false, c.failed_by_itself);
        client->set_connection_protocol(protocol);
        // Only the silence ends an attempt at a short time-out; only the
        // join ends one at the long one.
        const std::uint32_t timeout_ms = c.failed_by_itself ? 300 : LIVE_TIMEOUT_MS;
        const auto records = log_capture::log_of([&] {
            auto connecting = std::async(std::launch::async, [&] {
                client->connect(server.server.endpoint(), timeout_ms, 5, connection_info());
            });
            if (c.failed_by_itself) {
                ASSERT_TRUE(protocol->after_failure.wait_until_reached());
            } else {
                ASSERT_TRUE(eventually([&] { return server.server.request_count() > 0; }));
            }
            auto joining = std::async(std::launch::async, [&] {
                switch (c.join) {
                case Join::finish: client->finish_by(60); break;
                case Join::disconnect: client->disconnect(); break;
                case Join::stop: client->stop(); break;
                }
            });
            // The join has been asked for before the worker goes on.
            ASSERT_TRUE(protocol->stop_asked.wait_until_reached());
            protocol->after_failure.open();
            const auto bound = std::chrono::seconds(60);
            if (joining.wait_for(bound) != std::future_status::ready ||
                connecting.wait_for(bound) != std::future_status::ready) {
                ADD_FAILURE() << "the join did not return";
                std::_Exit(1);
            }
        });
        EXPECT_EQ(client->get_connection_state().get_status(), c.final_status);
        const auto errors = log_capture::on_channel(records, "error");
        if (c.logged) {
            EXPECT_EQ(errors.size(), 1u);
            for (const auto& line : errors) {
                EXPECT_EQ(line.rfind("error | Connection error. [timed_out] ", 0), 0u) << line;
            }
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{});
        }
        client->disconnect();
    }
}

}  // namespace
