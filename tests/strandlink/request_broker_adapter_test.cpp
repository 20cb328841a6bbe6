/*
 * Drives a RequestBrokerAdapter against a scripted TestServer, checking that each failing send,
 * connect or ping returns false and leaves a ConnectionError code and message in error_state, and
 * that a later success clears them. For failures a server cannot provoke, it reaches the adapter's
 * private invoke and broker through the test-access struct. The server's handlers are registered
 * before start. The tests that talk to the server call prepare_connection first. The silence test
 * shows that after a timed-out reply, every send fails until prepare_connection is called again.
 */
#include "strandlink/request_broker_adapter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "common/contract.h"
#include "testing/test_server.h"

namespace strandlink {

// Reaches the adapter's translation and its broker, so that failures the
// test server cannot provoke (a full send queue, memory exhaustion) are
// tested too.
struct RequestBrokerAdapterTestAccess {
    // Hands a callable to the adapter's private invoke. The tests below rely on invoke catching
    // whatever the callable throws, recording it as the error state and returning false.
    template <class F>
    static bool invoke(RequestBrokerAdapter& adapter, const F& call) {
        return adapter.invoke(call);
    }
    // Returns a reference to the adapter's own broker, so a test can move its last-send time and
    // so decide whether a ping is due.
    static ipc_tools::RequestBroker& broker(RequestBrokerAdapter& adapter) { return adapter.m_request_broker; }
};

}  // namespace strandlink

