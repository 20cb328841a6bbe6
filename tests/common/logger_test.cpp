#include "common/logger.h"

#include "common/log_options.h"
#include "common/log_sources.h"
#include "tests/common/forked_children.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using common::logging::attributes::SeverityLevel;
namespace logging = common::logging;

struct Collected {
    std::string channel;
    SeverityLevel severity;
    std::string function;
    std::string message;
};

// Reads the values while the record is being consumed: the severity value
// of a logger is read from the logging thread's state, which the next record
// overwrites.
class CollectingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        const auto& values = record.attribute_values();
        records.push_back(
            {boost::log::extract_or_default<std::string>("Channel", values, std::string("?")),
             boost::log::extract_or_default<SeverityLevel>("Severity", values,
                                                           static_cast<SeverityLevel>(99)),
             boost::log::extract_or_default<std::string>("Function", values, std::string("?")),
             boost::log::extract_or_default<std::string>("Message", values, std::string("?"))});
    }
    std::vector<Collected> records;
};

using CollectingSink = boost::log::sinks::synchronous_sink<CollectingBackend>;

// Collects every record that reaches the core (or those a filter lets in).
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto core = boost::log::core::get();
        core->reset_filter();
        core->set_logging_enabled(true);
        m_backend = boost::make_shared<CollectingBackend>();
        m_sink = boost::make_shared<CollectingSink>(m_backend);
        core->add_sink(m_sink);
    }
    void TearDown() override { boost::log::core::get()->remove_sink(m_sink); }

    std::vector<Collected> collected() { return m_sink->locked_backend()->records; }

    boost::shared_ptr<CollectingBackend> m_backend;
    boost::shared_ptr<CollectingSink> m_sink;
};

TEST(SeverityLevel, TextsAndNamesRoundTrip) {
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {0, "trace"}, {1, "verbose"}, {2, "message"},  {3, "info"},
        {4, "warning"}, {5, "error"}, {6, "unknown"}, {255, "unknown"},
    };
    for (const auto& [value, text] : cases) {
        const auto level = static_cast<SeverityLevel>(value);
        EXPECT_STREQ(logging::attributes::to_string(level), text.c_str()) << value;
        if (value <= 5) {
            EXPECT_EQ(logging::attributes::get_severity_by_name(text), level);
        }
    }
}

TEST(SeverityLevel, UnknownNamesThrowWithTheNameUnchanged) {
    for (const std::string name : {"Error", " error", "error ", "", "unknown"}) {
        try {
            logging::attributes::get_severity_by_name(name);
            ADD_FAILURE() << "no exception for '" << name << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unable to find severity for string: " + name);
        }
    }
}

TEST_F(LoggerTest, EachNamedLoggerWritesItsChannelAndLevel) {
    SL_LOG(error) << "e";
    SL_LOG(warning) << "w";
    SL_LOG(info) << "i";
    SL_LOG(message) << "m";
    SL_LOG(verbose) << "v";
    SL_LOG(custom) << "c";
    SL_LOG_SEV(custom, SeverityLevel::warning) << "cw";

    const std::string function = __PRETTY_FUNCTION__;
    const std::vector<std::pair<std::string, SeverityLevel>> expected = {
        {"error", SeverityLevel::error},     {"warning", SeverityLevel::warning},
        {"info", SeverityLevel::info},       {"message", SeverityLevel::message},
        {"verbose", SeverityLevel::verbose}, {"custom", SeverityLevel::trace},
        {"custom", SeverityLevel::warning},
    };
    const std::vector<std::string> messages = {"e", "w", "i", "m", "v", "c", "cw"};
    const auto records = collected();
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].channel, expected[i].first) << i;
        EXPECT_EQ(records[i].severity, expected[i].second) << i;
        EXPECT_EQ(records[i].message, messages[i]) << i;
        EXPECT_EQ(records[i].function, function) << i;
    }
}

TEST_F(LoggerTest, LoggersOpenedWithoutSeverityUseTheirDefault) {
    auto& logger = logging::custom::get();
    auto record = logger.open_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(boost::log::extract<SeverityLevel>("Severity", record.attribute_values()).get(),
              SeverityLevel::trace);
    EXPECT_EQ(boost::log::extract<std::string>("Channel", record.attribute_values()).get(), "custom");
}

TEST_F(LoggerTest, MessageIsNotBuiltWhenNoSinkTakesTheRecord) {
    m_sink->set_filter([](const boost::log::attribute_value_set& values) {
        return boost::log::extract<SeverityLevel>("Severity", values).get() != SeverityLevel::info;
    });
    int evaluations = 0;
    const auto build = [&evaluations] {
        ++evaluations;
        return std::string("built");
    };
    SL_LOG(info) << build();
    EXPECT_EQ(evaluations, 0);
    EXPECT_FALSE(logging::would_log(&logging::info::get));
    SL_LOG(warning) << build();
    EXPECT_EQ(evaluations, 1);
    EXPECT_TRUE(logging::would_log(&logging::warning::get));
    ASSERT_EQ(collected().size(), 1u);
}

