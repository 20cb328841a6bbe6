/*
 * Tests drive a LoggerGroup through SetLoggerOptions, updateSeverityFilters, AddSeverity,
 * RemoveSeverity and RemoveSinks, then check what reached the log files in a temporary folder and
 * the captured standard streams. The fixture points std::cerr and std::cout at string streams in
 * SetUp. TearDown removes the group's sinks, resets the global core's filter, turns logging back
 * on and restores both streams, so no test sees settings left by an earlier one. Records come from
 * the probe functions, so layouts that show the function part print a short, fixed qualified name.
 */
#include "common/log_sinks.h"
#include "tests/common/stream_hand_overs.h"

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Log sites with a name that the function part shows.
namespace log_sinks_probe {
// Each probe logs through a different named logger; with the function part shown, the expected
// line holds "log_sinks_probe::write_info" rather than a test body's long generated name.
void write_info(const std::string& text) { SL_LOG(info) << text; }
void write_warning(const std::string& text) { SL_LOG(warning) << text; }
void write_message(const std::string& text) { SL_LOG(message) << text; }
}  // namespace log_sinks_probe

namespace {

namespace fs = std::filesystem;
namespace logging = common::logging;
using logging::LoggerGroup;
using logging::LoggerOptions;
using logging::Loggers;
using logging::attributes::SeverityLevel;

// The thread id is always off, so an expected line never holds a value that changes between runs;
// for example, parts(false, false, true, true) yields "{info} log_sinks_probe::write_info: hello".
logging::FormatterSettings parts(bool timestamp, bool channel, bool severity, bool function) {
    logging::FormatterSettings settings;
    settings.show_timestamp = timestamp;
    settings.show_channel = channel;
    settings.show_severity = severity;
    settings.show_function = function;
    settings.show_thread_id = false;
    return settings;
}

// sink_options is indexed by the Loggers enumerator's numeric value, so each slot belongs to one
// sink kind.
logging::SinkOptions& slot(LoggerOptions& options, Loggers which) {
    return options.sink_options[static_cast<std::size_t>(which)];
}

// istreambuf_iterator copies every character unformatted, newlines included, so line counts and
// exact comparisons see the file as written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary folder for log files, standard error and standard output
// captured, and the logging core left clean.
class LogSinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a literal; if it fails, the ASSERT ends SetUp before the streams are
        // redirected.
        char pattern[] = "/tmp/log_sinks_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // rdbuf returns the previous buffer, which is kept so TearDown can restore it before the
        // string streams are destroyed with the fixture.
        m_cerr = std::cerr.rdbuf(m_stderr.rdbuf());
        m_cout = std::cout.rdbuf(m_stdout.rdbuf());
    }
    void TearDown() override {
        // Sinks go first so that nothing is still writing into the folder or the streams that the
        // next steps take away; the core steps undo switches such as logging being turned off when
        // no sink is enabled.
        m_group.RemoveSinks();
        auto core = boost::log::core::get();
        core->reset_filter();
        core->set_logging_enabled(true);
        std::cerr.rdbuf(m_cerr);
        std::cout.rdbuf(m_cout);
        fs::remove_all(m_folder);
    }

    // Log file names carry a zero-padded timestamp, so sorting by name puts the earliest file
    // first; the rotation test depends on this ordering for files[0].
    static std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Files are joined in name order, which means appended or rotated text comes out in the order
    // it was written.
    static std::string all_text(const fs::path& folder) {
        std::string text;
        for (const fs::path& file : files_in(folder)) {
            text += read_file(file);
        }
        return text;
    }

    // Only the main file sink is enabled here, writing into <tmp>/logs with the base name "core";
    // each test then changes whatever else it needs.
    LoggerOptions main_file_options(std::vector<SeverityLevel> severities,
                                    logging::FormatterSettings settings) const {
        LoggerOptions options;
        options.log_folder = (m_folder / "logs").string();
        options.file_name = "core";
        slot(options, Loggers::main_file).enabled = true;
        slot(options, Loggers::main_file).severities = std::move(severities);
        slot(options, Loggers::main_file).formatter_settings = settings;
        return options;
    }

    fs::path m_folder;
    LoggerGroup m_group;
    std::ostringstream m_stderr;
    std::ostringstream m_stdout;
    // Original stream buffers, kept so that TearDown can restore them.
    std::streambuf* m_cerr = nullptr;
    std::streambuf* m_cout = nullptr;
};