namespace {

using namespace std::chrono_literals;
using ipc_tools::Message;
using ipc_tools::MessageType;
using strandlink::ConnectionError;
using strandlink::RequestBrokerAdapter;
using strandlink::RequestBrokerAdapterTestAccess;
using test_server::Reply;
using test_server::TestServer;

// Poll time-out of an adapter that talks to a server: every exchange on the
// way to a scripted silence must succeed (four polls: 20 s for a reply
// however busy the machine is).
constexpr unsigned LIVE_TIMEOUT_MS = 5000;
// Poll time-out where nothing listens: no reply can come, so it races none.
constexpr unsigned SHORT_TIMEOUT_MS = 30;

// The single request used by the silence and contract tests. Its value 0 means nothing to the
// handlers those tests install.
Message load_config() { return Message(MessageType::LOAD_CONFIG, "", 0, "cfg"); }

// Sends one LOAD_CONFIG and discards the reply, returning only the adapter's verdict; the reason
// for a failure stays in error_state.
bool send(RequestBrokerAdapter& adapter) {
    Message request = load_config();
    Message reply;
    return adapter.send_request(request, reply);
}

// Code and message are checked separately. The message is streamed with the code check, so a wrong
// code prints the text that explains it.
void expect_error(const RequestBrokerAdapter& adapter, ConnectionError code, const std::string& message) {
    EXPECT_EQ(adapter.error_state().code, code) << adapter.error_state().message;
    EXPECT_EQ(adapter.error_state().message, message);
}

// A cleared state is no_error with an empty message.
void expect_cleared(const RequestBrokerAdapter& adapter) {
    expect_error(adapter, ConnectionError::no_error, "");
}

// Each failing case must leave its own code and message. Note that CLIENT_NOT_RECOGNISED becomes
// timed_out rather than a code of its own.
TEST(RequestBrokerAdapter, replies_that_fail_become_their_codes_and_a_success_clears_them) {
    // name labels the trace; reply builds the server's answer; code and message are what
    // error_state must hold after that answer.
    struct Case {
        const char* name;
        std::function<Reply()> reply;
        ConnectionError code;
        std::string message;
    };
    const std::vector<Case> cases{
            {"bad request", [] { return Reply::simple(MessageType::BAD_REQUEST, "no such config"); },
             ConnectionError::bad_request, "Bad request message: LOAD_CONFIG. no such config"},
            {"client not recognised", [] { return Reply::simple(MessageType::CLIENT_NOT_RECOGNISED); },
             ConnectionError::timed_out, "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart."},
            {"not a message", [] { return Reply::raw("0021"); }, ConnectionError::bad_reply,
             "Could not interpret message from server for request: LOAD_CONFIG. Reply: UNSET"},
            {"corrupt", [] { return Reply::raw(std::string("\x40\0\0\0" "0021", 8)); }, ConnectionError::bad_reply,
             "Error parsing reply from server for request: LOAD_CONFIG. Invalid MessageData in Message."},
    };
    TestServer server;
    server.on(MessageType::LOAD_CONFIG, [&cases](const test_server::Request& request) {
        // The case number travels in the request's value: no shared state.
        return request.record.value < cases.size() ? cases[request.record.value].reply()
                                                   : Reply::simple(MessageType::SUCCESS);
    });
    // Handlers must be in place before start, so the first request already finds them.
    server.start();
    RequestBrokerAdapter adapter;
    // ASSERT rather than EXPECT, because every later send needs a prepared connection.
    ASSERT_TRUE(adapter.prepare_connection(server.endpoint(), LIVE_TIMEOUT_MS));
    expect_cleared(adapter);

    // Runs one step past the last case. With four cases, values 0 to 3 pick failing replies and
    // value 4 falls to the handler's SUCCESS branch, proving that a success after a run of
    // failures clears the last error.
    for (std::size_t current = 0; current <= cases.size(); ++current) {
        Message request(MessageType::LOAD_CONFIG, "", static_cast<unsigned>(current), "cfg");
        Message reply;
        const bool sent = adapter.send_request(request, reply);
        if (current == cases.size()) {
            EXPECT_TRUE(sent);
            EXPECT_EQ(reply.get_type(), MessageType::SUCCESS);
            expect_cleared(adapter);
            break;
        }
        // The trace is set only for failing cases, because the success step has no entry in cases.
        SCOPED_TRACE(cases[current].name);
        EXPECT_FALSE(sent);
        expect_error(adapter, cases[current].code, cases[current].message);
    }
}

// The handler never replies, so the first send waits out the four-poll time-out. Only a new
// prepare_connection brings the adapter back.
TEST(RequestBrokerAdapter, silence_times_out_and_the_owed_reply_fails_the_next_send_until_prepared_again) {
    TestServer server;
    server.on(MessageType::LOAD_CONFIG, [](const test_server::Request&) { return Reply::silence(); });
    server.start();
    RequestBrokerAdapter adapter;
    ASSERT_TRUE(adapter.prepare_connection(server.endpoint(), LIVE_TIMEOUT_MS));

    EXPECT_FALSE(send(adapter));
    expect_error(adapter, ConnectionError::timed_out, "Timeout waiting for reply to request: LOAD_CONFIG");
    // The REQ socket still owes a reply: ZeroMQ refuses the send.
    EXPECT_FALSE(send(adapter));
    EXPECT_EQ(adapter.error_state().code, ConnectionError::failed);
    // rfind at position 0 tests that the message starts with the prefix; the rest is the library's
    // own text and is not fixed.
    EXPECT_EQ(adapter.error_state().message.rfind("zmq::error_t : ", 0), 0u) << adapter.error_state().message;

    // A second prepare_connection to the same endpoint succeeds and also clears the failed state
    // left by the refused send.
    EXPECT_TRUE(adapter.prepare_connection(server.endpoint(), LIVE_TIMEOUT_MS));
    expect_cleared(adapter);
}

// The endpoint is made but never bound, so the 30 ms time-out expires and the message names that
// endpoint.
TEST(RequestBrokerAdapter, prepare_connection_where_nothing_listens_times_out) {
    const std::string endpoint = test_server::make_ipc_endpoint();
    RequestBrokerAdapter adapter;
    EXPECT_FALSE(adapter.prepare_connection(endpoint, SHORT_TIMEOUT_MS));
    expect_error(adapter, ConnectionError::timed_out, "Failed to establish connection with address: " + endpoint);
}

// This handler echoes only to client id "0" and answers CONNECTED to anyone else. One ping is
// counted as soon as prepare_connection has succeeded, before the adapter is asked to ping.
TEST(RequestBrokerAdapter, pings_only_when_quiet_and_refuses_a_wrong_echo) {
    TestServer server;
    server.on(MessageType::HEARTBEAT_PING, [](const test_server::Request& request) {
        return request.record.client_id == "0" ? Reply::simple(MessageType::HEARTBEAT_ECHO)
                                                : Reply::simple(MessageType::CONNECTED);
    });
    server.start();
    RequestBrokerAdapter adapter;
    ASSERT_TRUE(adapter.prepare_connection(server.endpoint(), LIVE_TIMEOUT_MS));
    auto& broker = RequestBrokerAdapterTestAccess::broker(adapter);

    // Not quiet yet: nothing is sent.
    broker.set_last_send_time_for_testing(std::chrono::steady_clock::now() + 1h);
    // true here means nothing failed, not that the server answered; the unchanged count proves no
    // ping went out.
    EXPECT_TRUE(adapter.ping_server_if_quiet("client-1"));
    expect_cleared(adapter);
    EXPECT_EQ(server.request_count(MessageType::HEARTBEAT_PING), 1u);

    // A last send one second ago counts as quiet. The ping goes out as "client-1", gets CONNECTED,
    // and the adapter refuses it as invalid_response.
    broker.set_last_send_time_for_testing(std::chrono::steady_clock::now() - 1s);
    EXPECT_FALSE(adapter.ping_server_if_quiet("client-1"));
    expect_error(adapter, ConnectionError::invalid_response,
                 "invalid response from server, expected: HEARTBEAT_ECHO, received: CONNECTED");
    EXPECT_EQ(server.request_count(MessageType::HEARTBEAT_PING), 2u);
}

// Whatever a call throws, invoke returns false and the state becomes failed, with a message
// derived from the thrown object.
TEST(RequestBrokerAdapter, failures_outside_the_broker_classes_are_failed_and_never_escape) {
    RequestBrokerAdapter adapter;
    // Built once, so that the expected message can reuse its what() text.
    const std::system_error eagain(EAGAIN, std::system_category(), "Client zmq_msg_send failed");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // A system_error's message puts its category and numeric code in brackets before what(). A
    // bad_alloc gives what() alone. A thrown int gets the fixed text "unknown exception".
    const std::vector<Case> cases{
            {"socket not ready", [&] { throw eagain; },
             "std::system_error[system:" + std::to_string(EAGAIN) + "] : " + eagain.what()},
            {"memory exhausted", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
            {"not a std::exception", [] { throw 42; }, "unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same adapter serves every case; each failure overwrites the previous error state.
        EXPECT_FALSE(RequestBrokerAdapterTestAccess::invoke(adapter, c.call));
        expect_error(adapter, ConnectionError::failed, c.message);
    }
    // Its text begins as the broker's own and ends with the system's text.
    EXPECT_EQ(std::string(eagain.what()).rfind("Client zmq_msg_send failed", 0), 0u);

    // A contract violation under a policy that raises: sending before the
    // socket exists.
    const auto previous = common::contract::set_contract_violation_policy(
            common::contract::ContractViolationPolicy::throw_violation);
    // With the policy set to throw, sending before any prepare_connection raises a violation. The
    // adapter reports it with the same "unknown exception" text as the thrown int.
    const bool sent = send(adapter);
    // Restored before the checks, so that the rest of the run keeps the previous policy.
    common::contract::set_contract_violation_policy(previous);
    EXPECT_FALSE(sent);
    expect_error(adapter, ConnectionError::failed, "unknown exception");
}

}  // namespace
