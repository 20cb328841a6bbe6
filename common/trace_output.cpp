#include <pthread.h>
#include <unistd.h>

#include <ext/stdio_sync_filebuf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/concurrency.h"
#include "common/logger.h"
#include "common/trace_internal.h"
#include "common/utils.h"

namespace common::diagnostics::tracing {

namespace details {

namespace {

constexpr char TESSEL_TRACE_FOLDER[] = "ZEB_BASECALL_TRACE_FOLDER";

// The context of an enabled domain: formats each line on the calling thread
// and hands it to the background output.
class EnabledTraceContext : public TraceContext {
public:
    EnabledTraceContext(std::string domain_prefix, TraceMode mode)
            : m_domain_prefix(std::move(domain_prefix)), m_trace_mode(mode) {}

    void write_entry(const std::string& name) override {
        post_line(name, [](ActiveTraceContext& output) -> const std::string& { return output.enter_tag(); },
                  [](std::ostringstream&) {});
    }

    void write_exit(const std::string& name) override {
        post_line(name, [](ActiveTraceContext& output) -> const std::string& { return output.leave_tag(); },
                  [](std::ostringstream&) {});
    }

    void write_exit(const std::string& name, std::chrono::nanoseconds duration) override {
        post_line(name, [](ActiveTraceContext& output) -> const std::string& { return output.leave_tag(); },
                  [duration](std::ostringstream& stream) { stream << " " << create_timestamp(duration); });
    }

    void write_message(const std::string& name, const std::string& text) override {
        post_line(name, [](ActiveTraceContext& output) -> const std::string& { return output.trace_tag(); },
                  [&text](std::ostringstream& stream) { stream << " " << text; });
    }

    void write_message(const std::string& name, std::function<std::string()> text) override {
        // The text is made before anything else, and outside the guard
        // below: an empty function is the caller's error and reaches it.
        std::string made;
        try {
            made = text();
        } catch (const std::bad_alloc&) {
            return;  // dropped, as below
        }
        post_line(name, [](ActiveTraceContext& output) -> const std::string& { return output.trace_tag(); },
                  [&made](std::ostringstream& stream) { stream << " " << made; });
    }

    void write_message(const std::string& name, const std::string& text,
                       std::chrono::nanoseconds duration) override {
        post_line(name, [](ActiveTraceContext& output) -> const std::string& { return output.trace_tag(); },
                  [&text, duration](std::ostringstream& stream) {
                      stream << " " << text << " " << create_timestamp(duration);
                  });
    }

    bool is_active() const override { return true; }

private:
    // Formats one line (decoration, then `tail`) and hands it over. A line
    // that cannot be made for want of memory is dropped: tracing must not
    // fail the traced operation, and an exit line is written from a
    // destructor, which must not throw.
    template <typename Tag, typename Tail>
    void post_line(const std::string& name, Tag tag, Tail tail) noexcept {
        try {
            auto& output = ActiveTraceContext::instance();
            std::ostringstream stream;
            output.decorate_message_stream(stream, tag(output), m_domain_prefix + name);
            tail(stream);
            output.post_message(m_trace_mode, stream.str());
        } catch (...) {
            // Only allocations fail here (the streams do not throw).
        }
    }

