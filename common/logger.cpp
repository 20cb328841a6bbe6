#include "common/logger.h"

#include "common/concurrency.h"
#include "common/log_sources.h"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/detail/default_attribute_names.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <iostream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace common::logging {

namespace attributes {

namespace {
constexpr const char* SEVERITY_TEXTS[] = {"trace", "verbose", "message", "info", "warning", "error"};
}  // namespace

const char* to_string(SeverityLevel level) {
    const auto index = static_cast<unsigned>(level);
    if (index > static_cast<unsigned>(SeverityLevel::error)) {
        return "unknown";
    }
    return SEVERITY_TEXTS[index];
}

SeverityLevel get_severity_by_name(const std::string& name) {
    static constexpr SeverityLevel order[] = {SeverityLevel::error,   SeverityLevel::warning,
                                              SeverityLevel::message, SeverityLevel::info,
                                              SeverityLevel::verbose, SeverityLevel::trace};
    for (const SeverityLevel level : order) {
        if (name == to_string(level)) {
            return level;
        }
    }
    throw std::runtime_error("unable to find severity for string: " + name);
}

std::ostream& operator<<(std::ostream& out, SeverityLevel level) { return out << to_string(level); }

namespace names {
boost::log::attribute_name function() {
    static const boost::log::attribute_name name("Function");
    return name;
}
}  // namespace names

}  // namespace attributes

