/*
 * Tests the connection state object: the texts of its enums, which status changes it allows, and
 * how it delivers changes to a registered handler on a notifier thread. The ContractThrows fixture
 * switches contract checks to throwing so that a refused change shows up as an exception through
 * violates(), and restores the previous policy afterwards. drive_to walks a fresh state along
 * allowed changes to any status. Recorder is the usual handler: it copies each delivery under its
 * mutex so the test thread can wait for a given count. The later tests cover handlers that throw,
 * handlers that read the state, and stop_notifications alone or on a notifier shared by several
 * states.
 */
#include "strandlink/client_connection_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/contract.h"
#include "tests/strandlink/log_capture.h"

namespace {

using strandlink::ClientConnectionState;
using strandlink::ClientConnectionStateSnapshot;
using strandlink::ClientStatus;
using strandlink::ConnectionError;
using strandlink::ErrorState;

// Every status in the order of the connect sequence, with error last; iterated as both source and
// target, it gives the 64 pairs checked against the table.
constexpr ClientStatus ALL_STATUSES[] = {
        ClientStatus::disconnected,     ClientStatus::preparing_connection, ClientStatus::loading_config,
        ClientStatus::loading_alignment_index, ClientStatus::loading_bed_file, ClientStatus::connecting,
        ClientStatus::connected,        ClientStatus::error};

// The contract policy is process-wide, so each test sets it to throw in SetUp and puts the earlier
// one back in TearDown; without that, later tests in the program would run under a throwing
// policy.
class ContractThrows : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = common::contract::set_contract_violation_policy(
                common::contract::ContractViolationPolicy::throw_violation);
    }
    void TearDown() override { common::contract::set_contract_violation_policy(m_previous); }

    // Whether `action` stopped at a contract check.
    template <typename F>
    static bool violates(F&& action) {
        // Any exception counts as a refusal, not only a contract violation, so an action that
        // throws for another reason also reads as refused.
        try {
            action();
        } catch (...) {
            return true;
        }
        return false;
    }

private:
    // Holds the policy in force before SetUp, which overwrites this default.
    common::contract::ContractViolationPolicy m_previous{};
};

// Records every delivered change; wait_for blocks until `count` arrived.
struct Recorder {
    // One delivery: the status left, and what the delivered snapshot held. The thread is kept so
    // tests can check that every delivery came from one thread that is not the caller's.
    struct Change {
        ClientStatus from;
        ClientStatus to;
        ErrorState error;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Change> changes;

    // The lambda captures this, so the handler is valid only while the Recorder lives. It takes
    // the mutex because it runs on the notifier thread while the test reads changes.
    ClientConnectionState::ChangeHandler handler() {
        return [this](ClientStatus from, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
            std::lock_guard<std::mutex> lock(mutex);
            changes.push_back({from, snapshot->get_status(), snapshot->get_error_state(),
                               std::this_thread::get_id()});
            arrived.notify_all();
        };
    }
    // Gives up after 10 seconds and returns a copy of whatever has arrived, so callers must check
    // the size themselves.
    std::vector<Change> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return changes.size() >= count; });
        return changes;
    }
};

// Drives a fresh state object into `status` along allowed changes.
void drive_to(ClientConnectionState& state, ClientStatus status) {
    // A fresh state starts disconnected, so nothing has to change.
    if (status == ClientStatus::disconnected) {
        return;
    }
    state.set_status(ClientStatus::preparing_connection);
    // Error is entered only through set_error, never through set_status, and preparing_connection
    // is the first status from which it is allowed.
    if (status == ClientStatus::error) {
        state.set_error({ConnectionError::failed, "setup"});
        return;
    }
    // Stops at the first step past the target, which relies on the enum's numeric values rising
    // along this sequence. For loading_bed_file, it sets loading_config, loading_alignment_index
    // and loading_bed_file, then returns when next is connecting.
    for (ClientStatus next : {ClientStatus::loading_config, ClientStatus::loading_alignment_index,
                              ClientStatus::loading_bed_file, ClientStatus::connecting,
                              ClientStatus::connected}) {
        if (static_cast<int>(status) < static_cast<int>(next)) {
            return;
        }
        state.set_status(next);
    }
}

