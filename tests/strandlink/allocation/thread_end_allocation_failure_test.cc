// The ends of the engine's threads while memory runs out: every allocation
// on the worker's way out of a connection (the error's reason, its trace and
// log lines, the report of the status change, the hand-back of the reads,
// DISCONNECT), on the notification thread and on a thread that ends an
// engine or a pool fails in turn. The process lives, the calls waiting for
// the end return, the status settles and every read comes back once.
// Built as its own program because it replaces the global operator new (only
// the failing thread's allocations are made to fail). The trace lines of the
// engine, its state, its read buffer and the reconnect deadline are written
// (and dropped), so that making them fails in turn too.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <gtest/gtest.h>

#include "common/active_object.h"
#include "common/logger.h"
#include "common/trace.h"
#include "strandlink/client.h"
#include "strandlink/request_broker_adapter.h"
#include "tests/failing_operator_new.h"
#include "tests/strandlink/allocation/allocation_support.h"
#include "tests/strandlink/engine_support.h"

namespace {

using interfaces::ReadHolder;
using interfaces::ReadList;
using strandlink::Client;
using strandlink::ClientConnectionState;
using strandlink::ClientConnectionStateSnapshot;
using strandlink::ClientQueueReadsResult;
using strandlink::ClientStatus;
using strandlink::ConnectionError;
using strandlink::ErrorState;

using allocation_support::same_as_passed;
using engine_support::make_read;

// Takes every log record, and writes none.
class DroppingBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view&) {}
};

// Trace lines and log records are made in full (so that making them fails
// in turn too) and dropped. The trace set-up comes before any of these
// domains is first used.
class TraceTheThreadEnds : public ::testing::Environment {
public:
    void SetUp() override {
        boost::log::core::get()->add_sink(boost::make_shared<boost::log::sinks::synchronous_sink<DroppingBackend>>());
        namespace tracing = common::diagnostics::tracing;
        tracing::testability::set_custom_trace_writer([](const std::string&) {});
        tracing::testability::set_enabled_trace_domains(
                tracing::TraceDomain<Client>::domain_name() + "," +
                tracing::TraceDomain<ClientConnectionState>::domain_name() + "," +
                tracing::TraceDomain<strandlink::ReadBuffer>::domain_name() + "," +
                tracing::TraceDomain<strandlink::ReadProcessingProtocol>::domain_name());
    }
};
::testing::Environment* const g_trace_environment = ::testing::AddGlobalTestEnvironment(new TraceTheThreadEnds);

// Runs `call` on a thread of its own and waits for it, at most 60 s: a call
// that never returns ends the program, as nothing else could.
void returns_within_60s(const char* what, const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within 60 s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    done.get();
}

// Set from the test thread; read on the thread whose allocations are to fail.
std::atomic<long> g_countdown{-1};

// On the calling thread, the allocation after g_countdown more fails.
void arm() { g_fail_countdown = g_countdown.load(); }

// The logging library makes a thread's own storage at the thread's first
// record, and leaks what it made when memory is out for the rest: that is
// the library's to survive, not the engine's. Called on the worker before
// its failures are armed.
void make_logging_storage() { SL_LOG(verbose) << "the worker's first record"; }

// A one-way gate between the test and a thread of the engine.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_event.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_event.wait(lock, [this] { return m_open; });
    }
    // False after 60 s without the gate opening.
    bool wait_bounded() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_event.wait_for(lock, std::chrono::seconds(60), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_event;
    bool m_open = false;
};

// How the attempt and the traffic of a connection go.
enum class Ending {
    attempt_fails,   // the only attempt is refused, with reads waiting
    traffic_fails,   // the connection fails while reads are at the server
    traffic_throws,  // the traffic ends in an exception with a long text
    stopped,         // the application stops the connection
};

const ErrorState REFUSED{ConnectionError::basecall_config_unavailable,
                         "the requested basecall model set is not loaded on this server"};
const ErrorState BROKEN{ConnectionError::bad_request, "the server refused to hand over called reads"};
const char* const THROWN = "the read traffic broke down in a way nobody foresaw";

// The connection protocol: connects at once, or fails its only attempt once
// the test has passed its reads, arming the failures on the worker as it
// fails.
class ScriptedConnection : public strandlink::AbstractConnectionProtocol {
public:
    ScriptedConnection(ClientConnectionState& state, Ending ending) : m_state(state), m_ending(ending) {}