// Both nested folders are missing before the call, so SetLoggerOptions has to create the full
// path; the warning is dropped because the main file sink takes only info.
TEST_F(LogSinksTest, FileSinkWritesIntoANewFolderUnderATimeStampedName) {
    LoggerOptions options = main_file_options({SeverityLevel::info}, parts(false, false, true, true));
    options.log_folder = (m_folder / "a" / "b").string();
    m_group.SetLoggerOptions(std::move(options));
    EXPECT_TRUE(fs::is_directory(m_folder / "a" / "b"));
    EXPECT_TRUE(m_group.isLoggingActive());
    EXPECT_TRUE(boost::log::core::get()->get_logging_enabled());

    log_sinks_probe::write_info("hello");
    log_sinks_probe::write_warning("not taken");

    const auto files = files_in(m_folder / "a" / "b");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(core_log-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
        << files[0];
    // With the severity and function parts shown, the layout is "{severity} function: message";
    // the timestamp is off, so the line is fully predictable.
    EXPECT_EQ(read_file(files[0]), "{info} log_sinks_probe::write_info: hello\n");
}

// A percent sign in the folder or the base name must reach the file system as written.
TEST_F(LogSinksTest, PercentInFolderAndNameStandsForItself) {
    LoggerOptions options = main_file_options({SeverityLevel::info}, parts(false, false, false, false));
    options.log_folder = (m_folder / "x%y").string();
    options.file_name = "a%b";
    m_group.SetLoggerOptions(std::move(options));
    log_sinks_probe::write_info("text");

    const auto files = files_in(m_folder / "x%y");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().substr(0, 8), "a%b_log-");
    EXPECT_EQ(read_file(files[0]), "text\n");
}

TEST_F(LogSinksTest, EmptyFolderMeansTheCurrentDirectory) {
    // The working directory belongs to the whole process, so it is restored before any assertion
    // can end the test early; RemoveSinks runs first so the file is closed and flushed.
    const fs::path previous = fs::current_path();
    fs::current_path(m_folder);
    LoggerOptions options = main_file_options({SeverityLevel::info}, parts(false, false, false, false));
    options.log_folder.clear();
    m_group.SetLoggerOptions(std::move(options));
    log_sinks_probe::write_info("here");
    m_group.RemoveSinks();
    fs::current_path(previous);

    const auto files = files_in(m_folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), "here\n");
}

// The standard error slot has severities but is not enabled, so no sink is active; the folder is
// still created, yet no file is opened in it.
TEST_F(LogSinksTest, AllSinksDisabledSwitchesLoggingOffButCreatesTheFolder) {
    LoggerOptions options;
    options.log_folder = (m_folder / "made" / "anyway").string();
    slot(options, Loggers::standard_error).severities = {SeverityLevel::error};
    m_group.SetLoggerOptions(std::move(options));
    EXPECT_TRUE(fs::is_directory(m_folder / "made" / "anyway"));
    EXPECT_TRUE(files_in(m_folder / "made" / "anyway").empty());
    EXPECT_FALSE(m_group.isLoggingActive());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    SL_LOG(error) << "nowhere";
    EXPECT_EQ(m_stderr.str(), "");
}

// Each stream sink takes only its own severities: info is accepted by neither, and each sink uses
// its own layout.
TEST_F(LogSinksTest, StreamSinksWriteTheirOwnLayouts) {
    LoggerOptions options;
    slot(options, Loggers::standard_error) = {
        {SeverityLevel::warning, SeverityLevel::error}, {}, parts(false, true, false, true), true};
    slot(options, Loggers::standard_output) = {{SeverityLevel::message}, {}, parts(false, false, false, false), true};
    m_group.SetLoggerOptions(std::move(options));

    log_sinks_probe::write_message("plain output");
    log_sinks_probe::write_warning("careful");
    log_sinks_probe::write_info("dropped");
    EXPECT_EQ(m_stdout.str(), "plain output\n");
    EXPECT_EQ(m_stderr.str(), "[zeb/warning] log_sinks_probe::write_warning: careful\n");
}

