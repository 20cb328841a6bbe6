// A public client's threads while memory runs out: the notification thread
// that tells the application's handler of each status change, and a thread
// that destroys a client, with each of their allocations made to fail in
// turn. Built as its own program because it replaces the global operator
// new (only the failing thread's allocations are made to fail).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/strandlink.h"
#include "tests/api/api_support.h"
#include "tests/failing_operator_new.h"

namespace {

using api_support::make_read;
using api_support::quick_params;
using api_support::RunningServer;
using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Result;
using apps::Strandlink;

// Runs `call` on a thread of its own, waiting for it at most 60 s: a call
// that never returns ends the program, as nothing else could.
template <typename Call>
void returns_within_60s(const char* what, Call call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within 60 s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    done.get();
}

// The changes a handler was told of, recorded without asking for memory:
// the notification thread's allocations fail from its first call on.
class QuietHandler {
public:
    struct Seen {
        ConnectionStatus from;
        ConnectionStatus to;
        bool has_text;
    };
    explicit QuietHandler(long countdown) : m_countdown(countdown) {}

    Strandlink::StateChangeHandler handler() {
        return [this](ConnectionStatus from, ConnectionStatus to, std::string text) {
            const std::size_t i = m_count.load();
            if (i == 0) {
                g_fail_countdown = m_countdown;
            }
            if (i < m_seen.size()) {
                m_seen[i] = {from, to, !text.empty()};
                m_count.store(i + 1);
            }
        };
    }
    std::size_t count() const { return m_count.load(); }
    const Seen& at(std::size_t i) const { return m_seen[i]; }

private:
    const long m_countdown;
    std::array<Seen, 32> m_seen{};
    std::atomic<std::size_t> m_count{0};
};

// The handler of a client whose connection is refused is told of every
// change, with each allocation of the notification thread after its first
// call made to fail in turn (the text of the refusal among them): at worst
// a change comes without its text, and the disconnection that follows is
// told too.
TEST(EndingAllocationFailureTest, EveryChangeReachesTheHandlerWhateverMemoryIsLeft) {
    RunningServer server;
    int failures = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 1000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the notification thread fails");
        const long before = g_failures_injected.load();
        QuietHandler quiet(countdown);
        {
            Strandlink client(server.address(), "no_such_configuration", "", false);
            ASSERT_EQ(client.set_params(quick_params()), Result::success);
            ASSERT_EQ(client.set_state_change_handler(quiet.handler()), Result::success);
            ASSERT_EQ(client.connect(), Result::basecall_config_unavailable);
            ASSERT_EQ(client.disconnect(), Result::success);
            // Told of the disconnection last; a notification thread that had
            // stopped would never tell it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!(quiet.count() > 0 && quiet.at(quiet.count() - 1).to == ConnectionStatus::disconnected) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ASSERT_GE(quiet.count(), 3u);
        ConnectionStatus previous = ConnectionStatus::disconnected;
        for (std::size_t i = 0; i < quiet.count(); ++i) {
            EXPECT_EQ(quiet.at(i).from, previous) << "change " << i;
            previous = quiet.at(i).to;
        }
        EXPECT_EQ(quiet.at(quiet.count() - 2).to, ConnectionStatus::error);
        EXPECT_EQ(previous, ConnectionStatus::disconnected);
        if (HasFailure()) {
            return;
        }
        if (g_failures_injected.load() == before) {
            // Told with its text once nothing failed.
            EXPECT_TRUE(quiet.at(quiet.count() - 2).has_text);
            break;
        }
        ++failures;
    }
    EXPECT_GE(failures, 1) << "the text of the refusal asks for memory";
}

// Destroying a client (as the thread of the library's own does that ends a
// client destroyed from its callback) with each of its allocations made to
// fail in turn: nothing is thrown, the worker and the notification thread
// end, and the thread goes on.
TEST(EndingAllocationFailureTest, AClientEndsWhateverMemoryIsLeft) {
    RunningServer server;
    int failures = 0;
    for (long countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 5000);
        SCOPED_TRACE("allocation " + std::to_string(countdown) + " of the destruction fails");
        const long before = g_failures_injected.load();
        auto client = std::make_unique<Strandlink>(server.address(), api_support::HAC, "", false);
        ASSERT_EQ(client->set_params(quick_params()), Result::success);
        ASSERT_EQ(client->set_state_change_handler([](ConnectionStatus, ConnectionStatus, std::string) {}),
                  Result::success);
        ASSERT_EQ(client->connect(), Result::success) << client->get_error_message();
        apps::Read read = make_read(1, 2000);
        ASSERT_EQ(client->pass_read(read, 10000), PassReadResult::success);
        returns_within_60s("destruction", [&] {
            g_fail_countdown = countdown;
            client.reset();
            g_fail_countdown = -1;
        });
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

}  // namespace
