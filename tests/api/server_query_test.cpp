/*
 * Runs the one-shot server queries against a running test server and checks what each does with
 * its output: kits are appended behind those already in the vector, statistics counters are
 * overwritten while clients are appended, information comes back as compact JSON, and every
 * failure returns a code while leaving the output alone. BarcodeKitDefinition's naming is checked
 * inside and outside its index range. The last two tests run query_child once per scenario, side
 * by side, where every query fails before any exchange. Without tracing, nothing may reach either
 * output stream; with the request broker's trace sent to stderr, each query's reason must appear
 * there.
 */
#include "apps/server_query.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/api/api_support.h"
#include "tests/api/child_processes.h"

namespace {

using api_support::RunningServer;
using apps::Result;
using apps::server_query::BarcodeKitDefinition;
namespace sq = apps::server_query;

// Port 9 on loopback, where nobody listens, so a query there can only end by its time-out.
const std::string NOBODY = "tcp://127.0.0.1:9";

TEST(ServerQueryTest, KitsAreAppendedBehindThoseAlreadyThere) {
    RunningServer server;
    std::vector<BarcodeKitDefinition> kits = {BarcodeKitDefinition("A", 1, 2, false, false, "a%02i"),
                                              BarcodeKitDefinition("B", 1, 2, false, false, "b%02i")};
    ASSERT_EQ(sq::get_barcode_kits(kits, server.address(), api_support::QUERY_TIMEOUT_MS), Result::success);
    // Two kits put in beforehand plus the two the server lists; the two put in beforehand must
    // stay first, in their order.
    ASSERT_EQ(kits.size(), 4u);
    EXPECT_EQ(kits[0].kit_name(), "A");
    EXPECT_EQ(kits[1].kit_name(), "B");
    EXPECT_EQ(kits[2].kit_name(), "KIT-BC24");
    EXPECT_EQ(kits[2].first_index(), 1);
    EXPECT_EQ(kits[2].last_index(), 24);
    EXPECT_TRUE(kits[2].is_both_ends());
    EXPECT_EQ(kits[2].generate_barcode_name(7, 0), "barcode07");
    EXPECT_EQ(kits[3].kit_name(), "KIT-RB96");
    EXPECT_FALSE(kits[3].is_both_ends());
}

TEST(ServerQueryTest, StatisticsOverwriteCountersAndAppendClients) {
    RunningServer server;
    apps::Strandlink client(server.address(), api_support::HAC, "", false);
    ASSERT_EQ(client.set_params(api_support::quick_params()), Result::success);
    ASSERT_EQ(client.connect(), Result::success);
    sq::ServerStatistics statistics;
    // Any nonzero starting value works here: reading 0 afterwards shows the counter was
    // overwritten, not added to.
    statistics.lifetime_reads_in = 99;
    ASSERT_EQ(sq::get_server_statistics(statistics, server.address(), api_support::QUERY_TIMEOUT_MS), Result::success);
    EXPECT_EQ(statistics.lifetime_reads_in, 0u);
    const std::size_t first = statistics.clients.size();
    EXPECT_EQ(first, 1u);
    // The same struct is queried again, so a doubled list (1 becomes 2) shows that clients are
    // appended rather than replaced.
    ASSERT_EQ(sq::get_server_statistics(statistics, server.address(), api_support::QUERY_TIMEOUT_MS), Result::success);
    EXPECT_EQ(statistics.clients.size(), 2 * first);
}

TEST(ServerQueryTest, InformationIsTheServerInformationMemberAsCompactJson) {
    RunningServer server;
    std::string information;
    ASSERT_EQ(sq::get_server_information(information, server.address(), api_support::QUERY_TIMEOUT_MS), Result::success);
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(information.rfind("{\"tessel_version\":\"7.4.0+test\"", 0), 0u) << information;
    // A newline would mean pretty-printed rather than compact JSON.
    EXPECT_EQ(information.find('\n'), std::string::npos);

    std::string state;
    ASSERT_EQ(sq::get_server_internal_state(state, server.address(), api_support::QUERY_TIMEOUT_MS), Result::success);
    EXPECT_NE(state.find("\"ServerInformation\""), std::string::npos);
}

TEST(ServerQueryTest, FailuresAreCodesAndLeaveTheOutputAlone) {
    // Each query is wrapped to one signature with a string output, so that one loop can run every
    // case and check that output.
    struct Case {
        std::string rule;  // "" for no server at all
        std::function<Result(const std::string&, std::uint32_t, std::string&)> query;
        Result expected;
    };
    const auto state = [](const std::string& address, std::uint32_t timeout_ms, std::string& out) {
        return sq::get_server_internal_state(out, address, timeout_ms);
    };
    const auto information = [](const std::string& address, std::uint32_t timeout_ms, std::string& out) {
        return sq::get_server_information(out, address, timeout_ms);
    };
    const auto kits = [](const std::string& address, std::uint32_t timeout_ms, std::string& out) {
        std::vector<BarcodeKitDefinition> found;
        const Result result = sq::get_barcode_kits(found, address, timeout_ms);
        // The kit and statistics queries have no string output. Their wrappers write "changed"
        // only if the query touched its own output, either a non-empty kit list or period_reads_in
        // moved off 5, so the check below covers them too.
        out = found.empty() ? out : "changed";
        return result;
    };
    const auto statistics = [](const std::string& address, std::uint32_t timeout_ms, std::string& out) {
        sq::ServerStatistics found;
        found.period_reads_in = 5;
        const Result result = sq::get_server_statistics(found, address, timeout_ms);
        out = found.period_reads_in == 5 ? out : "changed";
        return result;
    };
    // An empty rule means no server at all; any other rule is scripted on a fresh RunningServer,
    // and each case names the Result the query must return.
    const std::vector<Case> cases = {
            {"", state, Result::timed_out},
            {"", information, Result::timed_out},
            {"", kits, Result::timed_out},
            {"", statistics, Result::timed_out},
            {"QUERY=CONNECTED", state, Result::invalid_response},
            {"QUERY=RESPONSE:{\"Other\":1}", information, Result::failed},
            {"QUERY=RESPONSE:not json", information, Result::failed},
            {"QUERY=RESPONSE:[1,2]", information, Result::failed},
            {"QUERY=RESPONSE:{\"ServerInformation\":1} x", information, Result::failed},
            {"GET_BARCODE_KITS=BAD_REQUEST", kits, Result::bad_request},
            {"GET_STATISTICS=raw:xyz", statistics, Result::bad_reply},
            {"QUERY=silence", state, Result::timed_out},
            // Nested far deeper than any server state: refused, the stack
            // intact.
            {"QUERY=RESPONSE:{\"ServerInformation\":" + std::string(300000, '[') + std::string(300000, ']') + "}",
             information, Result::failed},
    };
    for (const auto& c : cases) {
        // The first 60 characters are enough to tell cases apart and keep the 600000-bracket rule
        // out of the trace.
        SCOPED_TRACE(c.rule.empty() ? "no server" : c.rule.substr(0, 60));
        std::string out = "untouched";
        if (c.rule.empty()) {
            // Nobody listens: the time-out races no reply.
            EXPECT_EQ(c.query(NOBODY, 300, out), c.expected);
        } else {
            RunningServer server;
            server.server.apply_rule(c.rule);
            // A reply is awaited generously; a silence is scripted, so a short
            // time-out ends it whatever the machine's speed.
            const bool silent = c.rule.find("=silence") != std::string::npos;
            // Only a scripted silence gets the short 300 ms time-out; a real reply gets the full
            // QUERY_TIMEOUT_MS.
            EXPECT_EQ(c.query(server.address(), silent ? 300 : api_support::QUERY_TIMEOUT_MS, out), c.expected);
        }
        // This holds for every case, whatever code it expects.
        EXPECT_EQ(out, "untouched");
    }
}

TEST(BarcodeKitDefinitionTest, NamesFromThePatternWithinTheRange) {
    const BarcodeKitDefinition kit("KIT-RB96", 1, 96, false, false, "barcode%02i");
    EXPECT_EQ(kit.generate_barcode_name(1, 0), "barcode01");
    EXPECT_EQ(kit.generate_barcode_name(96, 77), "barcode96");
    EXPECT_EQ(kit.generate_barcode_name(12, 0), "barcode12");
    // 0 and 97 lie just outside [1 .. 96], and the exception's message must name the index and the
    // range.
    for (const int outside : {0, 97}) {
        try {
            kit.generate_barcode_name(outside, 0);
            ADD_FAILURE() << outside;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()),
                      "get_outer_barcode index " + std::to_string(outside) + " out of range [1 .. 96]");
        }
    }
    const BarcodeKitDefinition a_variant("KIT-BC24", 1, 24, true, true, "barcode%02i");
    EXPECT_EQ(a_variant.generate_barcode_name(12, 0), "barcode12a");
    EXPECT_EQ(a_variant.generate_barcode_name(11, 0), "barcode11");

    // With a first index of -1, or a first above the last (5 > 4), the kit has no range: any index
    // gives the pattern unchanged, and nothing is thrown.
    for (const auto& no_range : {BarcodeKitDefinition("ONE", -1, 5, false, false, "single"),
                                 BarcodeKitDefinition("ONE", 5, 4, false, false, "single")}) {
        EXPECT_EQ(no_range.generate_barcode_name(-100, 0), "single");
        EXPECT_EQ(no_range.generate_barcode_name(3, 9), "single");
    }
    // A %s directive with an integer index must throw runtime_error rather than format.
    const BarcodeKitDefinition bad("BAD", 1, 2, false, false, "barcode%s");
    EXPECT_THROW(bad.generate_barcode_name(1, 0), std::runtime_error);

    // A copy must name barcodes exactly as the kit it was copied from.
    const BarcodeKitDefinition copy = kit;
    EXPECT_EQ(copy.kit_name(), "KIT-RB96");
    EXPECT_EQ(copy.generate_barcode_name(5, 0), kit.generate_barcode_name(5, 0));
}

