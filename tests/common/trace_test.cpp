/*
 * Tests the tracing library: how configuration text maps domain names to output modes, how domain
 * names come from tag types, the time stamp and line formats, many threads writing at once,
 * failing writers, writes to the standard streams, and tracing while the process exits. The
 * trace-file tests spawn this same executable again, with a gtest filter that picks one
 * TraceChildScenario test and an environment marker that lets it run. Those scenarios skip when
 * run directly, and the parent test then inspects the files the child left behind. LineCollector
 * captures what the custom writer receives, and a flush comes before every read so queued lines
 * have arrived. A domain's mode is fixed at its first use, so each test works on its own tag
 * types.
 */
#include "common/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/trace_internal.h"
#include "tests/common/stream_hand_overs.h"
#include "tests/thread_running.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

// The process environment, copied by run_child into each child it spawns.
extern char** environ;

namespace trace_test {
// Tag types: each gives a domain of its own, whose mode is fixed at its
// first use, so every test uses domains no other test touches.
struct Outer {
    // Checks that the domain name keeps the enclosing class as well as the namespace.
    struct Nested {};
};
struct CustomScopes {};
struct CustomTimed {};
struct LazyDisabled {};
struct HfOnly {};
struct ParallelWriters {};
struct FileDomain {};
struct SetupOnlyDomain {};
struct RotatedDomain {};
struct LateDomain {};
struct VerboseOn {};
struct VerboseOff {};
struct FailingWriter {};
struct ToStdout {};
struct ToStderr {};
struct FirstLineDuringExit {};
struct SetUpDuringExit {};
}  // namespace trace_test

namespace {

namespace fs = std::filesystem;
namespace tracing = common::diagnostics::tracing;
using tracing::TraceDomain;
using tracing::TraceMode;

// Collects the lines of the custom writer; thread-safe.
class LineCollector {
public:
    // The flush comes after the writer swap so pending work is handled before the mutex and vector
    // are destroyed.
    ~LineCollector() {
        // Later tests must not write into a collector that is gone.
        tracing::testability::set_custom_trace_writer([](const std::string&) {});
        tracing::flush();
    }

    // The lambda captures this, so the collector must outlive every use of the writer; the
    // destructor ensures that. The lock is needed because the lines may arrive on a tracing thread
    // while the test thread reads them.
    std::function<void(const std::string&)> writer() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    // Flushes first so that lines still queued by earlier trace calls are in the vector, then
    // returns a copy taken under the lock.
    std::vector<std::string> lines() {
        tracing::flush();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Each call replaces the whole domain table, as ConfigurationFromPath shows, so consecutive cases
// in one test do not leak into each other.
void configure(const std::string& text) {
    std::istringstream stream(text);
    tracing::testability::configure_trace_domains(stream);
}

// Matches the prefix of every line, for example "12.345ms  thread:0x7f3a ": milliseconds with
// exactly three decimals (a minus sign is allowed), two spaces, then the thread id in hex and one
// space.
const char* const kStamp = R"(-?\d+\.\d{3}ms  thread:0x[0-9a-f]+ )";

// Each line is a time stamp and thread id followed by its pattern, in order.
void expect_stamped_lines(const std::vector<std::string>& lines,
                          const std::vector<std::string>& patterns) {
    // The assert ends the test when the counts differ, so the indexing below stays in range.
    ASSERT_EQ(lines.size(), patterns.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // regex_match must cover the whole line, so any trailing text the pattern does not allow
        // fails the check.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(kStamp + patterns[i])))
                << "line '" << lines[i] << "' does not match " << patterns[i];
    }
}

// ---------------------------------------------------------------------------
// Configuration grammar

TEST(TraceConfigurationTest, GrammarGivesEachDomainItsMode) {
    struct Case {
        const char* config;
        const char* domain;
        TraceMode expected;
    };
    // Traced from the cases: "*" matches every name except those with the hftrace prefix. An entry
    // with no mode takes the default, while an unknown or wrongly cased mode gives none. A leading
    // "#" makes the whole line a comment, and a later "#" only ends the line. Blanks, tabs and
    // "\r" are trimmed. Of two equal entries the first is used. A star counts as a wildcard only
    // at the end, so "a*b" matches only itself.
    const Case cases[] = {
            {"", "strandlink::Client", TraceMode::none},
            {"*", "strandlink::Client", TraceMode::verbose_log},
            {"*", "hftrace::strandlink::Client", TraceMode::none},
            {"hftrace::* stdout", "hftrace::strandlink::ReadBuffer", TraceMode::none},
            {"hftrace::strandlink::ReadBuffer trace_file", "hftrace::strandlink::ReadBuffer",
             TraceMode::trace_file},
            {"strandlink::* stdout\nstrandlink::Read* stderr", "strandlink::ReadBuffer",
             TraceMode::std_err},
            {"strandlink::* stdout\nstrandlink::Read* stderr", "strandlink::Client",
             TraceMode::std_out},
            {"strandlink::* stdout\nstrandlink::Client custom", "strandlink::Client",
             TraceMode::custom},
            {"a stdout\na stderr", "a", TraceMode::std_out},
            {"a verbose", "a", TraceMode::none},
            {"a # comment", "a", TraceMode::verbose_log},
            {"  a\tstderr   # and a comment \r", "a", TraceMode::std_err},
            {"a win_dbg_out", "a", TraceMode::win_dbg_out},
            {"a STDOUT", "a", TraceMode::none},
            {"# a stdout", "a", TraceMode::none},
            {"#a stdout", "a", TraceMode::none},
            {"a*b stderr", "a*b", TraceMode::std_err},
            {"a*b stderr", "a*bc", TraceMode::none},
            {"a* stdout", "abc", TraceMode::std_out},
            {"a* stdout", "b", TraceMode::none},
            {"\n\n   \nlast_line_without_newline stdout", "last_line_without_newline",
             TraceMode::std_out},
            // Exclusions are applied when a context is made, not by the lookup.
            {"* exclude\na stdout", "a", TraceMode::std_out},
    };
    // With verbose_log as the default, entries that have no mode can be told apart from unmatched
    // names, which get none.
    tracing::testability::set_default_trace_mode(TraceMode::verbose_log);
    for (const auto& c : cases) {
        configure(c.config);
        EXPECT_EQ(tracing::testability::get_domain_trace_mode(c.domain), c.expected)
                << "config: '" << c.config << "', domain " << c.domain;
    }
}

TEST(TraceConfigurationTest, DefaultModeAndCommaSeparatedDomains) {
    // Entries without a mode now take std_err.
    tracing::testability::set_default_trace_mode(TraceMode::std_err);
    configure("a\nb # with comment");
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("a"), TraceMode::std_err);
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("b"), TraceMode::std_err);

