// Trace lines when memory is out: a line that cannot be made is dropped, on
// the tracing thread as on the thread that traces, and tracing goes on.
// Replaces the global operator new, so it runs as a program of its own.

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/trace.h"
#include "common/trace_internal.h"
#include "tests/failing_operator_new.h"

namespace trace_allocation_test {
struct Scopes {};
struct FailingWriter {};
}  // namespace trace_allocation_test

namespace {

namespace tracing = common::diagnostics::tracing;
using tracing::TraceDomain;

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

std::vector<std::string> lines_containing(const std::string& text) {
    tracing::flush();
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    std::vector<std::string> found;
    for (const auto& line : g_lines) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

class TraceAllocationFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::istringstream configuration(
                "trace_allocation_test::Scopes custom\ntrace_allocation_test::FailingWriter custom\n");
        tracing::testability::configure_trace_domains(configuration);
        tracing::details::ActiveTraceContext::instance().set_custom_writer([](const std::string& line) {
            if (line.find("fail in the writer") != std::string::npos) {
                // The report of the writer's failure is logged on this
                // thread, and fails in turn (the error is made first:
                // throwing it copies it without allocating).
                const std::runtime_error error("writer failed");
                g_fail_countdown = 0;
                throw error;
            }
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            g_lines.push_back(line);
        });
        // A sink that takes the error records, so that reporting allocates.
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(boost::shared_ptr<std::ostream>(new std::ostringstream()));
        boost::log::core::get()->add_sink(
                boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(
                        backend));
        tracing::flush();
    }
};

// Every allocation of a scope's lines fails in turn: the scope's calls and
// its destruction (which writes the exit line) return, and the lines that
// could be made are written.
TEST_F(TraceAllocationFailure, ALineThatCannotBeMadeIsDroppedByTheTracingThread) {
    const auto& context = TraceDomain<trace_allocation_test::Scopes>::get_trace_context();
    for (long n = 0;; ++n) {
        const long injected = g_failures_injected.load();
        {
            const tracing::Trace trace(context, "scope", n % 2 == 0);
            g_fail_countdown = n;
            EXPECT_NO_THROW(context->write_message("scope", "text " + std::to_string(n)));
            EXPECT_NO_THROW(context->write_message("scope", [n] { return "lazy " + std::to_string(n); }));
            EXPECT_NO_THROW(context->write_message("scope", "timed", std::chrono::milliseconds(n)));
        }  // the exit line
        const bool failed = g_failures_injected.load() != injected;
        g_fail_countdown = -1;
        if (!failed) {
            break;  // every allocation of the round succeeded: all were tried
        }
        ASSERT_LT(n, 1000) << "an allocation fails in every round";
    }
    context->write_message("scope", "after the failures");
    EXPECT_EQ(lines_containing("after the failures").size(), 1u);
}

// A writer that fails, and whose report cannot be made for want of memory,
// loses its one line: the tracing thread goes on with the next.
TEST_F(TraceAllocationFailure, AFailureReportThatCannotBeMadeLeavesTheTracingThreadWriting) {
    const auto& context = TraceDomain<trace_allocation_test::FailingWriter>::get_trace_context();
    const long injected = g_failures_injected.load();
    context->write_message("op", "fail in the writer");
    context->write_message("op", "written after the failure");
    EXPECT_EQ(lines_containing("written after the failure").size(), 1u);
    EXPECT_EQ(g_failures_injected.load(), injected + 1);
    EXPECT_TRUE(lines_containing("fail in the writer").empty());
}

}  // namespace
