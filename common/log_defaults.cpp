#include "common/log_options.h"
#include "common/concurrency.h"
#include "common/log_sinks.h"
#include "common/log_sources.h"
#include "common/utils.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace common::logging {

namespace {

// Whether the first SetDefaultLogOptions or SetDefaultTesselLogOptions of the
// process has set the options. Not a std::once_flag: a child forked while
// another thread installs the defaults would find the flag taken by a
// thread it does not have, and its first client would wait for ever. The
// child starts with the lock free and installs them again if they were not
// in place (the installation waits for the logging library, so a fork
// cannot take this lock: see ForkOrder).
std::atomic<bool> g_defaults_set{false};
pthread_mutex_t g_defaults_mutex = PTHREAD_MUTEX_INITIALIZER;

void renew_defaults_lock_in_child() { g_defaults_mutex = PTHREAD_MUTEX_INITIALIZER; }

const int g_defaults_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::log_defaults, nullptr, nullptr,
        &renew_defaults_lock_in_child);

// Runs `install` unless the defaults are set, and marks them set once it
// returns; a caller meanwhile waits until they are in place. An install
// that throws leaves them unset for the next caller. The install and its
// mark are one call into the logging library, which a fork waits for: a
// child finds the defaults either in place and marked or not begun (sinks
// attached but not yet stored would be attached a second time by the
// child's own install, and every line written twice). An exit waits for
// the sinks being made (see SetLoggerOptions).
template <typename Install>
void set_defaults_once(Install install) {
    if (g_defaults_set.load(std::memory_order_acquire)) {
        return;
    }
    pthread_mutex_lock(&g_defaults_mutex);
    struct Unlock {
        ~Unlock() { pthread_mutex_unlock(&g_defaults_mutex); }
    } unlock;
    if (!g_defaults_set.load(std::memory_order_relaxed)) {
        const detail::BoostLogCall call;
        install();
        g_defaults_set.store(true, std::memory_order_release);
    }
}

using attributes::SeverityLevel;

FormatterSettings parts(bool timestamp, bool channel, bool severity, bool function,
                        bool thread_id) {
    FormatterSettings settings;
    settings.show_timestamp = timestamp;
    settings.show_channel = channel;
    settings.show_severity = severity;
    settings.show_function = function;
    settings.show_thread_id = thread_id;
    return settings;
}

SinkOptions sink(bool enabled, std::vector<SeverityLevel> severities, FormatterSettings settings) {
    SinkOptions options;
    options.enabled = enabled;
    options.severities = std::move(severities);
    options.formatter_settings = settings;
    return options;
}

SinkOptions& at(LoggerOptions& options, Loggers which) {
    return options.sink_options[static_cast<std::size_t>(which)];
}

LoggerOptions default_log_options() {
    LoggerOptions options;
    at(options, Loggers::main_file) = sink(false, {}, parts(true, false, true, true, false));
    at(options, Loggers::standard_error) =
        sink(true, {SeverityLevel::warning, SeverityLevel::error}, parts(false, true, false, true, false));
    at(options, Loggers::standard_output) =
        sink(true, {SeverityLevel::message}, parts(false, false, false, false, false));
    at(options, Loggers::verbose_file) = sink(false, {}, parts(true, false, true, true, false));
    return options;
}

LoggerGroup& group() {
    auto& instance = Singleton<LoggerGroup>::s_instance;
    if (!instance) {
        instance = new LoggerGroup();
    }
    return *instance;
}

}  // namespace

LoggerOptions LoggerOptionsUtils::GetDefaultInitData() {
    const FormatterSettings file_parts = parts(true, true, false, true, true);
    const FormatterSettings stream_parts = parts(false, true, false, true, true);
    LoggerOptions options;
    at(options, Loggers::main_file) = sink(false, {}, file_parts);
    at(options, Loggers::standard_error) =
        sink(true, {SeverityLevel::error, SeverityLevel::warning}, stream_parts);
    at(options, Loggers::standard_output) =
        sink(true, {SeverityLevel::info, SeverityLevel::message}, stream_parts);
    at(options, Loggers::verbose_file) = sink(false, {}, file_parts);
    options.file_name = "core";
    options.verbose_file_name = "core_verbose";
    return options;
}

LoggerOptions LoggerOptionsUtils::GetDefaultTesselLogOptions(bool quiet, bool verbose_logging,
                                                             const std::string& custom_trace_list) {
    LoggerOptions options;
    at(options, Loggers::main_file) =
        sink(true,
             {SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning,
              SeverityLevel::error},
             parts(true, true, false, false, false));
    at(options, Loggers::standard_error) =
        sink(true, {SeverityLevel::warning, SeverityLevel::error},
             parts(false, true, false, true, false));
    at(options, Loggers::standard_output) =
        quiet ? sink(false, {}, parts(false, false, false, false, false))
              : sink(true, {SeverityLevel::message}, parts(false, false, false, false, false));

    std::unordered_set<std::string> custom_traces;
    if (!custom_trace_list.empty()) {
        for (std::string& entry : kelp::shared::split(custom_trace_list, ',')) {
            custom_traces.insert(std::move(entry));
        }
    }
    const bool verbose_enabled = verbose_logging || !custom_traces.empty();
    SinkOptions& verbose = at(options, Loggers::verbose_file);
    verbose = sink(verbose_enabled,
                   verbose_logging ? std::vector<SeverityLevel>{SeverityLevel::verbose,
                                                                SeverityLevel::message,
                                                                SeverityLevel::info,
                                                                SeverityLevel::warning,
                                                                SeverityLevel::error}
                                   : std::vector<SeverityLevel>{},
                   verbose_enabled ? parts(true, true, true, true, false)
                                   : parts(true, false, true, true, false));
    verbose.custom_traces = std::move(custom_traces);
    return options;
}

void LoggerOptionsUtils::SetDefaultLogOptions() {
    // Installing inside the once makes a concurrent caller wait until the
    // defaults are in place instead of returning before any sink exists.
    set_defaults_once([] { group().SetLoggerOptions(default_log_options()); });
}

void LoggerOptionsUtils::SetDefaultTesselLogOptions(const std::string& log_folder,
                                                    const std::string& file_name,
                                                    const std::string& verbose_file_name,
                                                    bool quiet, bool verbose_logging,
                                                    const std::string& custom_trace_list) {
    set_defaults_once([] {});
    LoggerOptions options = GetDefaultTesselLogOptions(quiet, verbose_logging, custom_trace_list);
    options.log_folder = log_folder;
    options.file_name = file_name;
    options.verbose_file_name = verbose_file_name;
    group().SetLoggerOptions(std::move(options));
}

void LoggerOptionsUtils::DisableAllLogs() { group().DisableLogging(); }

}  // namespace common::logging