    // A comma-separated list: items are trimmed, empty items are dropped, "y*" acts as a prefix,
    // and the list replaces the table, so "a" falls back to none.
    tracing::testability::set_enabled_trace_domains(" x , y* ,, ");
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("x"), TraceMode::std_err);
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("yes"), TraceMode::std_err);
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("a"), TraceMode::none);

    // A mode-0 exact entry does not stop the search; a mode-0 prefix does.
    tracing::testability::set_default_trace_mode(TraceMode::none);
    // "a" has no mode and the default is none, so the entry gives none.
    configure("a\nz* stdout");
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("a"), TraceMode::none);
    tracing::testability::set_enabled_trace_domains("zed");
    {
        std::istringstream more("z* stdout");
        // The impl call adds to the table instead of replacing it. The exact "zed" entry with mode
        // none is still present, yet "zed" ends up std_out from "z*".
        tracing::details::TraceConfiguration::instance().configure_trace_domains_impl(more);
    }
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("zed"), TraceMode::std_out);
    tracing::testability::set_enabled_trace_domains("z*");
    {
        std::istringstream more("zed* stderr\n* stdout");
        // The table now holds "z*" with mode none, plus "zed*" stderr and "* stdout". "zedd" gets
        // stderr from "zed*". "zeb" matches only "z*" and "*", and the none prefix keeps "*" from
        // applying, so "zeb" gets none.
        tracing::details::TraceConfiguration::instance().configure_trace_domains_impl(more);
    }
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("zedd"), TraceMode::std_err);
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("zeb"), TraceMode::none);
    // Puts back the verbose_log default so later tests that configure entries without a mode do
    // not get std_err.
    tracing::testability::set_default_trace_mode(TraceMode::verbose_log);
}

TEST(TraceConfigurationTest, ConfigurationFromPath) {
    // The pid in the directory name keeps concurrent runs of the test binary from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("trace_cfg_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "domains.cfg";
    std::ofstream(file) << "from_file stderr\n";

    configure("before stdout");
    // An empty path leaves the current table untouched, so "before" keeps std_out.
    tracing::testability::configure_trace_domains(std::string());  // changes nothing
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("before"), TraceMode::std_out);

    // Reading a file replaces the table, so "before" drops to none.
    tracing::testability::configure_trace_domains(file.string());
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("from_file"), TraceMode::std_err);
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("before"), TraceMode::none);

    namespace logging = boost::log;
    // Captures Boost.Log output in a string. The null_deleter is needed because the ostringstream
    // is owned by captured, so the stream pointer given to the backend must not delete it.
    auto captured = boost::make_shared<std::ostringstream>();
    auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(captured.get(), boost::null_deleter()));
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>>(
            backend);
    logging::core::get()->add_sink(sink);
    // Sets up an entry again so the test can show that an unreadable file also empties the table.
    configure("before stdout");
    const std::string missing = (dir / "missing.cfg").string();
    tracing::testability::configure_trace_domains(missing);
    // The sink is removed before its flush so the captured text is complete and no later record
    // lands in it.
    logging::core::get()->remove_sink(sink);
    sink->flush();
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("before"), TraceMode::none);
    EXPECT_NE(captured->str().find("Could not read trace configuration file: " + missing + "\n"),
              std::string::npos)
            << captured->str();
    fs::remove_all(dir);
}