TEST(ConnectionEnumsTest, TextsAndUnknownValues) {
    EXPECT_EQ(to_string(ClientStatus::loading_alignment_index), "loading_alignment_index");
    EXPECT_EQ(to_string(ConnectionError::file_load_timeout), "file_load_timeout");
    EXPECT_EQ(to_string(ErrorState{ConnectionError::timed_out, "no reply"}), "[timed_out] no reply");
    EXPECT_EQ(to_string(ErrorState{}), "[no_error] ");
    std::ostringstream out;
    out << ClientStatus::connected << ' ' << ConnectionError::failed << ' '
        << ErrorState{ConnectionError::bad_reply, "x"};
    EXPECT_EQ(out.str(), "connected failed [bad_reply] x");
    EXPECT_EQ(strandlink::transition_description(ClientStatus::error, ClientStatus::connected),
              "State transition 'error' to 'connected'");

    // A value outside the enum makes to_string throw runtime_error with this message rather than
    // return a text. The same happens for ConnectionError below and for operator<<.
    try {
        to_string(static_cast<ClientStatus>(8));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognised ClientStatus value");
    }
    try {
        to_string(static_cast<ConnectionError>(12));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognised ConnectionError value");
    }
    std::ostringstream bad;
    EXPECT_THROW(bad << static_cast<ClientStatus>(-1), std::runtime_error);
}

using ClientConnectionStateTest = ContractThrows;

TEST_F(ClientConnectionStateTest, EveryPairOfStatusesFollowsTheTable) {
    // The allowed pairs are the six steps of the connect chain and error to disconnected. From
    // every status except disconnected and error, preparing_connection, disconnected and error are
    // also allowed, for 25 pairs in all. Staying in preparing_connection is allowed, but staying
    // in disconnected or error is not.
    const std::set<std::pair<ClientStatus, ClientStatus>> allowed = [] {
        using S = ClientStatus;
        std::set<std::pair<S, S>> pairs = {{S::disconnected, S::preparing_connection},
                                           {S::preparing_connection, S::loading_config},
                                           {S::loading_config, S::loading_alignment_index},
                                           {S::loading_alignment_index, S::loading_bed_file},
                                           {S::loading_bed_file, S::connecting},
                                           {S::connecting, S::connected},
                                           {S::error, S::disconnected}};
        for (S from : ALL_STATUSES) {
            if (from == S::disconnected || from == S::error) {
                continue;
            }
            pairs.insert({from, S::preparing_connection});
            pairs.insert({from, S::disconnected});
            pairs.insert({from, S::error});
        }
        return pairs;
    }();

    for (ClientStatus from : ALL_STATUSES) {
        for (ClientStatus to : ALL_STATUSES) {
            SCOPED_TRACE(to_string(from) + " -> " + to_string(to));
            // A fresh state for each pair, so a refused change in one pair cannot affect the next.
            ClientConnectionState state;
            drive_to(state, from);
            ASSERT_EQ(state.get_status(), from);
            const bool refused = violates([&] {
                // Error has to go through set_error, because set_status refuses it from every
                // status.
                if (to == ClientStatus::error) {
                    state.set_error({ConnectionError::bad_reply, "e"});
                } else {
                    state.set_status(to);
                }
            });
            // A change happens exactly when its pair is in the table, and a refused change leaves
            // the status where it was.
            EXPECT_EQ(!refused, allowed.count({from, to}) > 0);
            EXPECT_EQ(state.get_status(), refused ? from : to);
        }
    }
}