TEST_F(LoggerTest, ExceptionWhileStreamingDropsTheRecord) {
    const auto fail = []() -> std::string { throw std::runtime_error("broken"); };
    EXPECT_THROW(SL_LOG(error) << "before " << fail(), std::runtime_error);
    EXPECT_TRUE(collected().empty());
    SL_LOG(error) << "after";
    ASSERT_EQ(collected().size(), 1u);
    EXPECT_EQ(collected()[0].message, "after");
}

TEST_F(LoggerTest, FunctionIsTheSignatureOfTheEnclosingLambda) {
    std::string lambda_function;
    [&lambda_function] {
        lambda_function = __PRETTY_FUNCTION__;
        SL_LOG(warning) << "inside";
    }();
    ASSERT_EQ(collected().size(), 1u);
    EXPECT_EQ(collected()[0].function, lambda_function);
}

TEST(NamedLoggers, ThreadsShareOneLoggerPerTag) {
    logging::BoostLoggerWrapper* seen[2] = {nullptr, nullptr};
    std::thread first([&seen] { seen[0] = &logging::warning::get(); });
    std::thread second([&seen] { seen[1] = &logging::warning::get(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &logging::warning::get());
    EXPECT_NE(static_cast<void*>(&logging::warning::get()), static_cast<void*>(&logging::error::get()));
}

TEST(NamedLoggers, FunctionAttributeNameIsFunction) {
    EXPECT_EQ(logging::attributes::names::function().string(), "Function");
    EXPECT_EQ(logging::attributes::names::function(), logging::attributes::names::function());
}

// --- the end of the process ---------------------------------------------------

// Writes each record's message and a newline to file descriptor 2 at once.
class StderrBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& record) {
        const std::string line =
                boost::log::extract_or_default<std::string>("Message", record.attribute_values(),
                                                            std::string("?")) +
                "\n";
        static_cast<void>(::write(2, line.data(), line.size()));
    }
};

void log_to(boost::shared_ptr<boost::log::sinks::sink> sink) {
    auto core = boost::log::core::get();
    core->reset_filter();
    core->set_logging_enabled(true);
    core->remove_all_sinks();
    core->add_sink(std::move(sink));
}

// A message that takes a while to build: it says when it has begun, then
// pauses, longer than any exit should guess a record takes.
struct SlowMessage {
    std::atomic<bool>* begun;
};

std::ostream& operator<<(std::ostream& stream, const SlowMessage& message) {
    message.begun->store(true);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return stream << "written after a pause";
}

// exit() while another thread has a record open waits for that record, which
// is then written: exit must not destroy the logging library's objects under
// it, however long a loaded machine takes to finish it.
// The children start the test program afresh rather than fork: the thread
// sanitizer does not follow the fresh logging lock a forked child starts with.
class LoggingAtExit : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Both with a sink that writes inside the logging library and with the
// library's own standard error sink, whose lines are written after the
// record has left it.
TEST_F(LoggingAtExit, ExitWaitsForARecordAnotherThreadHasOpen) {
    for (const bool library_sink : {false, true}) {
        EXPECT_EXIT(
            {
                if (library_sink) {
                    logging::LoggerOptionsUtils::SetDefaultLogOptions();
                } else {
                    log_to(boost::make_shared<boost::log::sinks::synchronous_sink<StderrBackend>>());
                }
                std::atomic<bool> begun{false};
                std::thread([&begun] { SL_LOG(warning) << SlowMessage{&begun}; }).detach();
                while (!begun.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0), "written after a pause")
                << (library_sink ? "the library's standard error sink" : "a sink of the test's own");
    }
}

struct ExitingMessage {};

std::ostream& operator<<(std::ostream& stream, const ExitingMessage&) {
    std::exit(0);
    return stream;
}

// A thread that calls exit() while building a message of its own does not
// wait for its own record: it would wait out exit's whole ceiling of a
// minute for it. The bound is far above what a loaded machine takes to start
// the test program and end it, and far below that minute.
TEST_F(LoggingAtExit, ExitFromInsideAMessageDoesNotWaitForItsOwnRecord) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
            {
                log_to(boost::make_shared<boost::log::sinks::synchronous_sink<StderrBackend>>());
                SL_LOG(warning) << ExitingMessage{};
            },
            testing::ExitedWithCode(0), "");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 30.0) << "seconds the program took to end";
}

// --- one ceiling for the whole exit --------------------------------------------

// Set by a child that reports, after every exit handler of the library has
// run, how many of their runs waited for a record (see report_exit_waits).
std::atomic<bool> g_report_exit_waits{false};