TEST(TraceConfigurationTest, ExclusionsDisableContexts) {
    struct Case {
        const char* config;
        const char* domain;
        bool active;
    };
    // Exclusions take effect at context creation whatever their order in the text. A prefix
    // exclusion covers only the names it matches, so "xz*" leaves "xy" alone. A plain entry does
    // not enable the hftrace form of the same name.
    const Case cases[] = {
            {"x stdout", "x", true},
            {"* exclude\nx stdout", "x", false},
            {"x stdout\nx exclude", "x", false},
            {"xy stdout\nx* exclude", "xy", false},
            {"xy stdout\nxz* exclude", "xy", true},
            {"hftrace::x stdout", "hftrace::x", true},
            {"x stdout", "hftrace::x", false},
    };
    for (const auto& c : cases) {
        configure(c.config);
        // create_trace_context builds a fresh context on each call, so "x" can be checked under
        // several configurations, unlike the cached TraceDomain context.
        EXPECT_EQ(tracing::details::create_trace_context(c.domain)->is_active(), c.active)
                << c.config;
    }
}

TEST(TraceConfigurationTest, ConcurrentReconfigurationAndContextCreation) {
    // A second client's set-up may reconfigure while other threads make
    // their domain contexts; the table is locked for both.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Thread 0 reconfigures 200 times while the other three create contexts with distinct
        // names and look modes up. Success means no crash or torn table, and the last
        // configuration still maps "racing::a" to std_out.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0) {
                    configure("racing* stdout\nracing::b exclude");
                } else {
                    tracing::details::create_trace_context("racing::a" + std::to_string(i));
                    tracing::testability::get_domain_trace_mode("racing::b");
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(tracing::testability::get_domain_trace_mode("racing::a"), TraceMode::std_out);
}

// ---------------------------------------------------------------------------
// Domains, scopes and line formats

TEST(TraceDomainTest, DomainNamesAreQualifiedClassNames) {
    // The name is the fully qualified tag type. The hftrace name is the same string with
    // HFTRACE_PREFIX in front.
    EXPECT_EQ(TraceDomain<trace_test::Outer>::domain_name(), "trace_test::Outer");
    EXPECT_EQ(TraceDomain<trace_test::Outer::Nested>::domain_name(), "trace_test::Outer::Nested");
    EXPECT_EQ(TraceDomain<trace_test::Outer::Nested>::hftrace_domain_name(),
              "hftrace::trace_test::Outer::Nested");
    EXPECT_STREQ(tracing::details::HFTRACE_PREFIX, "hftrace::");
}

TEST(TraceDomainTest, TimestampForm) {
    struct Case {
        long long nanoseconds;
        const char* text;
    };
    // Nanoseconds are cut to whole microseconds and shown as milliseconds with three decimals and
    // a trailing space: 999 gives 0.000ms, 1001000 gives 1.001ms and 123456789012 gives
    // 123456.789ms.
    const Case cases[] = {
            {0, "0.000ms "},          {999, "0.000ms "},      {5000, "0.005ms "},
            {1000000, "1.000ms "},    {1001000, "1.001ms "},  {5007000, "5.007ms "},
            {123456789012, "123456.789ms "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tracing::details::create_timestamp(std::chrono::nanoseconds(c.nanoseconds)),
                  c.text);
    }
}

TEST(TraceDomainTest, ScopesWriteEntryMessageAndExitLines) {
    // Declared before the trace objects, so its destructor resets the writer only after every
    // scope here has ended.
    LineCollector collector;
    tracing::testability::set_custom_trace_writer(collector.writer());
    configure("trace_test::CustomScopes\ntrace_test::CustomTimed custom");
    using Domain = TraceDomain<trace_test::CustomScopes>;
    ASSERT_TRUE(Domain::get_trace_context()->is_active());
    // The exception leaves the scope early, and the trace's destructor must still write the LEAVE
    // line.
    try {
        auto trace = Domain::create_trace("operate");
        trace.message("plain text");
        trace.message([] { return std::string("lazy text"); });
        // timed_message on a plain trace writes the text without a duration; only a trace made
        // with create_timed_trace appends the elapsed time.
        trace.timed_message("untimed");
        // Writes one TRACE line under the given scope name, with no ENTER or LEAVE around it.
        Domain::get_trace_context()->write_message("direct", "single line");
        throw std::runtime_error("leave by exception");
    } catch (const std::runtime_error&) {
    }
    {
        auto timed = TraceDomain<trace_test::CustomTimed>::create_timed_trace("measure");
        timed.timed_message("halfway");
    }

    const std::string scope = "trace_test::CustomScopes::";
    // Lines come in call order. Message text follows "[TRACE]" after two spaces. ENTER and LEAVE
    // carry empty text and end in a space, except the timed LEAVE, which carries the elapsed time.
    const std::vector<std::string> patterns = {
            scope + R"(operate \[ENTER\] )",
            scope + R"(operate \[TRACE\]  plain text)",
            scope + R"(operate \[TRACE\]  lazy text)",
            scope + R"(operate \[TRACE\]  untimed)",
            scope + R"(direct \[TRACE\]  single line)",
            scope + R"(operate \[LEAVE\] )",
            R"(trace_test::CustomTimed::measure \[ENTER\] )",
            R"(trace_test::CustomTimed::measure \[TRACE\]  halfway \d+\.\d{3}ms )",
            R"(trace_test::CustomTimed::measure \[LEAVE\]  \d+\.\d{3}ms )",
    };
    const auto lines = collector.lines();
    expect_stamped_lines(lines, patterns);
}