// Queries that fail before any exchange with a server, each in a program of
// its own that makes no client (query_child.cc): there the logging library
// has no sinks of the library's, and would write any record into the
// program's own output.
struct FailingBeforeAnyExchange {
    const char* scenario;
    // The text the trace line must contain for this scenario.
    const char* reason;  // as the messaging library or the descriptor count gives it
};
const FailingBeforeAnyExchange FAILING_BEFORE_ANY_EXCHANGE[] = {
        {"malformed_address", "Invalid argument"},
        {"too_few_descriptors", "Too few file descriptors left for a connection to the server"},
};

// The loops below pair runs[i] with FAILING_BEFORE_ANY_EXCHANGE[i]. Both children run at once,
// bounded by 120 s, each with extra_environment added.
std::vector<child_processes::Run> run_failing_queries(const std::vector<std::string>& extra_environment) {
    std::vector<std::vector<std::string>> commands;
    for (const auto& failing : FAILING_BEFORE_ANY_EXCHANGE) {
        commands.push_back({QUERY_CHILD_PROGRAM, failing.scenario});
    }
    return child_processes::run_side_by_side(commands, commands.size(), std::chrono::seconds(120),
                                             extra_environment);
}

TEST(ServerQueryOutputTest, AFailedQueryWritesNothingToTheProgramsOutput) {
    const auto runs = run_failing_queries({});
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(FAILING_BEFORE_ANY_EXCHANGE[i].scenario);
        // query_child exits 0 only when every one of its four queries returned failed; otherwise
        // it exits 3 and names the query on stderr.
        EXPECT_TRUE(child_processes::exited_with(runs[i], 0)) << child_processes::describe(runs[i]);
        // Empty output means neither the query nor the logging library wrote anything.
        EXPECT_EQ(runs[i].out, "");
        EXPECT_EQ(runs[i].err, "");
    }
}