    void set_connection_params(const std::string&, std::uint32_t) override {}
    strandlink::RequestBrokerAdapter* establish_server_connection(const ipc_tools::ConnectionInfo&,
                                                                  std::uint32_t) override {
        make_logging_storage();
        m_state.set_status(ClientStatus::preparing_connection);
        if (m_ending == Ending::attempt_fails) {
            attempt_begun.open();
            reads_in.wait();
            m_error = REFUSED;
            arm();
            return nullptr;
        }
        for (ClientStatus next : {ClientStatus::loading_config, ClientStatus::loading_alignment_index,
                                  ClientStatus::loading_bed_file, ClientStatus::connecting,
                                  ClientStatus::connected}) {
            m_state.set_status(next);
        }
        m_connected.client_uid = "client-1";
        return &m_adapter;
    }
    const strandlink::ConfigDetails& get_config_details() const override { return m_config; }
    const ipc_tools::ConnectedInfo& get_connected_info() const override { return m_connected; }
    const std::string& get_alignment_file_header() const override { return m_header; }
    const ErrorState& error_state() const override { return m_error; }
    void disconnect_from_server() const override {
        disconnects.fetch_add(1);
        // As the real one, it asks for memory.
        const std::string request = "DISCONNECT " + m_connected.client_uid;
    }
    void stop() override {}
    bool attempt_stopped() const override { return false; }

    Gate attempt_begun;
    Gate reads_in;
    mutable std::atomic<int> disconnects{0};

private:
    ClientConnectionState& m_state;
    const Ending m_ending;
    strandlink::RequestBrokerAdapter m_adapter;
    strandlink::ConfigDetails m_config;
    ipc_tools::ConnectedInfo m_connected;
    std::string m_header;
    ErrorState m_error;
};

// The read traffic: once the application ends the data or stops the
// connection, the server takes the first two reads queued and one gets
// called data written into it; then the failures are armed and the
// connection ends as scripted.
class ScriptedTraffic : public strandlink::AbstractReadProcessingProtocol {
public:
    explicit ScriptedTraffic(Ending ending) : m_ending(ending) {}

    ErrorState process_reads(strandlink::ReadBuffer* buffer, strandlink::RequestBrokerAdapter*) override {
        m_go.wait();
        for (int i = 0; i < 2 && buffer->num_queued_reads() > 0; ++i) {
            buffer->reads_submitted();
        }
        if (ReadHolder* read = buffer->get_submitted_read_holder(1)) {
            read->metadata.insert("mean_qscore", 12.5f);
        }
        switch (m_ending) {
        case Ending::traffic_throws: {
            const std::runtime_error thrown(THROWN);
            arm();
            throw thrown;
        }
        case Ending::stopped: {
            arm();
            return ErrorState{};
        }
        default: {
            ErrorState ending = BROKEN;
            arm();
            return ending;
        }
        }
    }
    void stop() override { m_go.open(); }
    void set_connection_id(std::string) override {}
    void set_enable_moves(bool) override {}
    void set_no_more_data() override { m_go.open(); }

private:
    const Ending m_ending;
    Gate m_go;
};

// The status changes the handler was told of, recorded on the notification
// thread.
struct Change {
    ClientStatus from;
    ClientStatus to;
    ConnectionError code;
    std::string message;
};

class Recorder {
public:
    ClientConnectionState::ChangeHandler handler() {
        return [this](ClientStatus from, std::shared_ptr<ClientConnectionStateSnapshot> now) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changes.push_back({from, now->get_status(), now->get_error_state().code,
                                 now->get_error_state().message});
        };
    }
    std::vector<Change> changes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_changes;
    }

private:
    std::mutex m_mutex;
    std::vector<Change> m_changes;
};