TEST(TraceDomainTest, DisabledDomainsNeverBuildText) {
    // Only the plain name of HfOnly and only the hftrace name of LazyDisabled are configured. The
    // asserts show that the two contexts of one domain are enabled independently.
    configure("trace_test::HfOnly custom\nhftrace::trace_test::LazyDisabled custom");
    using Lazy = TraceDomain<trace_test::LazyDisabled>;
    using Hf = TraceDomain<trace_test::HfOnly>;
    EXPECT_FALSE(Lazy::get_trace_context()->is_active());
    EXPECT_TRUE(Lazy::get_hftrace_context()->is_active());
    EXPECT_TRUE(Hf::get_trace_context()->is_active());
    EXPECT_FALSE(Hf::get_hftrace_context()->is_active());

    // Both lambdas set this flag, so if it stays false the disabled contexts never called either
    // text function.
    bool called = false;
    {
        auto trace = Lazy::create_trace("quiet");
        trace.message([&called] {
            called = true;
            return std::string();
        });
        // An empty function passed to a disabled trace is never called, so no
        // std::bad_function_call is thrown.
        trace.message(std::function<std::string()>{});  // passed through, never called
    }
    Hf::write_hftrace("quiet", [&called] {
        called = true;
        return std::string();
    });
    EXPECT_FALSE(called);

    // The mode is fixed at first use: a later configuration changes nothing.
    configure("trace_test::LazyDisabled custom");
    EXPECT_FALSE(Lazy::get_trace_context()->is_active());
}

TEST(TraceDomainTest, EmptyTextFunctionOnEnabledDomainThrowsInCaller) {
    configure("trace_test::Outer custom");
    auto context = TraceDomain<trace_test::Outer>::get_trace_context();
    ASSERT_TRUE(context->is_active());
    // On an enabled context the text function is called in the caller's thread, so an empty
    // function throws there instead of on the tracing thread.
    EXPECT_THROW(context->write_message("op", std::function<std::string()>{}),
                 std::bad_function_call);
}

TEST(TraceDomainTest, LinesOfManyThreadsAllArriveWhole) {
    LineCollector collector;
    tracing::testability::set_custom_trace_writer(collector.writer());
    configure("trace_test::ParallelWriters custom");
    using Domain = TraceDomain<trace_test::ParallelWriters>;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of 4 threads makes 50 traces, and each trace writes ENTER, TRACE and LEAVE, so 4 ×
        // 50 × 3 = 600 lines are expected.
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                auto trace = Domain::create_trace("worker" + std::to_string(t));
                trace.message(std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = collector.lines();
    ASSERT_EQ(lines.size(), 4u * 50u * 3u);
    // next[t] holds the message number expected next from thread t. A torn or merged line would
    // fail the regex and leave its count short, so the final check against 50 catches it.
    std::vector<int> next(4, 0);
    const std::regex message(std::string(kStamp) +
                             R"(trace_test::ParallelWriters::worker(\d) \[TRACE\]  (\d+))");
    for (const auto& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, message)) {
            const int t = std::stoi(match[1]);
            EXPECT_EQ(std::stoi(match[2]), next[t]++) << "lines of one thread kept their order";
        }
    }
    EXPECT_THAT(next, ::testing::Each(50));
}

TEST(TraceDomainTest, AFailingWriterLosesOnlyItsOwnLines) {
    configure("trace_test::FailingWriter custom");
    using Domain = TraceDomain<trace_test::FailingWriter>;
    // One writer throws a std::exception and one throws an int, so both kinds of failure are
    // covered.
    const std::function<void(const std::string&)> failing_writers[] = {
            [](const std::string&) { throw std::runtime_error("writer broke"); },
            [](const std::string&) { throw 42; },  // not a std::exception
    };
    for (const auto& failing : failing_writers) {
        tracing::testability::set_custom_trace_writer(failing);
        // This line is lost because the writer throws; the flush waits until the tracing side has
        // dealt with it.
        Domain::get_trace_context()->write_message("op", "lost");
        tracing::flush();

        // A fresh collector in each iteration; its destructor resets the writer before the next
        // failing one is set.
        LineCollector collector;
        tracing::testability::set_custom_trace_writer(collector.writer());
        Domain::get_trace_context()->write_message("op", "kept");
        const auto lines = collector.lines();
        ASSERT_EQ(lines.size(), 1u) << "the tracing thread survived the failing writer";
        EXPECT_NE(lines[0].find("[TRACE]  kept"), std::string::npos);
    }
}