// The code does not say why a query failed; the request broker's trace does,
// for a user who turns it on.
TEST(ServerQueryOutputTest, TheTraceSaysWhyAQueryFailed) {
    // The process id in the name keeps test runs that share TempDir from overwriting each other's
    // file.
    const std::string configuration = testing::TempDir() + "query_trace_" + std::to_string(::getpid()) + ".cfg";
    // Sends the RequestBroker trace domain to stderr; the child finds this file through the
    // environment variable below.
    std::ofstream(configuration) << "ipc_tools::RequestBroker stderr\n";
    const auto runs = run_failing_queries({"ZEB_BASECALL_TRACE_CONFIG=" + configuration});
    // Removed once run_side_by_side has returned.
    std::remove(configuration.c_str());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& failing = FAILING_BEFORE_ANY_EXCHANGE[i];
        SCOPED_TRACE(failing.scenario);
        EXPECT_TRUE(child_processes::exited_with(runs[i], 0)) << child_processes::describe(runs[i]);
        EXPECT_EQ(runs[i].out, "");
        // Once for each of the four queries, on the line that names the failed step.
        std::size_t lines = 0;
        std::istringstream err(runs[i].err);
        for (std::string line; std::getline(err, line);) {
            // Only lines from the reset scope that also hold the scenario's reason count; the bool
            // adds 0 or 1.
            lines += line.find(" ipc_tools::RequestBroker::reset [TRACE] ") != std::string::npos &&
                     line.find(failing.reason) != std::string::npos;
        }
        // Four, one for each query query_child runs.
        EXPECT_EQ(lines, 4u) << runs[i].err;
    }
}

}  // namespace