struct Case {
    const char* name;
    Ending ending;
    enum Waiter { connect, finish, disconnect, destruction } waiter;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr unsigned long long READS = 4;
constexpr std::size_t SAMPLES = 1500;
constexpr std::uint64_t BLOCK_SIZE = 1000;

// One connection of an engine with the scripted protocols, its worker's
// allocations failing from the scripted end on as g_countdown says. What
// the test checks of it is written as failures.
void run_connection(const Case& c) {
    auto client = std::make_unique<Client>(BLOCK_SIZE, 50, 10, false, nullptr);
    ClientConnectionState& state = client->get_connection_state();
    Recorder recorder;
    state.register_change_handler(recorder.handler());
    auto connection = std::make_shared<ScriptedConnection>(state, c.ending);
    auto traffic = std::make_shared<ScriptedTraffic>(c.ending);
    client->set_connection_protocol(connection);
    client->set_read_processing_protocol(traffic);
    const bool reads_passed = c.ending != Ending::stopped;

    auto pass_reads = [&] {
        for (unsigned long long tag = 1; tag <= READS; ++tag) {
            ReadHolder read = make_read(tag, SAMPLES);
            ASSERT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::success);
        }
    };
    if (c.waiter == Case::connect) {
        auto connecting = std::async(std::launch::async, [&] {
            client->connect("scripted", 1000, 5, engine_support::connection_info());
        });
        ASSERT_TRUE(connection->attempt_begun.wait_bounded());
        pass_reads();
        connection->reads_in.open();
        returns_within_60s("connect", [&] { connecting.get(); });
    } else {
        client->connect("scripted", 1000, 5, engine_support::connection_info());
        ASSERT_EQ(state.get_status(), ClientStatus::connected);
        if (reads_passed) {
            pass_reads();
        }
        switch (c.waiter) {
        case Case::finish:
            returns_within_60s("finish_by", [&] { EXPECT_FALSE(client->finish_by(0)); });
            break;
        case Case::disconnect:
            returns_within_60s("disconnect", [&] { client->disconnect(); });
            break;
        default:
            returns_within_60s("stop", [&] { client->stop(); });
            break;
        }
    }

    // The status settled, with the reason when one could be made.
    const ErrorState scripted = c.ending == Ending::attempt_fails   ? REFUSED
                                : c.ending == Ending::traffic_fails ? BROKEN
                                : c.ending == Ending::traffic_throws
                                        ? ErrorState{ConnectionError::failed, THROWN}
                                        : ErrorState{};
    const ClientStatus settled = c.ending == Ending::stopped || c.waiter == Case::disconnect
                                         ? ClientStatus::disconnected
                                         : ClientStatus::error;
    EXPECT_EQ(state.get_status(), settled);
    const ErrorState error = state.get_error_state();
    EXPECT_EQ(error.code, settled == ClientStatus::error ? scripted.code : ConnectionError::no_error);
    if (!error.message.empty()) {
        EXPECT_EQ(error.message, scripted.message);
    }
    // DISCONNECT was tried, unless the attempt failed.
    EXPECT_EQ(connection->disconnects.load(), c.ending == Ending::attempt_fails ? 0 : 1);

    // Every change reached the handler, the reason dropped at worst; the
    // failure's among them.
    EXPECT_TRUE(state.stop_notifications());
    const std::vector<Change> changes = recorder.changes();
    ASSERT_FALSE(changes.empty());
    for (std::size_t i = 1; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i].from, changes[i - 1].to) << "a change went unreported before change " << i;
    }
    EXPECT_EQ(changes.back().to, state.get_status());
    if (c.ending != Ending::stopped) {
        bool failure_reported = false;
        for (const Change& change : changes) {
            if (change.to == ClientStatus::error && change.code == scripted.code) {
                failure_reported = true;
                if (!change.message.empty()) {
                    EXPECT_EQ(change.message, scripted.message);
                }
            }
        }
        EXPECT_TRUE(failure_reported);
    }

    // Every read comes back once, as it was passed in.
    if (reads_passed) {
        ReadList back = engine_support::collect(*client, READS, std::chrono::seconds(30));
        std::map<unsigned long long, int> seen;
        for (const ReadHolder& read : back) {
            ++seen[read.read_tag];
            EXPECT_TRUE(same_as_passed(read, SAMPLES, make_read));
        }
        for (unsigned long long tag = 1; tag <= READS; ++tag) {
            EXPECT_EQ(seen[tag], 1) << "read " << tag;
        }
        EXPECT_EQ(back.size(), READS);
    }
    returns_within_60s("destruction", [&] { client.reset(); });
}

class WorkerEndAllocationFailureTest : public ::testing::TestWithParam<Case> {};