using test_support::HandOvers;

// A line written in two pieces can be split by output of another thread or
// process that lands between them.
TEST(TraceDomainTest, StandardStreamsGetEachLineInOneWrite) {
    configure("trace_test::ToStdout stdout\ntrace_test::ToStderr stderr");
    HandOvers out;
    HandOvers err;
    // Redirects the standard streams so the writes from tracing land in the HandOvers buffers;
    // both are restored after the flush.
    std::streambuf* const old_out = std::cout.rdbuf(&out);
    std::streambuf* const old_err = std::cerr.rdbuf(&err);
    TraceDomain<trace_test::ToStdout>::get_trace_context()->write_message("op", "to standard output");
    TraceDomain<trace_test::ToStderr>::get_trace_context()->write_message("op", "to standard error");
    tracing::flush();
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    const std::string tail = R"(trace_test::To(Stdout|Stderr)::op \[TRACE\]  to standard (output|error)\n)";
    // Each stream must receive exactly one piece that holds the stamp, the whole line and its
    // newline.
    for (const auto* pieces : {&out.pieces, &err.pieces}) {
        ASSERT_EQ(pieces->size(), 1u) << ::testing::PrintToString(*pieces);
        EXPECT_TRUE(std::regex_match(pieces->front(), std::regex(kStamp + tail))) << pieces->front();
    }
}

TEST(TraceDomainTest, VerboseLogModeNeedsVerboseLoggingAtFirstUse) {
    namespace logging = boost::log;
    tracing::testability::set_default_trace_mode(TraceMode::verbose_log);
    configure("trace_test::*");

    // With logging disabled when VerboseOff is first used, its verbose_log context is inactive.
    logging::core::get()->set_logging_enabled(false);
    EXPECT_FALSE(TraceDomain<trace_test::VerboseOff>::get_trace_context()->is_active());
    logging::core::get()->set_logging_enabled(true);

    auto captured = boost::make_shared<std::ostringstream>();
    auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(captured.get(), boost::null_deleter()));
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>>(
            backend);
    logging::core::get()->add_sink(sink);
    {
        // VerboseOn is first used with logging enabled, so its ENTER and LEAVE lines go to the
        // Boost.Log sink.
        auto trace = TraceDomain<trace_test::VerboseOn>::create_trace("logged");
    }
    tracing::flush();
    logging::core::get()->remove_sink(sink);
    sink->flush();
    const std::string text = captured->str();
    EXPECT_NE(text.find("trace_test::VerboseOn::logged [ENTER] "), std::string::npos) << text;
    EXPECT_NE(text.find("trace_test::VerboseOn::logged [LEAVE] "), std::string::npos) << text;
    // VerboseOff stays inactive even though logging is enabled again, because its context was
    // fixed at first use.
    EXPECT_FALSE(TraceDomain<trace_test::VerboseOff>::get_trace_context()->is_active())
            << "a domain keeps the context of its first use";
}

// ---------------------------------------------------------------------------
// Tracing during the exit

// The context of a domain enabled before the exit began; never destroyed.
const std::shared_ptr<tracing::details::TraceContext>* g_enabled_before_exit = nullptr;

// Runs as an exit handler. The report is written with write(2) straight to descriptor 2, so it
// follows the trace line in the stderr output and needs no stream object during the exit.
void trace_during_exit() {
    (*g_enabled_before_exit)->write_message("op", "written during the exit");
    const char* const report = test_support::thread_running("tracing") ? "tracing thread started\n" : "no tracing thread\n";
    static_cast<void>(::write(2, report, std::strlen(report)));
}

// A domain enabled before the exit whose first line comes while the exit
// handlers run, after the library's: nothing is set up once the process is
// ending, so the trace output made then starts no worker, and the line is
// written on the calling thread, as after the exit stopped the worker.
TEST(TraceAtExit, AnOutputFirstNeededDuringTheExitStartsNoWorker) {
    // The threadsafe style re-runs the test binary for the death test, so the child starts without
    // the threads this process already has.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The context is kept in a heap shared_ptr that is never freed, so it outlives static
    // destruction. The handler is registered before the first log record so that it runs after the
    // logging library's handler.
    EXPECT_EXIT(
            {
                configure("trace_test::FirstLineDuringExit stderr\n");
                g_enabled_before_exit = new std::shared_ptr<tracing::details::TraceContext>(
                        TraceDomain<trace_test::FirstLineDuringExit>::get_trace_context());
                // Registered before the first record, which registers the
                // logging library's exit handler again: it runs after that.
                std::atexit(trace_during_exit);
                auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
                backend->add_stream(boost::shared_ptr<std::ostream>(new std::ostringstream()));
                boost::log::core::get()->add_sink(
                        boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(
                                backend));
                SL_LOG(warning) << "first record";
                std::exit(0);
            },
            testing::ExitedWithCode(0), testing::Truly([](const std::string& err) {
                // Passes only when the trace line reached stderr and "no tracing thread" appears
                // after it.
                const std::size_t line = err.find("trace_test::FirstLineDuringExit::op [TRACE]  written during the exit\n");
                return line != std::string::npos && err.find("no tracing thread\n", line) != std::string::npos;
            }));
}

