#pragma once

// Inside of the tracing implementation, shared by its source files only:
// the configuration table and the background trace output.

#include <atomic>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/active_object.h"
#include "common/trace.h"

namespace common::diagnostics::tracing::details {

// The process-wide table of trace domain entries. Made on first use, when
// the file named by ZEB_BASECALL_TRACE_CONFIG is read. Thread-safe: a client
// may be set up while another client's threads make their domain contexts.
class TraceConfiguration {
public:
    static TraceConfiguration& instance();

    // Reads configuration lines to the end of the stream and adds them.
    void configure_trace_domains_impl(std::istream& stream);
    void add_trace_domain_mode(std::string domain, TraceMode mode);
    // The mode the entries give a domain, exclusions not applied.
    TraceMode get_domain_trace_mode(const std::string& domain) const;
    // Exclusions applied: none for excluded domains.
    TraceMode resolve_trace_mode(const std::string& domain) const;

    void clear();
    bool empty() const;
    TraceMode default_trace_mode() const;
    void set_default_trace_mode(TraceMode mode);
    // Clears the table and adds the lines of the stream, as one change.
    void replace(std::istream& stream);
    // Reads the stream only when the table is still empty, as one change.
    void configure_if_empty(std::istream& stream);
    // Clears the table and adds the comma-separated domains in the default mode.
    void replace_with_domains(const std::string& domains);

    const std::shared_ptr<TraceContext>& disabled_context() const { return m_disabled_context; }

private:
    TraceConfiguration();

    void add_locked(std::string domain, TraceMode mode);
    void add_lines_locked(std::istream& stream);
    void clear_locked();
    TraceMode lookup_locked(const std::string& domain) const;

    // Guarded by a process-wide lock of trace_configuration.cpp.
    std::map<std::string, TraceMode, std::greater<std::string>> m_prefix_modes;
    std::map<std::string, TraceMode, std::greater<std::string>> m_domain_modes;
    std::set<std::string, std::greater<std::string>> m_excluded_prefixes;
    std::set<std::string, std::greater<std::string>> m_excluded_domains;
    TraceMode m_default_trace_mode = TraceMode::verbose_log;
    std::shared_ptr<TraceContext> m_disabled_context;
};

// The stamp of a duration: milliseconds, '.', three digits of microseconds,
// "ms ".
std::string create_timestamp(std::chrono::nanoseconds duration);

// The process-wide trace output: every line is written by one background
// worker, "tracing", in the order lines were handed over. Made on first use
// and never destroyed, so that late objects can still trace during process
// exit. At exit the worker writes what is queued and stops; lines and
// set-ups handed over while it stops are held and written by the exit right
// after, and those that come later are written directly on the calling
// thread, each thread's in the order it handed them over. A forked child has
// no worker (it was the parent's thread): it writes every line directly, as
// does an output first made once the process is ending (a domain enabled
// before the exit whose first line comes during it).
class ActiveTraceContext {
public:
    using Writer = std::function<void(const std::string&)>;

    static ActiveTraceContext& instance();

    void post_message(TraceMode mode, const std::string& line);
    std::ostringstream& decorate_message_stream(std::ostringstream& stream, const std::string& tag,
                                                const std::string& scope);
    void set_custom_writer(Writer writer);
    void set_file_tracing_info(std::string folder, std::string unique_id);
    void flush();

    const std::string& enter_tag() const { return m_enter_tag; }
    const std::string& leave_tag() const { return m_leave_tag; }
    const std::string& trace_tag() const { return m_trace_tag; }

private:
    // Without a worker, every line is written on the calling thread.
    explicit ActiveTraceContext(bool with_worker);
    ~ActiveTraceContext() = delete;

    // Who writes: the worker; nobody for a moment, while the exit stops the
    // worker (what comes is held); then the threads that hand lines over.
    enum class Phase : int { worker, closing, direct };

    static void shut_down_at_exit();
    static void continue_in_forked_child();
    static void take_held_lines();
    static void release_held_lines();
    // What a fork does for the making of the instance (see instance()).
    static const int s_fork_handlers;

    // Hands a task that writes a line, or changes where lines go, to
    // whoever writes now: queued for the worker, held while the exit stops
    // it, or run on the calling thread after that.
    void submit(std::function<void()> task);
    // Runs what was held while the exit stopped the worker, then `task` if
    // any, on the calling thread. Returns what ran, to be destroyed by the
    // caller once it holds no lock.
    std::vector<std::function<void()>> write_directly(std::function<void()> task);
    void write_line(TraceMode mode, const std::string& line) noexcept;
    static void report_error(const char* what, const char* reason) noexcept;
    void write_to_trace_file(const std::string& line);
    void set_next_trace_ofstream();
    std::string make_trace_file_prefix() const;

    const std::string m_enter_tag = "[ENTER] ";
    const std::string m_leave_tag = "[LEAVE] ";
    const std::string m_trace_tag = "[TRACE] ";
    const std::string m_trace_file_extension = ".trace";
    const std::uint64_t m_max_trace_file_size = 7340032;

    // Touched only by tasks on the worker (or, once the worker is stopped,
    // under m_late_write_mutex).
    std::uint64_t m_trace_file_index = 0;
    std::ofstream m_trace_file;
    std::string m_trace_folder;
    std::string m_unique_id_suffix;
    std::string m_trace_file_prefix;
    Writer m_custom_writer;
    Writer m_stdout_writer;
    Writer m_stderr_writer;
    Writer m_boost_writer;
    Writer m_trace_file_writer;
    Writer m_win_dbg_out_writer;

    std::atomic<Phase> m_phase{Phase::worker};
    // Threads between reading the phase as `worker` and queuing their task:
    // the exit stops the worker only once none is left, so that no task is
    // queued behind the stop, where it would never run.
    std::atomic<unsigned> m_posting{0};
    // What was handed over while the exit stopped the worker, in order;
    // guarded by a process-wide lock of trace_output.cpp, which a fork takes.
    std::vector<std::function<void()>> m_held;
    // Serialises the writing once the worker is stopped.
    std::mutex m_late_write_mutex;

    // None when made once the process was ending (then the phase is direct).
    std::optional<ActiveObject> m_active_object;
};

}  // namespace common::diagnostics::tracing::details