using test_support::HandOvers;

// A line written in two pieces can be split by output of another thread or
// process that lands between them.
TEST_F(LogSinksTest, EachLineReachesTheStreamInOneWrite) {
    // These buffers record every piece handed to them, so the test can see whether a line arrived
    // in one write or in several.
    HandOvers out;
    HandOvers err;
    std::cout.rdbuf(&out);
    std::cerr.rdbuf(&err);
    LoggerOptions options;
    slot(options, Loggers::standard_error) = {{SeverityLevel::warning}, {}, parts(false, true, false, true), true};
    slot(options, Loggers::standard_output) = {{SeverityLevel::message}, {}, parts(false, false, false, false), true};
    m_group.SetLoggerOptions(std::move(options));

    log_sinks_probe::write_warning("Connection error. [timed_out] no reply");
    log_sinks_probe::write_message("plain output");
    // An empty message still yields its newline as a piece of its own.
    log_sinks_probe::write_message("");
    // Sinks are removed and the streams restored before the local buffers go out of scope.
    m_group.RemoveSinks();
    std::cout.rdbuf(m_stdout.rdbuf());
    std::cerr.rdbuf(m_stderr.rdbuf());
    EXPECT_EQ(err.pieces, std::vector<std::string>{"[zeb/warning] log_sinks_probe::write_warning: Connection error. [timed_out] no reply\n"});
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"plain output\n", "\n"}));
}

// updateSeverityFilters changes only the severities of sinks that already exist; "two" at info is
// dropped once the filter is warning.
TEST_F(LogSinksTest, UpdateChangesOnlyFiltersAndADisabledSinkStopsWriting) {
    m_group.SetLoggerOptions(main_file_options({SeverityLevel::info}, parts(false, false, true, false)));
    log_sinks_probe::write_info("one");

    // New name, folder and layout are ignored for the existing sink.
    LoggerOptions update = main_file_options({SeverityLevel::warning}, parts(true, true, true, true));
    update.file_name = "other";
    update.log_folder = (m_folder / "elsewhere").string();
    slot(update, Loggers::standard_output) = {{SeverityLevel::message}, {}, parts(false, false, false, false), true};
    // Each call receives a copy, so update can be edited and passed again in the steps below.
    m_group.updateSeverityFilters(LoggerOptions(update));
    log_sinks_probe::write_info("two");
    log_sinks_probe::write_warning("three");
    EXPECT_FALSE(fs::exists(m_folder / "elsewhere"));
    EXPECT_EQ(all_text(m_folder / "logs"), "{info} one\n{warning} three\n");

    // Disabled: its severities still widen the core filter, but the sink
    // must not go on writing with its old filter.
    slot(update, Loggers::main_file).enabled = false;
    // While the main file sink is disabled it must write nothing, even though the core filter
    // still lets warnings through for the other sinks.
    m_group.updateSeverityFilters(LoggerOptions(update));
    EXPECT_TRUE(m_group.isLoggingActive());  // standard output still counts
    log_sinks_probe::write_warning("four");
    log_sinks_probe::write_message("to stdout");
    EXPECT_EQ(all_text(m_folder / "logs"), "{info} one\n{warning} three\n");
    EXPECT_EQ(m_stdout.str(), "to stdout\n");

    slot(update, Loggers::main_file).enabled = true;
    // Re-enabling it resumes writing into the same file, with no new file created.
    m_group.updateSeverityFilters(LoggerOptions(update));
    log_sinks_probe::write_warning("five");
    EXPECT_EQ(all_text(m_folder / "logs"), "{info} one\n{warning} three\n{warning} five\n");
}