// ---------------------------------------------------------------------------
// Trace files, written by child processes that set the environment variables.

fs::path make_temp_dir(const std::string& label) {
    std::string pattern = (fs::temp_directory_path() / ("sl_trace_" + label + "_XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so the string then holds the path of the directory it
    // created.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

// Runs one of the ChildScenario tests below in a fresh process with the given
// extra environment; returns its exit status.
int run_child(const std::string& scenario, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Drops the tracing variables and the child marker inherited from this process, so the
        // child sees only what the test passes; the extras are appended last.
        if (entry.rfind("ZEB_BASECALL_TRACE_", 0) != 0 && entry.rfind("SL_TRACE_CHILD", 0) != 0) {
            env_text.push_back(entry);
        }
    }
    env_text.push_back("SL_TRACE_CHILD=1");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // envp points into the strings of env_text, which must stay alive until posix_spawn has
    // returned.
    std::vector<char*> envp;
    for (auto& entry : env_text) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // /proc/self/exe names this test binary, so the child runs the same tests, narrowed by the
    // filter to one scenario.
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TraceChildScenario." + scenario;
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed scenario makes gtest exit with a non-zero code. A child killed by a signal gives
    // -1, which is also never 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files.push_back(entry.path());
    }
    // Sorting puts the file ending in 0.trace before the one ending in 1.trace.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string exe_stem() { return fs::read_symlink("/proc/self/exe").stem().string(); }

// An underscore, a date as YYYY-MM-DD, "_T", a time as HH-MM-SS, then an underscore, as expected
// in trace file names.
const char* const kTimePart = R"(_\d{4}-\d{2}-\d{2}_T\d{2}-\d{2}-\d{2}_)";

bool in_child() { return std::getenv("SL_TRACE_CHILD") != nullptr; }

// Destroyed after the tracing output has shut down at exit (it is made
// before tracing's first use), and still traces from its destructor.
struct LateTracer : private TraceDomain<trace_test::LateDomain> {
    // Each trace writes ENTER and LEAVE; the parent expects both late_destructor lines in the
    // file.
    ~LateTracer() { auto trace = create_trace("late_destructor"); }
};

TEST(TraceChildScenario, EnvironmentConfigAndFolder) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceFileTest";
    }
    // A static local built before tracing's first use here, so it is destroyed after the trace
    // output has shut down.
    static LateTracer late;
    // The folder variable set by the parent wins over this builder folder, and the id "run7"
    // appears in the file name.
    tracing::context()
            .using_trace_output_folder(std::getenv("SL_OTHER_FOLDER"))
            .with_trace_domains_file(std::getenv("SL_DOMAINS_FILE"))
            .with_trace_file_unique_id("run7")
            .initialise();
    // A second initialise does nothing, whatever changed in between.
    tracing::context().with_trace_file_unique_id("other").initialise();

    auto trace = TraceDomain<trace_test::FileDomain>::create_trace("first");
    trace.message("hello file");
    // SetupOnlyDomain is listed only in the set-up file, which is not read, so this trace writes
    // nothing.
    auto ignored = TraceDomain<trace_test::SetupOnlyDomain>::create_trace("not_traced");
    // No flush: what is queued is written at process exit.
}

TEST(TraceChildScenario, BuilderFolderAndNumericId) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceFileTest";
    }
    // The parent expects "_0" in the file name, so of the three ids only the first is kept.
    tracing::context()
            .using_trace_output_folder(std::getenv("SL_OTHER_FOLDER"))
            .with_trace_domains_file(std::getenv("SL_DOMAINS_FILE"))
            .with_trace_file_unique_id(0)
            .with_trace_file_unique_id("has blank")
            .with_trace_file_unique_id(-1)
            .initialise();
    auto trace = TraceDomain<trace_test::SetupOnlyDomain>::create_trace("from_setup_file");
}

TEST(TraceChildScenario, Rotation) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceFileTest";
    }
    // Each line holds 1000 characters plus its stamp and prefix, so 7400 lines pass 7340032 bytes
    // and the parent expects exactly two files.
    const std::string text(1000, 'x');
    for (int i = 0; i < 7400; ++i) {
        TraceDomain<trace_test::RotatedDomain>::get_trace_context()->write_message("fill", text);
    }
    tracing::flush();
}

