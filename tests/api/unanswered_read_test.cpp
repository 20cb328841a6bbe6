// What a caller of the public client sees when the server does not answer:
// a read whose first block is never answered comes back uncalled once it has
// been on its way at more connections than max_server_read_failures allows,
// finish returns, and standard error says why; a connect whose request is
// never answered, ended by the caller's disconnect, leaves no error line;
// and once a server that stops answering has ended the connection, a client
// that takes no more reads says why at once. Each test runs as a process of
// its own, so standard error is its own.

#include "apps/strandlink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/api_support.h"
#include "tests/strandlink/log_capture.h"

namespace {

using api_support::HAC;
using api_support::make_read;
using api_support::quick_params;
using api_support::RunningServer;
using apps::ConnectionStatus;
using apps::PassReadResult;
using apps::Result;
using apps::Strandlink;

// The lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// The test server, never answering the requests `silenced` names, and a
// client of it.
struct SilentServer {
    explicit SilentServer(const std::string& silenced) { server.server.apply_rule(silenced + "=silence"); }
    RunningServer server;
    Strandlink client{server.address(), HAC, "", true};
    kelp::data_wrappers::v2::Metadata params = quick_params();
};

TEST(UnansweredReadTest, FinishReturnsWithTheReadUncalledAndAWarningSaysWhy) {
    SilentServer silent("PASS_FIRST_RAW_BLOCK");
    Strandlink& client = silent.client;
    auto& params = silent.params;
    // The time-out under test is the scripted silence (four polls of the
    // query time-out); every reply that comes gets its seconds. Handed back
    // at the first reconnection with the read on its way.
    params.insert("query_timeout", engine_support::LIVE_TIMEOUT_MS);
    params.insert("reconnect_timeout", 60u);
    params.insert("max_server_read_failures", 0ull);
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    apps::Read read = make_read(1, 1500);
    ASSERT_EQ(client.pass_read(read, 10000), PassReadResult::success);

    ::testing::internal::CaptureStderr();
    auto finishing = std::async(std::launch::async, [&] { return client.finish(0); });
    if (finishing.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "finish still waits for the read the server never answers";
        client.disconnect();
    }
    const Result finished = finishing.get();
    const std::string written = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(finished, Result::success) << written;
    std::vector<std::vector<apps::Read>> groups;
    client.get_completed_reads(groups);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), 1u);
    EXPECT_EQ(groups[0][0].get_read_tag(), 1u);
    EXPECT_EQ(groups[0][0].get_datasets().count(dataset::sequence), 0u) << "handed back uncalled";
    EXPECT_EQ(groups[0][0].get_datasets().count(dataset::raw_data), 1u);
    const auto explained = lines_with(written, "repeated server failures");
    ASSERT_EQ(explained.size(), 1u) << written;
    EXPECT_NE(explained[0].find("[zeb/warning]"), std::string::npos) << explained[0];
    EXPECT_NE(explained[0].find(": 1"), std::string::npos) << "how many: " << explained[0];
}

TEST(UnansweredReadTest, DisconnectEndingAConnectStillTryingLogsNoError) {
    SilentServer silent("*");
    Strandlink& client = silent.client;
    silent.params.insert("reconnect_timeout", 300u);
    ASSERT_EQ(client.set_params(silent.params), Result::success);

    ::testing::internal::CaptureStderr();
    auto connecting = std::async(std::launch::async, [&] { return client.connect(); });
    // The first request is on its way, and only the disconnect ends it.
    ASSERT_TRUE(engine_support::eventually([&] { return silent.server.server.request_count() > 0; }));
    EXPECT_EQ(client.disconnect(), Result::success);
    const Result connected = connecting.get();
    const std::string written = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(connected, Result::failed);
    EXPECT_EQ(client.get_status(), ConnectionStatus::disconnected);
    EXPECT_EQ(lines_with(written, "[zeb/error]"), std::vector<std::string>{}) << written;
}

// The server stops answering mid-stream. Reads are passed until the client
// takes no more: from that moment the status is error and the message names
// the time-out, while the worker is held where it reports the reads it
// handed back; those reads are there to collect, and standard error has the
// connection error.
TEST(UnansweredReadTest, AClientThatTakesNoMoreReadsSaysWhyAtOnce) {
    test_server::BasecallerOptions options;
    options.polls_before_ready = 1000000;  // the reads stay at the server
    RunningServer server(options);
    Strandlink client{server.address(), HAC, "", true};
    auto params = quick_params();
    // The time-out under test is the scripted silence; every reply that
    // comes gets its seconds.
    params.insert("query_timeout", engine_support::LIVE_TIMEOUT_MS);
    params.insert("reconnect_timeout", 0u);
    ASSERT_EQ(client.set_params(params), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    std::uint64_t passed = 0;
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        apps::Read read = make_read(tag, 1500);
        ASSERT_EQ(client.pass_read(read, 10000), PassReadResult::success);
        ++passed;
    }

    ::testing::internal::CaptureStderr();
    log_capture::HoldAtRecord held("handed back unprocessed");
    server.server.apply_rule("*=silence");
    apps::Read read = make_read(passed + 1, 1500);
    PassReadResult result = PassReadResult::success;
    const bool refused = engine_support::eventually(
            [&] {
                result = client.pass_read(read, 0);
                if (result == PassReadResult::success) {
                    read = make_read(++passed + 1, 1500);
                }
                return result == PassReadResult::not_accepting_reads;
            },
            std::chrono::seconds(60) + engine_support::SILENCE_WAIT);
    // Read at once, as the caller told to look at them would.
    const ConnectionStatus status = client.get_status();
    const std::string message = client.get_error_message();
    const bool held_there = held.wait_until_held(std::chrono::seconds(60));
    std::vector<std::vector<apps::Read>> groups;
    client.get_completed_reads(groups);
    held.release();
    const Result finished = client.finish(10);
    const std::string written = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(refused) << apps::to_string(result);
    EXPECT_TRUE(held_there) << "the worker reports the reads it handed back";
    EXPECT_EQ(status, ConnectionStatus::error);
    EXPECT_EQ(message.rfind("[timed_out] ", 0), 0u) << message;
    EXPECT_EQ(groups.size(), passed) << "every read passed is handed back";
    for (const auto& group : groups) {
        ASSERT_EQ(group.size(), 1u);
        EXPECT_EQ(group[0].get_datasets().count(dataset::sequence), 0u) << "handed back uncalled";
    }
    EXPECT_EQ(finished, Result::failed);
    EXPECT_EQ(lines_with(written, "[zeb/error]").size(), 1u) << written;
    EXPECT_EQ(lines_with(written, "Connection error. [timed_out]").size(), 1u) << written;
    EXPECT_EQ(client.disconnect(), Result::success);
}

}  // namespace