TEST_F(LogSinksTest, OptionEditsReachTheSinks) {
    m_group.SetLoggerOptions(main_file_options({SeverityLevel::info}, parts(false, false, false, false)));
    std::vector<Loggers> main_file{Loggers::main_file};
    // Warning is added to the main file sink only; the empty optional passed to RemoveSeverity
    // means every logger.
    m_group.AddSeverity(SeverityLevel::warning, main_file);
    log_sinks_probe::write_warning("w1");
    boost::optional<std::vector<Loggers>> all;
    m_group.RemoveSeverity(SeverityLevel::info, all);
    log_sinks_probe::write_info("i1");
    // Once its last severity is removed, the sink becomes disabled and logging is switched off for
    // the whole core.
    m_group.RemoveSeverity(SeverityLevel::warning, all);
    EXPECT_FALSE(m_group.GetLoggerOptions().sink_options[0].enabled);
    EXPECT_FALSE(m_group.isLoggingActive());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    log_sinks_probe::write_warning("w2");
    EXPECT_EQ(all_text(m_folder / "logs"), "w1\n");
}

// After RemoveSinks, records at severities that an enabled sink used to take reach neither the
// stream nor the file.
TEST_F(LogSinksTest, RemoveSinksStopsEveryRecord) {
    LoggerOptions options = main_file_options({SeverityLevel::info, SeverityLevel::error},
                                              parts(false, false, false, false));
    slot(options, Loggers::standard_error) = {{SeverityLevel::error}, {}, parts(false, false, false, false), true};
    m_group.SetLoggerOptions(std::move(options));
    m_group.RemoveSinks();
    EXPECT_FALSE(m_group.isLoggingActive());
    SL_LOG(error) << "gone";
    log_sinks_probe::write_info("gone too");
    EXPECT_EQ(m_stderr.str(), "");
    EXPECT_EQ(all_text(m_folder / "logs"), "");
}

TEST_F(LogSinksTest, RotationKeepsEveryRecord) {
    m_group.SetLoggerOptions(main_file_options({SeverityLevel::info}, parts(false, false, false, false)));
    // Each record is 999 characters plus a newline, which is 1000 bytes; 5600 records make
    // 5,600,000 bytes.
    const std::string line(999, 'r');
    const int count = 5600;  // about 5.6 MB, past one rotation
    for (int i = 0; i < count; ++i) {
        log_sinks_probe::write_info(line);
    }
    m_group.RemoveSinks();

    const auto files = files_in(m_folder / "logs");
    ASSERT_FALSE(files.empty());
    std::size_t lines = 0;
    for (const fs::path& file : files) {
        const std::string text = read_file(file);
        lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // A rotation within the same second reopens the same name: appending
    // keeps what was written before.
    EXPECT_EQ(lines, static_cast<std::size_t>(count));
    // The first file plus one more 1000-byte record must exceed FILE_ROTATION_SIZE, which shows
    // that rotation closes a file before a record would push it past the size limit.
    if (files.size() > 1) {
        // The writes spanned a second: the first file was closed because the
        // next record would not have fitted.
        EXPECT_GT(fs::file_size(files[0]) + line.size() + 1, LoggerGroup::FILE_ROTATION_SIZE);
    }
}

// The second group uses the same folder and base name, so both records either land in one appended
// file or in two files whose timestamps differ; the test searches all the text.
TEST_F(LogSinksTest, ASecondGroupWithTheSameNamesAppends) {
    m_group.SetLoggerOptions(main_file_options({SeverityLevel::info}, parts(false, false, false, false)));
    log_sinks_probe::write_info("first");
    m_group.RemoveSinks();
    {
        LoggerGroup second;
        second.SetLoggerOptions(main_file_options({SeverityLevel::info}, parts(false, false, false, false)));
        log_sinks_probe::write_info("second");
        second.RemoveSinks();
    }
    const std::string text = all_text(m_folder / "logs");
    EXPECT_NE(text.find("first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("second\n"), std::string::npos) << text;
}

}  // namespace