TEST(TraceChildScenario, FolderAppearsLater) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceFileTest";
    }
    // The folder does not exist yet. The parent expects a single file numbered 1, so the failed
    // opening used up number 0.
    auto context = TraceDomain<trace_test::FileDomain>::get_trace_context();
    context->write_message("op", "dropped: no folder yet");
    tracing::flush();
    // Creates the folder named by the tracing folder variable, so the second line can be written.
    fs::create_directory(std::getenv("ZEB_BASECALL_TRACE_FOLDER"));
    context->write_message("op", "written");
    tracing::flush();
}

// The set-up made by an exit handler that runs after the library's (when the
// process is ending): the builder's folder, unique id and domains file still
// take effect, and the domain first used then traces to its file, written on
// the calling thread. Ends with status 3 if a tracing thread runs then, 4 if
// the handler ran before the process was ending, 5 if the output made before
// the exit (SL_OUTPUT_BEFORE_EXIT) started no tracing thread.
void set_up_during_exit() {
    if (common::logging::SetUpInFlight()) {
        ::_exit(4);
    }
    tracing::context()
            .using_trace_output_folder(std::getenv("SL_OTHER_FOLDER"))
            .with_trace_domains_file(std::getenv("SL_DOMAINS_FILE"))
            .with_trace_file_unique_id("at_exit")
            .initialise();
    {
        auto trace = TraceDomain<trace_test::SetUpDuringExit>::create_trace("op");
        trace.message("written during the exit");
    }
    if (test_support::thread_running("tracing")) {
        ::_exit(3);
    }
}

TEST(TraceChildScenario, SetUpDuringTheExit) {
    if (!in_child()) {
        GTEST_SKIP() << "runs as a child of TraceFileTest";
    }
    // Registered before the first record, which registers the logging
    // library's exit handler again, and before the trace output registers
    // its own: it runs after both.
    std::atexit(set_up_during_exit);
    // In the other run the trace output is first needed only inside the exit handler.
    if (std::getenv("SL_OUTPUT_BEFORE_EXIT") != nullptr) {
        // The output, with its thread, made before the end; the exit stops it.
        // Once a flush is through, the thread has named itself.
        tracing::details::ActiveTraceContext::instance();
        tracing::flush();
        if (!test_support::thread_running("tracing")) {
            ::_exit(5);
        }
    }
    // The sink and the first record register the logging library's exit handler, after the handler
    // registered above.
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(new std::ostringstream()));
    boost::log::core::get()->add_sink(
            boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(backend));
    SL_LOG(warning) << "first record";
}

class TraceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Three fresh directories: the folder from the environment, the folder given to the
        // builder, and the configuration files.
        m_folder = make_temp_dir("folder");
        m_other = make_temp_dir("other");
        m_config_dir = make_temp_dir("config");
        // env.cfg enables the three domains that the environment-driven scenarios trace; setup.cfg
        // enables only SetupOnlyDomain.
        std::ofstream(m_config_dir / "env.cfg")
                << "# environment configuration\n"
                << "trace_test::FileDomain trace_file\n"
                << "trace_test::LateDomain trace_file\n"
                << "trace_test::RotatedDomain trace_file\n";
        std::ofstream(m_config_dir / "setup.cfg") << "trace_test::SetupOnlyDomain trace_file\n";
    }
    void TearDown() override {
        fs::remove_all(m_folder);
        fs::remove_all(m_other);
        fs::remove_all(m_config_dir);
    }

    // Builds a "NAME=value" entry for the child environment.
    std::string env(const char* name, const fs::path& value) const {
        return std::string(name) + "=" + value.string();
    }

    fs::path m_folder;
    fs::path m_other;
    fs::path m_config_dir;
};

TEST_F(TraceFileTest, EnvironmentFolderWinsAndQueuedLinesAreWrittenAtExit) {
    ASSERT_EQ(run_child("EnvironmentConfigAndFolder",
                        {env("ZEB_BASECALL_TRACE_CONFIG", m_config_dir / "env.cfg"),
                         env("ZEB_BASECALL_TRACE_FOLDER", m_folder),
                         env("SL_OTHER_FOLDER", m_other),
                         env("SL_DOMAINS_FILE", m_config_dir / "setup.cfg")}),
              0);
    // The builder folder stays empty because the environment folder took precedence.
    EXPECT_TRUE(files_in(m_other).empty());
    const auto files = files_in(m_folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(exe_stem() + "_run7" + kTimePart + R"(0\.trace)")))
            << files[0];

    // The domains file of the set-up is not read: the environment's
    // configuration already has entries.
    const std::vector<std::string> patterns = {
            R"(trace_test::FileDomain::first \[ENTER\] )",
            R"(trace_test::FileDomain::first \[TRACE\]  hello file)",
            R"(trace_test::FileDomain::first \[LEAVE\] )",
            R"(trace_test::LateDomain::late_destructor \[ENTER\] )",
            R"(trace_test::LateDomain::late_destructor \[LEAVE\] )",
    };
    const auto lines = read_lines(files[0]);
    expect_stamped_lines(lines, patterns);
}