void report_exit_waits() {
    if (!g_report_exit_waits.load()) {
        return;
    }
    const std::string report = "exit waits: " + std::to_string(logging::testability::exit_waits()) + "\n";
    static_cast<void>(::write(2, report.data(), report.size()));
}

// Registered before any static object of the program is made, so before the
// library's exit handler: it runs after every run of that handler.
__attribute__((constructor(101))) void register_exit_waits_report() { std::atexit(report_exit_waits); }

// A message that says it has begun, then waits for a mutex the exiting
// thread holds: its thread cannot go on.
struct MessageWaitingFor {
    std::mutex* held;
    std::atomic<bool>* begun;
};

std::ostream& operator<<(std::ostream& stream, const MessageWaitingFor& message) {
    message.begun->store(true);
    std::lock_guard<std::mutex> lock(*message.held);
    return stream << "never written";
}

// An unbuffered stream buffer that writes each hand-over into a file
// descriptor, saying first that a write has begun.
class DescriptorBuffer : public std::streambuf {
public:
    DescriptorBuffer(int fd, std::atomic<bool>* writing) : m_fd(fd), m_writing(writing) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        m_writing->store(true);
        std::streamsize written = 0;
        while (written < size) {
            const ssize_t now = ::write(m_fd, text + written, static_cast<std::size_t>(size - written));
            if (now <= 0) {
                return written;
            }
            written += now;
        }
        return written;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char one = traits_type::to_char_type(c);
        return xsputn(&one, 1) == 1 ? c : traits_type::eof();
    }

private:
    int m_fd;
    std::atomic<bool>* m_writing;
};

// A pipe that nobody reads, filled to the brim: the next write to it blocks.
int full_pipe() {
    int ends[2];
    if (::pipe(ends) != 0) {
        std::abort();
    }
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, flags);
    return ends[1];
}

void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A thread that cannot go on holds the exit for one ceiling, however many
// times the library's exit handler runs (it is registered as the library
// loads and again after the first record): once the first run has waited
// out the ceiling, the second must not wait a ceiling of its own. The
// ceiling is cut to a second here, and the thread never goes on, so what is
// counted does not depend on the machine's speed.
TEST_F(LoggingAtExit, AThreadThatCannotGoOnHoldsTheExitForOneCeilingOnly) {
    enum class Stuck { message_waits_for_a_lock_the_exit_holds, line_written_into_a_full_pipe };
    for (const Stuck stuck : {Stuck::message_waits_for_a_lock_the_exit_holds, Stuck::line_written_into_a_full_pipe}) {
        EXPECT_EXIT(
                {
                    logging::testability::set_exit_wait_ceiling(std::chrono::seconds(1));
                    g_report_exit_waits = true;
                    std::atomic<bool> begun{false};
                    if (stuck == Stuck::message_waits_for_a_lock_the_exit_holds) {
                        log_to(boost::make_shared<boost::log::sinks::synchronous_sink<StderrBackend>>());
                        // The first record registers the exit handler again.
                        SL_LOG(warning) << "first record";
                        static std::mutex held;
                        held.lock();
                        std::thread([&begun] { SL_LOG(warning) << MessageWaitingFor{&held, &begun}; }).detach();
                    } else {
                        // Standard error an unbuffered stream into a full pipe: the
                        // library's own sink writes the first record's line there
                        // after the record has left the logging library (and
                        // registered the exit handler again), and blocks.
                        std::cerr.rdbuf(new DescriptorBuffer(full_pipe(), &begun));
                        logging::LoggerOptionsUtils::SetDefaultLogOptions();
                        std::thread([] { SL_LOG(warning) << "blocked in its write"; }).detach();
                    }
                    wait_for(begun);
                    std::exit(0);
                },
                testing::ExitedWithCode(0), "exit waits: 1\n")
                << (stuck == Stuck::message_waits_for_a_lock_the_exit_holds ? "a message waiting for a lock"
                                                                             : "a line written into a full pipe");
    }
}

// The last message each logging thread began to build (its record counted,
// then pushed); -1 before its first.
constexpr int LOGGING_THREADS = 4;
std::atomic<long> g_last_built[LOGGING_THREADS];

struct NumberedMessage {
    int thread;
    long number;
};

std::ostream& operator<<(std::ostream& stream, const NumberedMessage& message) {
    g_last_built[message.thread].store(message.number);
    return stream << "thread " << message.thread << " warning " << message.number;
}

// Runs after logging's exit handler: says which message each thread built last.
void report_last_built() {
    std::string report = "last built:";
    for (int t = 0; t < LOGGING_THREADS; ++t) {
        report += " " + std::to_string(g_last_built[t].load());
    }
    report += "\n";
    static_cast<void>(::write(2, report.data(), report.size()));
}