    std::string m_domain_prefix;
    TraceMode m_trace_mode;
};

std::string folder_from_environment() {
    const char* folder = std::getenv(TESSEL_TRACE_FOLDER);
    return folder != nullptr ? folder : "";
}

}  // namespace

std::string create_timestamp(std::chrono::nanoseconds duration) {
    const std::int64_t n = duration.count();
    const std::int64_t milliseconds = n / 1000000;
    const std::int64_t microseconds = n / 1000 - 1000 * milliseconds;
    std::ostringstream stream;
    stream << milliseconds << "." << std::setw(3) << std::setfill('0') << microseconds << "ms ";
    return stream.str();
}

std::shared_ptr<TraceContext> create_trace_context(std::string domain_name) {
    auto& configuration = TraceConfiguration::instance();
    // A domain first used once the process is ending traces as configured:
    // its lines are written on the calling thread then (see
    // ActiveTraceContext::instance).
    const TraceMode mode = configuration.resolve_trace_mode(domain_name);
    if (mode == TraceMode::none) {
        return configuration.disabled_context();
    }
    if (mode == TraceMode::verbose_log && !common::logging::would_log(&common::logging::verbose::get)) {
        return configuration.disabled_context();
    }
    return std::make_shared<EnabledTraceContext>(domain_name + "::", mode);
}

namespace {

// Writes all of `text` to the descriptor, as far as it takes it.
bool write_all(int descriptor, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, text, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The line and its newline go to the stream in one piece, then it is
// flushed. Standard error is unbuffered: written apart, they would reach it
// as two writes, and another thread's or process's output could land
// between them.
//
// A standard stream still on its C stream (the usual case) gets the line
// straight on the C stream's descriptor, after what the C stream holds and
// under its lock, so the line never waits in the C stream's buffer: exit()
// flushes those buffers without taking their locks, and a line another
// thread had put there while the process ended could be written twice. A
// stream the program has pointed elsewhere gets the line as any stream does.
void write_whole_line(std::ostream& stream, const std::string& line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    if (auto* const synced = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(stream.rdbuf())) {
        std::FILE* const file = synced->file();
        ::flockfile(file);
        const bool written = ::fflush_unlocked(file) == 0 && write_all(::fileno(file), whole.data(), whole.size());
        ::funlockfile(file);
        if (!written) {
            stream.setstate(std::ios::badbit);
        }
        return;
    }
    stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream.flush();
}

// The instance once made. Read by the fork handler, which must not wait.
std::atomic<ActiveTraceContext*> made_instance{nullptr};

// Held while the instance is made, which a fork waits for: making it reads
// the environment, starts the tracing thread and registers the exit handler
// that stops it, and a child forked meanwhile would find a guard, or the C
// library's list of exit handlers, held for good. The child finds the
// instance made or not begun.
std::mutex g_making_instance;

// Guards the lines held while the exit stops the worker (and the move to
// writing directly). Held only to add to them or take them: nothing is
// written, logged or waited for under it, so a fork may take it.
std::mutex g_held_mutex;

// Counts a thread that has read the phase as `worker` until it has queued
// its task (see m_posting).
class Posting {
public:
    explicit Posting(std::atomic<unsigned>& count) : m_count(count) { m_count.fetch_add(1); }
    ~Posting() { m_count.fetch_sub(1); }
    Posting(const Posting&) = delete;
    Posting& operator=(const Posting&) = delete;

private:
    std::atomic<unsigned>& m_count;
};

void take_making_instance() { g_making_instance.lock(); }

void release_making_instance() { g_making_instance.unlock(); }

}  // namespace

void ActiveTraceContext::take_held_lines() {
    take_making_instance();
    g_held_mutex.lock();
}

void ActiveTraceContext::release_held_lines() {
    g_held_mutex.unlock();
    release_making_instance();
}

const int ActiveTraceContext::s_fork_handlers = corvid::utils::concurrency::take_at_fork(
        corvid::utils::concurrency::ForkOrder::trace_output, &ActiveTraceContext::take_held_lines,
        &ActiveTraceContext::release_held_lines, [] {
            ActiveTraceContext::continue_in_forked_child();
            ActiveTraceContext::release_held_lines();
        });

ActiveTraceContext& ActiveTraceContext::instance() {
    // Never destroyed (see the class comment); the worker is stopped at exit.
    // The exit handler is registered under the same lock, once the instance
    // is made: it uses the instance.
    return corvid::utils::concurrency::made_under(made_instance, g_making_instance, [] {
        // Once the process is ending no worker is started while the exit
        // handlers run, and no handler is registered: lines are written on
        // the calling thread, as after the exit stopped the worker. An exit
        // that begins meanwhile waits until the worker is started and its
        // handler registered.
        const common::logging::SetUpInFlight set_up;
        auto* const made = new ActiveTraceContext(static_cast<bool>(set_up));
        if (set_up) {
            std::atexit(&ActiveTraceContext::shut_down_at_exit);
        }
        return made;
    });
}

void ActiveTraceContext::continue_in_forked_child() {
    // The worker is not in the child: waiting for it would never end, and
    // its queue would only grow. Lines are written on the calling thread, as
    // after exit, and exit has nothing to join. Lines the parent held while
    // its exit stopped the worker are the parent's to write. Runs with the
    // held lines' lock taken.
    ActiveTraceContext* const made = made_instance.load(std::memory_order_acquire);
    if (made != nullptr) {
        made->m_phase.store(Phase::direct);
        if (!made->m_held.empty()) {
            // Kept, not destroyed: a replaced writer among them may belong
            // to code the child cannot run (a thread it does not have).
            static auto* const parents_lines = new std::vector<std::function<void()>>();
            parents_lines->swap(made->m_held);
        }
    }
}

ActiveTraceContext::ActiveTraceContext(bool with_worker)
        : m_trace_folder(folder_from_environment()),
          m_custom_writer([](const std::string&) {}),
          m_stdout_writer([](const std::string& line) { write_whole_line(std::cout, line); }),
          m_stderr_writer([](const std::string& line) { write_whole_line(std::cerr, line); }),
          m_boost_writer([](const std::string& line) { SL_LOG(verbose) << line; }),
          m_trace_file_writer([this](const std::string& line) { write_to_trace_file(line); }),
          m_win_dbg_out_writer([](const std::string&) {}) {
    if (with_worker) {
        m_active_object.emplace("tracing");
    } else {
        m_phase.store(Phase::direct);
    }
}

void ActiveTraceContext::shut_down_at_exit() {
    ActiveTraceContext& output = instance();
    if (output.m_phase.load() != Phase::worker) {
        return;  // a forked child: the worker was its parent's
    }
    // From here what is handed over is held. A thread that read the phase
    // before has its task queued before the stop, as the wait sees.
    output.m_phase.store(Phase::closing);
    while (output.m_posting.load() != 0) {
        std::this_thread::yield();  // a queuing takes the queue's lock, no more
    }
    // Writes every line queued so far, then stops the worker.
    output.m_active_object->join();
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        output.m_phase.store(Phase::direct);
    }
    // What was held, in order; threads writing directly from now on write it
    // first if they come before this.
    output.write_directly(nullptr);
}

std::ostringstream& ActiveTraceContext::decorate_message_stream(std::ostringstream& stream,
                                                                const std::string& tag,
                                                                const std::string& scope) {
    const auto handle = reinterpret_cast<std::uintptr_t>(reinterpret_cast<void*>(pthread_self()));
    stream << create_timestamp(std::chrono::steady_clock::now().time_since_epoch()) << " "
           << "thread:0x" << std::hex << handle << std::dec << " " << scope << " " << tag;
    return stream;
}

void ActiveTraceContext::submit(std::function<void()> task) {
    if (m_phase.load() == Phase::worker) {
        // Counted before the phase is read again: either the exit sees this
        // thread counted and waits until its task is queued, or this thread
        // sees the exit begun.
        const Posting posting(m_posting);
        if (m_phase.load() == Phase::worker) {
            m_active_object->send(std::move(task));
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        if (m_phase.load() == Phase::closing) {
            m_held.push_back(std::move(task));
            return;
        }
    }
    write_directly(std::move(task));
}

std::vector<std::function<void()>> ActiveTraceContext::write_directly(std::function<void()> task) {
    std::vector<std::function<void()>> ran;
    {
        std::lock_guard<std::mutex> lock(m_late_write_mutex);
        {
            std::lock_guard<std::mutex> held_lock(g_held_mutex);
            // Room for `task` too: nothing below fails once a task has run.
            m_held.reserve(m_held.size() + 1);
            ran.swap(m_held);
        }
        for (auto& held : ran) {
            held();
        }
        if (task) {
            task();
            ran.push_back(std::move(task));
        }
    }
    return ran;
}

void ActiveTraceContext::post_message(TraceMode mode, const std::string& line) {
    submit([this, mode, line] { write_line(mode, line); });
}

void ActiveTraceContext::write_line(TraceMode mode, const std::string& line) noexcept {
    // The worker must survive a failing writer: one lost line is better
    // than losing every later one.
    try {
        switch (mode) {
        case TraceMode::verbose_log: m_boost_writer(line); break;
        case TraceMode::trace_file: m_trace_file_writer(line); break;
        case TraceMode::std_out: m_stdout_writer(line); break;
        case TraceMode::std_err: m_stderr_writer(line); break;
        case TraceMode::win_dbg_out: m_win_dbg_out_writer(line); break;
        case TraceMode::custom: m_custom_writer(line); break;
        default: break;
        }
    } catch (const std::exception& e) {
        report_error("trace line dropped: ", e.what());
    } catch (...) {
        // A custom writer may throw anything; an exception escaping here
        // would end the only worker and every later line would be lost.
        report_error("trace line dropped: ", "unknown error");
    }
}

void ActiveTraceContext::report_error(const char* what, const char* reason) noexcept {
    try {
        SL_LOG(error) << what << reason;
    } catch (...) {
        // No memory for the report either: the line is dropped unreported.
    }
}

void ActiveTraceContext::set_custom_writer(Writer writer) {
    if (!writer) {
        // An empty writer would fail on every line; keep the lines going nowhere.
        writer = [](const std::string&) {};
    }
    // Swapped, so that the replaced writer is destroyed with the task, after
    // any lock is released (it may trace from its destructor).
    submit([this, writer = std::move(writer)]() mutable noexcept { m_custom_writer.swap(writer); });
}

void ActiveTraceContext::set_file_tracing_info(std::string folder, std::string unique_id) {
    submit([this, folder = std::move(folder), unique_id = std::move(unique_id)]() noexcept {
        // Run by the worker, which an escaping exception would end.
        try {
            if (m_trace_folder.empty()) {
                m_trace_folder = folder;
            }
            if (!unique_id.empty()) {
                m_unique_id_suffix = "_" + unique_id;
            }
        } catch (...) {
            report_error("trace folder and id not set: ", "out of memory");
        }
    });
}

void ActiveTraceContext::flush() {
    if (m_phase.load() == Phase::worker) {
        // Counted as a queuing is: the exit does not stop the worker under
        // a flush that has not yet queued its barrier.
        const Posting posting(m_posting);
        if (m_phase.load() == Phase::worker) {
            m_active_object->flush();
            return;
        }
    }
    // The exit is stopping the worker, which writes what was queued before
    // it, and then writes what was held; or has done so. Once it has, a
    // line handed over before this call is written, or being written by
    // the thread that handed it over.
    {
        std::unique_lock<std::mutex> lock(g_held_mutex);
        if (m_phase.load() == Phase::closing) {
            // The exit is under way on another thread: it writes the rest.
            return;
        }
    }
    write_directly(nullptr);
}

std::string ActiveTraceContext::make_trace_file_prefix() const {
    const std::time_t now = std::time(nullptr);
    const struct tm utc = common::gmtime_threadsafe(&now);
    char stamp[64] = {};
    std::strftime(stamp, sizeof(stamp), "%F_T%H-%M-%S", &utc);
    return common::executable_path().stem().string() + m_unique_id_suffix + "_" + stamp + "_";
}

void ActiveTraceContext::write_to_trace_file(const std::string& line) {
    if (m_trace_file.is_open()) {
        if (m_trace_file.fail()) {
            set_next_trace_ofstream();
        } else {
            const auto position = static_cast<std::uint64_t>(
                    static_cast<std::streamoff>(m_trace_file.tellp()));
            if (position >= m_max_trace_file_size) {
                set_next_trace_ofstream();
            }
        }
    }
    if (!m_trace_file.is_open()) {
        m_trace_file_prefix = make_trace_file_prefix();
        set_next_trace_ofstream();
    }
    if (m_trace_file.is_open()) {
        m_trace_file << line << '\n';
        m_trace_file.flush();
    }
}

void ActiveTraceContext::set_next_trace_ofstream() {
    if (m_trace_file.is_open()) {
        m_trace_file.close();
    }
    if (m_trace_folder.empty()) {
        return;
    }
    const std::string name =
            m_trace_file_prefix + std::to_string(m_trace_file_index) + m_trace_file_extension;
    ++m_trace_file_index;
    m_trace_file.clear();
    m_trace_file.open(std::filesystem::path(m_trace_folder) / name, std::ios::out | std::ios::app);
}

}  // namespace details

void flush() { details::ActiveTraceContext::instance().flush(); }

}  // namespace common::diagnostics::tracing