TEST_F(TraceFileTest, EmptyEnvironmentFolderLeavesTheBuilderFolder) {
    // An empty folder variable counts as unset, so the builder folder is used and the file sits in
    // m_other.
    ASSERT_EQ(run_child("BuilderFolderAndNumericId",
                        {"ZEB_BASECALL_TRACE_FOLDER=", env("SL_OTHER_FOLDER", m_other),
                         env("SL_DOMAINS_FILE", m_config_dir / "setup.cfg")}),
              0);
    EXPECT_TRUE(files_in(m_folder).empty());
    const auto files = files_in(m_other);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(exe_stem() + "_0" + kTimePart + R"(0\.trace)")))
            << files[0];
    const auto lines = read_lines(files[0]);
    // Only the ENTER and LEAVE lines of from_setup_file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
            lines[0],
            std::regex(kStamp + std::string(R"(trace_test::SetupOnlyDomain::from_setup_file \[ENTER\] )"))));
}

TEST_F(TraceFileTest, FilesRotateAtTheSizeLimitUnderOnePrefix) {
    ASSERT_EQ(run_child("Rotation", {env("ZEB_BASECALL_TRACE_CONFIG", m_config_dir / "env.cfg"),
                                     env("ZEB_BASECALL_TRACE_FOLDER", m_folder)}),
              0);
    const auto files = files_in(m_folder);
    ASSERT_EQ(files.size(), 2u);
    const std::string first = files[0].filename().string();
    const std::string second = files[1].filename().string();
    ASSERT_TRUE(std::regex_match(first, std::regex(exe_stem() + kTimePart + R"(0\.trace)"))) << first;
    // The rotated file keeps the prefix and time part of the first; only "0.trace" (7 characters)
    // becomes "1.trace".
    EXPECT_EQ(second, first.substr(0, first.size() - 7) + "1.trace");

    const auto first_size = fs::file_size(files[0]);
    // The first file stops once it reaches 7340032 bytes, overshooting by less than 1200 bytes,
    // about one more line.
    EXPECT_GE(first_size, 7340032u);
    EXPECT_LT(first_size, 7340032u + 1200u);
    // No line is lost across the rotation.
    EXPECT_EQ(read_lines(files[0]).size() + read_lines(files[1]).size(), 7400u);
}

TEST_F(TraceFileTest, FailedOpeningKeepsTheNumbering) {
    // This folder does not exist when the child starts.
    const fs::path later = m_folder / "later";
    ASSERT_EQ(run_child("FolderAppearsLater",
                        {env("ZEB_BASECALL_TRACE_CONFIG", m_config_dir / "env.cfg"),
                         env("ZEB_BASECALL_TRACE_FOLDER", later)}),
              0);
    const auto files = files_in(later);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(exe_stem() + kTimePart + R"(1\.trace)")))
            << files[0];
    const auto lines = read_lines(files[0]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[TRACE]  written"), std::string::npos);
}

// A set-up first made while the process is ending, by a late exit handler,
// with the trace output made before the exit or not: its folder, unique id
// and domains file are taken, and the domain traces to its file with no
// tracing thread running.
TEST_F(TraceFileTest, ASetUpDuringTheExitTracesToItsFolder) {
    std::ofstream(m_config_dir / "at_exit.cfg") << "trace_test::SetUpDuringExit trace_file\n";
    // Runs the child twice, once without and once with the trace output created before the exit.
    for (const bool output_before_exit : {false, true}) {
        std::vector<std::string> environment = {env("SL_OTHER_FOLDER", m_other),
                                                env("SL_DOMAINS_FILE", m_config_dir / "at_exit.cfg")};
        if (output_before_exit) {
            environment.push_back("SL_OUTPUT_BEFORE_EXIT=1");
        }
        ASSERT_EQ(run_child("SetUpDuringTheExit", environment), 0) << "output made before the exit: " << output_before_exit;
        const auto files = files_in(m_other);
        ASSERT_EQ(files.size(), 1u) << "output made before the exit: " << output_before_exit;
        EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                     std::regex(exe_stem() + "_at_exit" + kTimePart + R"(0\.trace)")))
                << files[0];
        expect_stamped_lines(read_lines(files[0]), {R"(trace_test::SetUpDuringExit::op \[ENTER\] )",
                                                    R"(trace_test::SetUpDuringExit::op \[TRACE\]  written during the exit)",
                                                    R"(trace_test::SetUpDuringExit::op \[LEAVE\] )"});
        // Removes the file so the next iteration sees only its own output.
        fs::remove(files[0]);
    }
}

}  // namespace