// True when standard error holds the line of every message reported built.
bool every_built_line_written(const std::string& error) {
    const std::size_t at = error.rfind("last built:");
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream report(error.substr(at + std::string("last built:").size()));
    for (int t = 0; t < LOGGING_THREADS; ++t) {
        long number = -1;
        if (!(report >> number)) {
            return false;
        }
        if (number >= 0 && error.find("thread " + std::to_string(t) + " warning " + std::to_string(number) + "\n") ==
                                   std::string::npos) {
            return false;
        }
    }
    return true;
}

// A line whose record was built before exit began reaches standard error,
// through the library's own sink, before the process ends: threads log
// without pause while exit() comes at one of several delays. The record is
// written after it has left the logging library, and exit must wait for the
// write too, not only for the record.
TEST_F(LoggingAtExit, EveryLineBuiltBeforeExitReachesStandardError) {
    for (const int delay_ms : {5, 15, 25, 35, 45, 55}) {
        EXPECT_EXIT(
                {
                    // Registered before logging's handler (again after the
                    // first record), so it runs after that.
                    std::atexit(report_last_built);
                    logging::LoggerOptionsUtils::SetDefaultLogOptions();
                    for (int t = 0; t < LOGGING_THREADS; ++t) {
                        g_last_built[t] = -1;
                        std::thread([t] {
                            for (long n = 0;; ++n) {
                                SL_LOG(warning) << NumberedMessage{t, n};
                            }
                        }).detach();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                    std::exit(0);
                },
                testing::ExitedWithCode(0), testing::Truly(every_built_line_written))
                << "exit after " << delay_ms << " ms";
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
class CountingBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view&) { ++count; }
    std::size_t count = 0;
};

// Logging on, with a sink that counts records beside any sinks there are;
// the test removes it.
boost::shared_ptr<boost::log::sinks::synchronous_sink<CountingBackend>> add_counting_sink() {
    auto core = boost::log::core::get();
    core->reset_filter();
    core->set_logging_enabled(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<CountingBackend>>();
    core->add_sink(sink);
    return sink;
}

// A child forked while other threads log can log: no lock of the logging
// library (a logger's, the core's, a sink's) is left held in the child. Not
// in the sanitizer trees: their runtimes do not carry a process with busy
// threads through a fork.
TEST(LoggingFork, AChildForkedWhileOtherThreadsLogCanLog) {
    const auto sink = add_counting_sink();

    std::atomic<bool> stop{false};
    std::atomic<int> records{0};
    std::vector<std::thread> logging_threads;
    for (int i = 0; i < 6; ++i) {
        logging_threads.emplace_back([&, i] {
            while (!stop.load()) {
                SL_LOG(info) << "thread " << i;
                static_cast<void>(logging::would_log(&logging::verbose::get));
                ++records;
            }
        });
    }
    while (records.load() < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    constexpr int CHILDREN = 40;
    std::vector<pid_t> children;
    for (int i = 0; i < CHILDREN; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child's only thread; it ends without the parent's exit
            // handlers. Its own record is counted, not those it inherited.
            const std::size_t inherited = sink->locked_backend()->count;
            SL_LOG(warning) << "child " << i;
            ::_exit(sink->locked_backend()->count == inherited + 1 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Every child writes one record of its own to memory.
    const auto outcome = test_support::wait_for_forked_children(children, std::chrono::seconds(60));
    stop = true;
    for (auto& thread : logging_threads) {
        thread.join();
    }
    boost::log::core::get()->remove_sink(sink);
    EXPECT_EQ(outcome.hung, 0) << "of " << CHILDREN << " children";
    EXPECT_EQ(outcome.failed, 0) << "of " << CHILDREN << " children";
}

// A message that is built until the test lets it go.
struct HeldMessage {
    std::atomic<bool>* begun;
    std::atomic<bool>* released;
};

std::ostream& operator<<(std::ostream& stream, const HeldMessage& message) {
    message.begun->store(true);
    while (!message.released->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stream << "held";
}

// A child's exit does not wait for a record that a thread of its parent had
// open at the fork: the thread is not in the child, and its record never
// will be written there. The child's exit is expected at once; it is given
// far longer, though less than the exit's own ceiling for records of
// threads that cannot go on.
TEST(LoggingFork, AChildsExitDoesNotWaitForARecordItsParentsThreadHadOpen) {
    const auto sink = add_counting_sink();

    std::atomic<bool> begun{false};
    std::atomic<bool> released{false};
    std::thread holder([&] { SL_LOG(info) << HeldMessage{&begun, &released}; });
    while (!begun.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        SL_LOG(warning) << "the child's own record";
        std::exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    released = true;
    holder.join();
    boost::log::core::get()->remove_sink(sink);
    EXPECT_TRUE(ended) << "the child's exit waited for its parent's thread's record";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