// The worker's way out of a connection with each of its allocations made
// to fail in turn, from the moment its end is scripted: first with none
// failing, then the first, the second, and so on until one passes without
// a failure.
TEST_P(WorkerEndAllocationFailureTest, TheProcessLivesTheCallReturnsAndNoReadIsLost) {
    const Case& c = GetParam();
    // As a client's construction does; and the logging library's first
    // records are made before anything fails (its own first-use
    // allocations are not the engine's to survive).
    common::logging::hold_logging();
    g_countdown = -1;
    run_connection(c);
    ASSERT_FALSE(HasFailure()) << "without a failure";
    int failures = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 20000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the worker's end fails");
        const long before = g_failures_injected.load();
        g_countdown = countdown;
        run_connection(c);
        g_countdown = -1;
        if (HasFailure()) {
            return;
        }
        if (g_failures_injected.load() == before) {
            break;
        }
        ++failures;
    }
    EXPECT_GE(failures, 10) << "the end asks for memory for its lines, its report and its reason";
}

const Case CASES[] = {
        {"AnAttemptFailsWhileConnectWaits", Ending::attempt_fails, Case::connect},
        {"TheConnectionFailsWhileFinishWaits", Ending::traffic_fails, Case::finish},
        {"TheConnectionFailsWhileDisconnectWaits", Ending::traffic_fails, Case::disconnect},
        {"TheTrafficThrowsWhileFinishWaits", Ending::traffic_throws, Case::finish},
        {"TheApplicationStopsTheConnection", Ending::stopped, Case::destruction},
};

INSTANTIATE_TEST_SUITE_P(Ends, WorkerEndAllocationFailureTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// --- The notification thread -------------------------------------------------

// A handler that asks for no memory: the notification thread's allocations
// fail from its first call on, and only the notifier's own work may meet
// them.
class QuietRecorder {
public:
    struct Seen {
        ClientStatus from;
        ClientStatus to;
        ConnectionError code;
        bool has_reason;
    };
    ClientConnectionState::ChangeHandler handler() {
        return [this](ClientStatus from, std::shared_ptr<ClientConnectionStateSnapshot> now) {
            if (m_count.load() == 0) {
                arm();
            }
            const std::size_t i = m_count.load();
            if (i < m_seen.size()) {
                m_seen[i] = {from, now->get_status(), now->get_error_state().code,
                             !now->get_error_state().message.empty()};
                m_count.store(i + 1);
            }
        };
    }
    std::size_t count() const { return m_count.load(); }
    const Seen& at(std::size_t i) const { return m_seen[i]; }

private:
    std::array<Seen, 16> m_seen{};
    std::atomic<std::size_t> m_count{0};
};

// Each allocation of the notification thread after the first change is made
// to fail in turn (writing the trace line of a change): every change still
// reaches the handler, in order, and the thread goes on.
TEST(NotifierAllocationFailureTest, EveryChangeReachesTheHandlerWhateverMemoryIsLeft) {
    const std::vector<ClientStatus> sequence{ClientStatus::preparing_connection, ClientStatus::loading_config,
                                             ClientStatus::loading_alignment_index, ClientStatus::loading_bed_file,
                                             ClientStatus::connecting, ClientStatus::connected};
    common::logging::hold_logging();
    int failures = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 20000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the notifier fails");
        const long before = g_failures_injected.load();
        g_countdown = countdown;
        ClientConnectionState state;
        QuietRecorder recorder;
        state.register_change_handler(recorder.handler());
        for (const ClientStatus next : sequence) {
            state.set_status(next);
        }
        state.set_error({ConnectionError::timed_out, "no reply from the server in a long while"});
        ASSERT_TRUE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
        returns_within_60s("stop_notifications", [&] { EXPECT_TRUE(state.stop_notifications()); });
        g_countdown = -1;

        ASSERT_EQ(recorder.count(), sequence.size() + 2);
        ClientStatus previous = ClientStatus::disconnected;
        for (std::size_t i = 0; i < recorder.count(); ++i) {
            EXPECT_EQ(recorder.at(i).from, previous) << "change " << i;
            previous = recorder.at(i).to;
        }
        EXPECT_EQ(recorder.at(sequence.size()).to, ClientStatus::error);
        EXPECT_EQ(recorder.at(sequence.size()).code, ConnectionError::timed_out);
        EXPECT_TRUE(recorder.at(sequence.size()).has_reason);
        EXPECT_EQ(previous, ClientStatus::disconnected);
        if (HasFailure()) {
            return;
        }
        if (g_failures_injected.load() == before) {
            break;
        }
        ++failures;
    }
    EXPECT_GE(failures, 3) << "the trace line of every change asks for memory";
}