#define SL_DEFINE_NAMED_LOGGER(tag_name)                                                   \
    BoostLoggerWrapper tag_name::construct_logger() {                                      \
        return BoostLoggerWrapper(boost::log::keywords::severity = tag_name::default_severity, \
                                  boost::log::keywords::channel = std::string(#tag_name)); \
    }                                                                                      \
    BoostLoggerWrapper& tag_name::get() {                                                  \
        /* Never destroyed: the library's threads may log while the process */            \
        /* ends, and a logger keeps the logging core alive. */                             \
        static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(construct_logger()); \
        return *logger;                                                                    \
    }

SL_DEFINE_NAMED_LOGGER(error)
SL_DEFINE_NAMED_LOGGER(warning)
SL_DEFINE_NAMED_LOGGER(info)
SL_DEFINE_NAMED_LOGGER(message)
SL_DEFINE_NAMED_LOGGER(verbose)
SL_DEFINE_NAMED_LOGGER(custom)

#undef SL_DEFINE_NAMED_LOGGER

namespace {

// The end of the process. Boost.Log keeps state of its own in objects with
// static storage (the logging core's holder, the attribute names, the
// per-thread severity of a record), which exit() destroys while the
// library's threads may still be running: a worker still trying to connect,
// a handler's notification, a client still being made. So the library stops
// logging before those objects go. They are made as the library loads (see
// g_logging_held), and the exit handler is registered right after them, so
// that it runs before their destruction (again after the first record was
// written, for what Boost.Log makes only then): from then on no record is
// opened and no sink made, and the handler waits for the records already
// open and for any setting-up of logging under way (the first client's
// sinks and formatters, its trace set-up).
//
// A record counts as open until its lines for standard error and output are
// written: they are written after it has left Boost.Log (see PendingLines),
// and a line complete before the exit began must reach its stream before
// the process ends. What is waited for is work in memory and those writes,
// which a loaded machine can stretch far beyond a second (the first record
// of a process, under a sanitizer, took longer): the wait allows a minute.
// It is a ceiling for a thread that cannot go on (its message waits for a
// lock the exiting thread holds, its write for a full pipe nobody reads),
// not a time a record is expected to take. A record the exiting thread has
// open itself (exit called from a message) is not waited for.
//
// The ceiling is the whole exit's: the handler runs twice (registered as
// the library loads and again after the first record), and both runs wait
// for the same records. The deadline is fixed by the first run; the second
// waits only for what is left of it, so a thread that cannot go on holds the
// exit for one minute, not one for each run.
std::atomic<bool> g_process_ending{false};
std::atomic<unsigned> g_records_in_flight{0};
thread_local unsigned t_records_open = 0;
// Whether the exit handler was registered again after a first record.
std::atomic<bool> g_guarded_after_push{false};

using ExitClock = std::chrono::steady_clock;
std::atomic<std::int64_t> g_exit_wait_ceiling_ms{60000};
// The exit's deadline, in ExitClock ticks; 0 until an exit fixes it.
std::atomic<ExitClock::rep> g_exit_deadline{0};
// The runs of the exit handler that waited for a record (see testability).
std::atomic<unsigned> g_exit_waits{0};

ExitClock::time_point exit_deadline() {
    ExitClock::rep fixed = g_exit_deadline.load();
    if (fixed == 0) {
        const ExitClock::rep deadline =
                (ExitClock::now() + std::chrono::milliseconds(g_exit_wait_ceiling_ms.load())).time_since_epoch().count();
        // Should two threads call exit() at once, the first to get here fixes it.
        fixed = g_exit_deadline.compare_exchange_strong(fixed, deadline) ? deadline : fixed;
    }
    return ExitClock::time_point(ExitClock::duration(fixed));
}

void stop_logging_at_exit() {
    g_process_ending.store(true);
    const ExitClock::time_point deadline = exit_deadline();
    bool waited = false;
    while (g_records_in_flight.load() > t_records_open && ExitClock::now() < deadline) {
        waited = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (waited) {
        g_exit_waits.fetch_add(1);
    }
}

// Counts a record in flight unless the process is ending; false then.
bool enter_record() {
    g_records_in_flight.fetch_add(1);
    if (g_process_ending.load()) {
        g_records_in_flight.fetch_sub(1);
        return false;
    }
    ++t_records_open;
    return true;
}

void leave_record() {
    --t_records_open;
    g_records_in_flight.fetch_sub(1);
}

// The depth of the calling thread's BoostLogCall scopes: only the outermost
// takes the lock (see below).
thread_local unsigned t_log_call_depth = 0;

// Forking. A child gets every lock as it was at the fork, and has only the
// forking thread: a lock that another thread held inside Boost.Log (a
// logger's, the core's, a sink's) stays held in the child for good, and the
// child's first record would wait for ever. Each call into Boost.Log holds
// this lock shared; the fork takes it exclusively first, so no other thread
// is inside Boost.Log as the child is made. Writers go first, so a steady
// stream of records does not hold a fork off; that is also why a thread
// never takes it twice: its calls nest (a setting-up holds one through all
// of its steps, so that a child finds it either done or not begun), and only
// the outermost takes the lock.
// Nothing inside waits for long: a line for standard error or output is
// written only after the call (see write_stream_line), and log files are
// regular files.
pthread_rwlock_t g_boost_log_calls = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

void take_log_calls_before_fork() { pthread_rwlock_wrlock(&g_boost_log_calls); }

void release_log_calls_in_parent() { pthread_rwlock_unlock(&g_boost_log_calls); }

// The lock remembers its writer by thread id, and the child's thread has an
// id of its own; the child, alone in its process, starts with a fresh lock.
// Records that other threads had open at the fork stay open in the child for
// good: its exit would wait out its whole ceiling for them. Only the forking
// thread's own count.
void renew_log_calls_in_child() {
    g_records_in_flight.store(t_records_open);
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&g_boost_log_calls, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

// Registered as the library loads, before it can start a thread; first of
// the locks a fork takes, so that it holds no other while it waits here.
const int g_log_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::logging, &take_log_calls_before_fork,
        &release_log_calls_in_parent, &renew_log_calls_in_child);

// The writes to one stream take turns on its lock, outside Boost.Log:
// standard error's, standard output's, and one for any other stream. A write
// may block (standard error a pipe nobody reads), and a fork does not wait
// for it: the child, whose only thread is not writing, starts with the locks
// free.
pthread_mutex_t g_stream_writes[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                      PTHREAD_MUTEX_INITIALIZER};

pthread_mutex_t& writes_to(const std::ostream* stream) {
    return g_stream_writes[stream == &std::cerr ? 0 : stream == &std::cout ? 1 : 2];
}

void renew_stream_writes_in_child() {
    for (pthread_mutex_t& writes : g_stream_writes) {
        writes = PTHREAD_MUTEX_INITIALIZER;
    }
}

const int g_stream_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::log_stream_writes, nullptr, nullptr,
        &renew_stream_writes_in_child);

void write_line_now(std::ostream* stream, const std::string& line) {
    // The line and its newline in one piece: see LineStreamBackend.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    struct Turn {
        explicit Turn(pthread_mutex_t& writes) : m_writes(writes) { pthread_mutex_lock(&m_writes); }
        ~Turn() { pthread_mutex_unlock(&m_writes); }
        pthread_mutex_t& m_writes;
    } turn(writes_to(stream));
    stream->write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream->flush();
}

struct PendingLine {
    std::ostream* stream;
    std::string line;
};

// The lines of the record this thread is writing, while it is inside
// Boost.Log; null otherwise.
thread_local std::vector<PendingLine>* t_pending_lines = nullptr;

// Collects the stream lines of one record while the thread is inside
// Boost.Log, and writes them once it has left.
class PendingLines {
public:
    PendingLines() : m_outer(t_pending_lines) { t_pending_lines = &m_lines; }
    ~PendingLines() {
        t_pending_lines = m_outer;
        for (const PendingLine& pending : m_lines) {
            try {
                write_line_now(pending.stream, pending.line);
            } catch (...) {
                // A stream set to throw: the line is lost, not the thread.
            }
        }
    }
    PendingLines(const PendingLines&) = delete;
    PendingLines& operator=(const PendingLines&) = delete;

private:
    std::vector<PendingLine>* m_outer;
    std::vector<PendingLine> m_lines;
};

bool make_and_hold_logging() {
    // The core. Until a logger exists, Boost.Log's static holder is its only
    // owner and exit would destroy it; each named logger keeps a reference,
    // and the named loggers are never destroyed.
    boost::log::core::get();
    error::get();
    warning::get();
    info::get();
    message::get();
    verbose::get();
    custom::get();
    // What Boost.Log would otherwise make on the first record opened: the
    // repository of attribute names with its default names (every record
    // gets a "Message"), and the per-thread slot where a severity logger
    // puts the severity of the record it opens.
    attributes::names::function();
    boost::log::aux::default_attribute_names::message();
    boost::log::sources::aux::get_severity_level();
    // Registered after all of the above, so it runs before any of it is
    // destroyed.
    std::atexit(stop_logging_at_exit);
    return true;
}

}  // namespace

void hold_logging() {
    static std::atomic<bool> made{false};
    if (made.load(std::memory_order_acquire)) {
        return;
    }
    // Made inside the lock a fork waits for, taken before the guard of the
    // flag below: a child forked meanwhile would find the guard held for
    // good.
    const detail::BoostLogCall call;
    // A plain flag made once: nothing here is destroyed at exit.
    static const bool held = make_and_hold_logging();
    static_cast<void>(held);
    made.store(true, std::memory_order_release);
}

namespace {

// Made as the library loads, before any of its threads or any client: the
// objects Boost.Log makes on first use register their destruction with exit
// as they are made, and an exit that began while a thread made them (the
// first client made on one thread while another returns from main) would
// destroy them under it, before the exit handler that waits for that thread
// was registered.
const bool g_logging_held = (hold_logging(), true);

}  // namespace

SetUpInFlight::SetUpInFlight() : m_entered(enter_record()) {}

SetUpInFlight::~SetUpInFlight() {
    if (m_entered) {
        leave_record();
    }
}

bool would_log(LoggerGetter logger) {
    hold_logging();
    if (!enter_record()) {
        return false;
    }
    bool taken = false;
    try {
        BoostLoggerWrapper& source = logger();
        const detail::BoostLogCall call;
        taken = static_cast<bool>(source.open_record());
    } catch (...) {
        leave_record();
        throw;
    }
    leave_record();
    return taken;
}

namespace detail {

BoostLogCall::BoostLogCall() {
    if (t_log_call_depth++ == 0) {
        pthread_rwlock_rdlock(&g_boost_log_calls);
    }
}

BoostLogCall::~BoostLogCall() {
    if (--t_log_call_depth == 0) {
        pthread_rwlock_unlock(&g_boost_log_calls);
    }
}

void write_stream_line(std::ostream* stream, const std::string& line) {
    if (t_pending_lines != nullptr) {
        t_pending_lines->push_back(PendingLine{stream, line});
        return;
    }
    write_line_now(stream, line);
}

namespace {

struct OpenRecord {
    explicit OpenRecord(boost::log::record&& rec) : record(std::move(rec)), stream(record) {}
    boost::log::record record;
    boost::log::record_ostream stream;
};

}  // namespace

LogSite::LogSite(LoggerGetter logger, attributes::SeverityLevel severity, const char* function) {
    open(logger, &severity, function);
}

LogSite::LogSite(LoggerGetter logger, const char* function) { open(logger, nullptr, function); }

void LogSite::open(LoggerGetter logger, const attributes::SeverityLevel* severity,
                   const char* function) {
    static_assert(sizeof(OpenRecord) <= sizeof(m_storage), "LogSite storage too small");
    static_assert(alignof(OpenRecord) <= alignof(std::max_align_t), "LogSite storage misaligned");
    hold_logging();
    if (!enter_record()) {
        return;
    }
    // Counted in flight from here until the record is written or dropped.
    try {
        m_logger = &logger();
        boost::log::record rec;
        {
            const BoostLogCall call;
            rec = severity != nullptr
                      ? m_logger->open_record(boost::log::keywords::severity = *severity)
                      : m_logger->open_record();
        }
        if (!rec) {
            leave_record();
            return;
        }
        rec.attribute_values().insert(
            attributes::names::function(),
            boost::log::attributes::make_constant(std::string(function)).get_value());
        new (m_storage) OpenRecord(std::move(rec));
    } catch (...) {
        leave_record();
        throw;
    }
    m_open = true;
}

LogSite::~LogSite() {
    if (m_open) {
        // Not pushed: the message expression threw, so the record is dropped.
        std::launder(reinterpret_cast<OpenRecord*>(m_storage))->~OpenRecord();
        leave_record();
    }
}

std::ostream& LogSite::stream() {
    return std::launder(reinterpret_cast<OpenRecord*>(m_storage))->stream.stream();
}

void LogSite::push() {
    if (!m_open) {
        return;
    }
    auto* open_record = std::launder(reinterpret_cast<OpenRecord*>(m_storage));
    open_record->stream.flush();
    open_record->stream.detach_from_record();
    boost::log::record rec = std::move(open_record->record);
    open_record->~OpenRecord();
    m_open = false;
    // Destroyed in reverse order: the lock is released as the call ends,
    // then the record's lines reach their streams, and only then does it stop
    // counting as in flight, so that an exit meanwhile waits for the write.
    struct Leave {
        ~Leave() { leave_record(); }
    } leave;
    const PendingLines lines;
    const BoostLogCall call;
    m_logger->push_record(std::move(rec));
    // Boost.Log may make objects of its own while writing the first record
    // (a sink's formatting, a log file's name): the exit handler, registered
    // again after them, runs before they go. Registered inside the call, so
    // that no thread is inside the C library's list of exit handlers as a
    // fork is made (the child would find its lock held for good).
    if (!g_guarded_after_push.load(std::memory_order_acquire) && !g_guarded_after_push.exchange(true)) {
        std::atexit(stop_logging_at_exit);
    }
}

}  // namespace detail

namespace testability {

void set_exit_wait_ceiling(std::chrono::milliseconds ceiling) { g_exit_wait_ceiling_ms.store(ceiling.count()); }

unsigned exit_waits() { return g_exit_waits.load(); }

}  // namespace testability

}  // namespace common::logging