TEST_F(ClientConnectionStateTest, SetStatusNeverEntersErrorAndHandlerRegistersOnce) {
    ClientConnectionState state;
    state.set_status(ClientStatus::preparing_connection);
    // set_status_if cannot enter error either, even when its expected status matches.
    EXPECT_TRUE(violates([&] { state.set_status(ClientStatus::error); }));
    EXPECT_TRUE(violates([&] { state.set_status_if(ClientStatus::preparing_connection, ClientStatus::error); }));
    EXPECT_EQ(state.get_status(), ClientStatus::preparing_connection);

    Recorder recorder;
    state.register_change_handler(recorder.handler());
    // Registering a second handler on the same state is a contract violation.
    EXPECT_TRUE(violates([&] { state.register_change_handler(recorder.handler()); }));
}

TEST_F(ClientConnectionStateTest, ConnectSequenceIsDeliveredInOrderOnTheNotifierThread) {
    ClientConnectionState state;
    Recorder recorder;
    state.register_change_handler(recorder.handler());
    drive_to(state, ClientStatus::connected);

    // Six deliveries: disconnected to preparing_connection, then one for each further step up to
    // connected. Each change's from must equal the previous change's to, which proves the order.
    const auto changes = recorder.wait_for(6);
    ASSERT_EQ(changes.size(), 6u);
    ClientStatus previous = ClientStatus::disconnected;
    for (const auto& change : changes) {
        EXPECT_EQ(change.from, previous);
        EXPECT_EQ(change.error.code, ConnectionError::no_error);
        EXPECT_NE(change.thread, std::this_thread::get_id());
        EXPECT_EQ(change.thread, changes.front().thread);
        previous = change.to;
    }
    EXPECT_EQ(previous, ClientStatus::connected);
}

TEST_F(ClientConnectionStateTest, ErrorIsCarriedBySnapshotsAndClearedByLeavingIt) {
    ClientConnectionState state;
    drive_to(state, ClientStatus::connected);
    Recorder recorder;
    // Changes before registration are never reported.
    state.register_change_handler(recorder.handler());

    // set_status_if changes the status only from the expected one, so it returns false while the
    // state is connected.
    EXPECT_FALSE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
    state.set_error({ConnectionError::timed_out, "x"});
    EXPECT_EQ(state.get_status(), ClientStatus::error);
    EXPECT_EQ(state.get_error_state().code, ConnectionError::timed_out);
    EXPECT_EQ(state.get_error_state().message, "x");
    const auto snapshot = state.create_snapshot();
    EXPECT_EQ(snapshot->get_status(), ClientStatus::error);
    EXPECT_EQ(snapshot->get_error_state().message, "x");

    // Leaving error resets the error state to no_error, while a snapshot taken earlier keeps its
    // own copy.
    EXPECT_TRUE(state.set_status_if(ClientStatus::error, ClientStatus::disconnected));
    EXPECT_EQ(state.get_error_state().code, ConnectionError::no_error);
    // The earlier snapshot keeps what it saw.
    EXPECT_EQ(snapshot->get_error_state().code, ConnectionError::timed_out);

    const auto changes = recorder.wait_for(2);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].from, ClientStatus::connected);
    EXPECT_EQ(changes[0].to, ClientStatus::error);
    EXPECT_EQ(changes[0].error.code, ConnectionError::timed_out);
    EXPECT_EQ(changes[0].error.message, "x");
    EXPECT_EQ(changes[1].from, ClientStatus::error);
    EXPECT_EQ(changes[1].to, ClientStatus::disconnected);
    EXPECT_EQ(changes[1].error.code, ConnectionError::no_error);
}