// --- Threads that end a pool or an engine --------------------------------------

// A pool's end asks for no memory: with the next allocation failing, at any
// place of its queue (where the queue would need room for what stops the
// workers), a pool of one or of three workers runs what was sent, then ends.
TEST(PoolAllocationFailureTest, APoolEndsWhateverMemoryIsLeft) {
    for (const unsigned workers : {1u, 3u}) {
        for (int sent = 0; sent < 40; ++sent) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(sent) + " tasks sent before");
            std::atomic<int> ran{0};
            auto pool = std::make_unique<common::ActiveObject>("alloc_pool", workers);
            for (int i = 0; i < sent; ++i) {
                pool->send([&ran] { ran.fetch_add(1); });
            }
            pool->flush();
            returns_within_60s("destruction", [&] {
                g_fail_countdown = 0;
                pool.reset();
                g_fail_countdown = -1;
            });
            EXPECT_EQ(ran.load(), sent);
        }
    }
}

// A flush that finds no memory for its barrier still returns once every
// earlier task has run, and leaves the pool working: each allocation of the
// flush is made to fail in turn, on a pool of three workers.
TEST(PoolAllocationFailureTest, AFlushWithoutMemoryForItsBarrierStillWaitsAndReturns) {
    int failures = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 1000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the flush fails");
        const long before = g_failures_injected.load();
        std::atomic<int> ran{0};
        auto pool = std::make_unique<common::ActiveObject>("alloc_pool", 3u);
        for (int i = 0; i < 6; ++i) {
            pool->send([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ran.fetch_add(1);
            });
        }
        bool threw = false;
        returns_within_60s("flush", [&] {
            g_fail_countdown = countdown;
            try {
                pool->flush();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            g_fail_countdown = -1;
        });
        EXPECT_FALSE(threw);
        EXPECT_EQ(ran.load(), 6);
        // Working on: a task sent now runs, and a flush waits for it.
        pool->send([&ran] { ran.fetch_add(1); });
        returns_within_60s("a later flush", [&] { pool->flush(); });
        EXPECT_EQ(ran.load(), 7);
        returns_within_60s("destruction", [&] { pool.reset(); });
        if (HasFailure()) {
            return;
        }
        if (g_failures_injected.load() == before) {
            break;
        }
        ++failures;
    }
    EXPECT_GE(failures, 1);
}

// What a thread that ends an engine runs (the destructor, which also joins
// the worker, ends the notifier and lets the buffer go) with each of its
// allocations made to fail in turn: nothing is thrown from it, the worker
// is stopped and joined, DISCONNECT is tried.
TEST(EngineReleaseAllocationFailureTest, AnEngineEndsWhateverMemoryIsLeft) {
    common::logging::hold_logging();
    int failures = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 20000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the destruction fails");
        const long before = g_failures_injected.load();
        auto client = std::make_unique<Client>(BLOCK_SIZE, 50, 10, false, nullptr);
        auto connection = std::make_shared<ScriptedConnection>(client->get_connection_state(), Ending::stopped);
        client->set_connection_protocol(connection);
        client->set_read_processing_protocol(std::make_shared<ScriptedTraffic>(Ending::stopped));
        client->connect("scripted", 1000, 5, engine_support::connection_info());
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        for (unsigned long long tag = 1; tag <= READS; ++tag) {
            ReadHolder read = make_read(tag, SAMPLES);
            ASSERT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::success);
        }
        returns_within_60s("destruction", [&] {
            g_fail_countdown = countdown;
            client.reset();
            g_fail_countdown = -1;
        });
        EXPECT_EQ(connection->disconnects.load(), 1);
        if (HasFailure()) {
            return;
        }
        if (g_failures_injected.load() == before) {
            break;
        }
        ++failures;
    }
    EXPECT_GE(failures, 3);
}

}  // namespace