// Whatever the handler throws ends the deliveries to it and is logged as an
// error naming what it was; the state goes on.
TEST_F(ClientConnectionStateTest, HandlerThatThrowsEndsDeliveriesButNotTheState) {
    // Each case throws on the second delivery, the one reaching loading_config. After that the
    // handler must get no more changes, so the recorder holds exactly two.
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* logged;
    };
    const Case cases[] = {
            {"a std::exception", [] { throw std::runtime_error("handler broke"); }, "handler broke"},
            {"anything else", [] { throw 42; }, "Unhandled error thrown in thread: conn_state_ntfy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConnectionState state;
        Recorder recorder;
        auto record = recorder.handler();
        state.register_change_handler(
                [&](ClientStatus from, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
                    record(from, snapshot);
                    if (snapshot->get_status() == ClientStatus::loading_config) {
                        c.raise();
                    }
                });
        // Collected by a sink of the test's own: the process's log options
        // stay as they were for the tests that follow.
        const auto records = log_capture::log_of([&] {
            drive_to(state, ClientStatus::connected);
            EXPECT_EQ(state.get_status(), ClientStatus::connected);
            EXPECT_EQ(state.create_snapshot()->get_status(), ClientStatus::connected);
            // Every change made has been delivered, or dropped, once this returns.
            EXPECT_TRUE(state.stop_notifications());
        });
        // Exactly one error record with this text, so the failure is logged once and not once per
        // later change.
        EXPECT_EQ(log_capture::with_text(log_capture::on_channel(records, "error"),
                                         std::string("Exception thrown in external client state change handler: ") +
                                                 c.logged)
                          .size(),
                  1u)
                << ::testing::PrintToString(records);
        // The lock keeps the read consistent with the notifier thread's writes, even though
        // stop_notifications has returned.
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_EQ(recorder.changes.size(), 2u);
        EXPECT_EQ(recorder.changes.back().to, ClientStatus::loading_config);
    }
}

TEST_F(ClientConnectionStateTest, HandlerMayReadTheStateItReports) {
    ClientConnectionState state;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<ClientStatus> seen;
    // The handler reads the state and takes a snapshot from the notifier thread; this test hangs
    // if either call waits on something the delivery holds.
    state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
        const ClientStatus now = state.get_status();
        state.create_snapshot();
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(now);
        done.notify_all();
    });
    state.set_status(ClientStatus::preparing_connection);
    // Staying in preparing_connection is an allowed change, so both calls are delivered and the
    // second handler call reads preparing_connection.
    state.set_status(ClientStatus::preparing_connection);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], ClientStatus::preparing_connection);
}

// Stopping the notifications delivers the changes made so far and returns
// once the handler is done; later changes reach no handler. From the
// handler itself, which cannot wait for itself, it does nothing.
TEST_F(ClientConnectionStateTest, StopNotificationsDeliversWhatCameBeforeAndNothingAfter) {
    ClientConnectionState state;
    Recorder recorder;
    auto record = recorder.handler();
    std::vector<bool> from_handler;
    std::vector<bool> on_notifier;
    state.register_change_handler([&](ClientStatus from, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
        // The handler records on_notification_thread at each delivery. It must be true there, and
        // false on the test thread.
        on_notifier.push_back(state.on_notification_thread());
        if (snapshot->get_status() == ClientStatus::loading_config) {
            // From inside the handler the stop cannot wait for itself: it returns false and the
            // delivery goes on.
            from_handler.push_back(state.stop_notifications());
            // Slow enough that a stop from outside which did not wait would
            // return before this change is recorded.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        record(from, snapshot);
    });
    EXPECT_FALSE(state.on_notification_thread());
    state.set_status(ClientStatus::preparing_connection);
    state.set_status(ClientStatus::loading_config);
    // Returns true only after the handler has finished, including its 50 ms sleep, which is why
    // recorder.changes can be read below without waiting.
    EXPECT_TRUE(state.stop_notifications());
    // Delivered before the stop returned; read without waiting.
    ASSERT_EQ(recorder.changes.size(), 2u);
    EXPECT_EQ(recorder.changes.back().to, ClientStatus::loading_config);
    EXPECT_EQ(from_handler, std::vector<bool>{false});
    EXPECT_EQ(on_notifier, (std::vector<bool>{true, true}));

    // After the stop, changes still apply to the state but reach no handler, and a second stop
    // still returns true.
    state.set_status(ClientStatus::disconnected);
    EXPECT_EQ(state.get_status(), ClientStatus::disconnected);
    EXPECT_TRUE(state.stop_notifications());
    EXPECT_EQ(recorder.changes.size(), 2u);
}

// States on one notifier: stopping one waits for its own changes, never for
// a change of another state queued behind them, whose handler may be
// waiting for the caller of the stop.
TEST_F(ClientConnectionStateTest, StopOnASharedNotifierWaitsOnlyForItsOwnChanges) {
    // One notifier shared by both states, so their deliveries queue on one thread.
    const ClientConnectionState::Notifier notifier = ClientConnectionState::make_notifier();
    ClientConnectionState replaced;
    ClientConnectionState current;
    Recorder recorder;
    replaced.register_change_handler(recorder.handler(), notifier);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    // Current's handler occupies the shared notifier thread until released, so replaced's stop
    // must not wait behind it.
    current.register_change_handler(
            [&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
                blocked.set_value();
                released.wait();
            },
            notifier);
    replaced.set_status(ClientStatus::preparing_connection);
    current.set_status(ClientStatus::preparing_connection);
    blocked.get_future().wait();
    // The stop runs on another thread so that a stop that waits wrongly shows as a timeout rather
    // than a hung test.
    auto stopped = std::async(std::launch::async, [&] { return replaced.stop_notifications(); });
    const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the checks, so the notifier thread always finishes even when the stop
    // waited.
    release.set_value();
    EXPECT_TRUE(returned) << "the stop waited for the other state's handler";
    EXPECT_TRUE(stopped.get());
    // Replaced's one change was queued before current's, so it was delivered before the handler
    // blocked.
    EXPECT_EQ(recorder.wait_for(1).size(), 1u);
    EXPECT_TRUE(current.stop_notifications());
}

// The last owner of a notifier may hold a lock that a handler call on it
// waits for: an application thread whose call held the last engine of a
// client that the handler destroyed. Letting the notifier go there returns
// at once; the notifier ends elsewhere once the handler is done, having
// still run what was queued.
TEST_F(ClientConnectionStateTest, NotifierLetGoWhileAHandlerWaitsForTheOwnersLockEndsElsewhere) {
    ClientConnectionState::Notifier notifier = ClientConnectionState::make_notifier();
    auto state = std::make_unique<ClientConnectionState>();
    std::mutex callers_lock;
    std::promise<void> in_handler;
    std::promise<void> both_handled;
    int handled = 0;
    state->register_change_handler(
            [&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
                if (snapshot->get_status() == ClientStatus::preparing_connection) {
                    in_handler.set_value();
                    // The first delivery blocks on the lock the test thread took above, as a
                    // handler waiting for the notifier owner's lock would.
                    std::lock_guard<std::mutex> lock(callers_lock);
                }
                if (++handled == 2) {
                    both_handled.set_value();
                }
            },
            notifier);
    std::unique_lock<std::mutex> held(callers_lock);
    state->set_status(ClientStatus::preparing_connection);
    state->set_status(ClientStatus::loading_config);
    in_handler.get_future().wait();
    // The state holds the only other reference: both go on one thread.
    auto let_go = std::async(std::launch::async, [&] {
        state.reset();
        notifier.reset();
    });
    // Letting go of both state and notifier must return while the handler is still blocked on
    // callers_lock.
    const bool returned = let_go.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Unlocking lets the first delivery finish. The queued loading_config change must still run,
    // bringing handled to 2.
    held.unlock();
    let_go.wait();
    EXPECT_TRUE(returned) << "letting the notifier go waited for the handler";
    EXPECT_EQ(both_handled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
