// The standalone test server as a program: how --parent ties it to the
// process that started it, and how it refuses a numeric option or item it
// cannot take. Each server runs as a process of its own; waits are bounded
// by what the server or the process under test does, with generous ceilings
// that only a fault reaches.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_tools/request_broker.h"

#ifndef TEST_SERVER_PROGRAM
#error "TEST_SERVER_PROGRAM must name the test server executable"
#endif

namespace {

using ipc_tools::Message;
using ipc_tools::MessageType;
using namespace std::chrono_literals;

// What only a fault takes: a server that does not stop, a process that does
// not report.
constexpr auto CEILING = 60s;
constexpr const char* LISTENING = "test_server listening on ";
constexpr const char* STOPPED = "test_server stopped after ";

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) {
            close(read);
            read = -1;
        }
    }
    void close_write() {
        if (write >= 0) {
            close(write);
            write = -1;
        }
    }
};

// Waits until `fd` has something to read or is at its end; false after
// `bound` without either.
bool wait_readable(int fd, std::chrono::milliseconds bound) {
    pollfd item{fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&item, 1, static_cast<int>(bound.count()));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// The lines a process writes to a pipe.
class LineReader {
public:
    enum class Got { line, end, nothing };

    explicit LineReader(int fd) : m_fd(fd) {}

    // The next line, its end, or nothing within `bound` of a silent pipe.
    Got next(std::string& line, std::chrono::milliseconds bound = CEILING) {
        for (;;) {
            const auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return Got::line;
            }
            if (m_ended) {
                line = m_buffer;
                m_buffer.clear();
                return line.empty() ? Got::end : Got::line;
            }
            if (!wait_readable(m_fd, bound)) {
                return Got::nothing;
            }
            fill();
        }
    }

    // Whether the process wrote more or closed the pipe, without waiting.
    bool has_news() {
        if (!m_buffer.empty() || m_ended) {
            return true;
        }
        if (wait_readable(m_fd, 0ms)) {
            fill();
        }
        return !m_buffer.empty() || m_ended;
    }

    // Everything up to the end, or to `bound` of silence.
    std::string rest(std::chrono::milliseconds bound = CEILING) {
        std::string all;
        std::string line;
        while (next(line, bound) == Got::line) {
            all += line + "\n";
        }
        return all;
    }

private:
    void fill() {
        char chunk[4096];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            m_ended = true;
        }
    }

    int m_fd;
    std::string m_buffer;
    bool m_ended = false;
};

// The argument vector of the server program, built before a fork so that
// the child only makes calls that are safe there.
class ServerArgs {
public:
    explicit ServerArgs(std::vector<std::string> args) : m_args(std::move(args)) {
        m_argv.push_back(const_cast<char*>(TEST_SERVER_PROGRAM));
        for (std::string& arg : m_args) {
            m_argv.push_back(arg.data());
        }
        m_argv.push_back(nullptr);
    }
    char* const* argv() const { return m_argv.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
};

// Starts the server with its standard output (and, when given, its
// standard error) on the given descriptors.
pid_t spawn(const ServerArgs& args, int out, int err = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        if (err >= 0) {
            dup2(err, STDERR_FILENO);
        }
        execv(TEST_SERVER_PROGRAM, args.argv());
        _exit(127);
    }
    return pid;
}

pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// --parent

// Which thread of the parent process starts the server, and what becomes of
// it before the process ends.
enum class Starter {
    main_thread,               // and lives on
    thread_that_returns,       // a second thread, joined at once
    main_thread_that_exits,    // the main thread, which then ends while a second one goes on
};
enum class Ending { killed, exits };

// Whether thread `tid` of this process has ended as far as the kernel is
// concerned: its children have gone to another parent by then. Waits for
// it up to the ceiling.
bool thread_gone(pid_t tid) {
    const auto until = std::chrono::steady_clock::now() + CEILING;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) {
            return true;
        }
        const auto name_end = text.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < text.size() &&
            (text[name_end + 2] == 'Z' || text[name_end + 2] == 'X')) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Reports `server` (-1: the starting thread never went) and the server's
// first line, then waits for the word to end, or for the end of the test
// process, which closes `command`.
[[noreturn]] void report_and_wait(int report, int command, pid_t server, const std::string& first_line) {
    const std::string text = first_line + "\n";
    (void)!write(report, &server, sizeof server);
    (void)!write(report, text.data(), text.size());
    char order = 0;
    while (read(command, &order, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// The server's first line, read a byte at a time: what follows it stays in
// the pipe for the test process, which holds the pipe too.
std::string first_line_of(int server_out) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = read(server_out, &c, 1);
        if (got == 1 && c != '\n') {
            line.push_back(c);
        } else if (got == 1 || got == 0 || errno != EINTR) {
            return line;
        }
    }
}

// The parent process: starts the server with --parent (its standard output
// on the pipe `server_out`) from the thread `starter` says, which waits for
// the server to listen, as a program would, before it goes its way. Reports
// the server's process id and first line on `report` once that thread is
// gone where it ends, then ends when told on `command`. Never returns.
[[noreturn]] void be_parent(Starter starter, const Pipe& server_out, int report, int command) {
    const ServerArgs args({"--parent", std::to_string(getpid())});
    pid_t server = -1;
    pid_t starting_thread = -1;
    std::string listening;
    const auto start = [&] {
        server = spawn(args, server_out.write);
        close(server_out.write);
        // By then the server has asked to be told of its parent's end.
        listening = first_line_of(server_out.read);
        starting_thread = this_thread_id();
    };
    switch (starter) {
        case Starter::main_thread:
            start();
            report_and_wait(report, command, server, listening);
        case Starter::thread_that_returns: {
            std::thread thread(start);
            thread.join();
            report_and_wait(report, command, thread_gone(starting_thread) ? server : -1, listening);
        }
        case Starter::main_thread_that_exits: {
            start();
            const pid_t main_thread = starting_thread;
            std::thread([=] {
                report_and_wait(report, command, thread_gone(main_thread) ? server : -1, listening);
            }).detach();
            // The main thread alone ends, as pthread_exit would end it but
            // without unwinding the test's frames in this forked copy.
            syscall(SYS_exit, 0);
        }
    }
    _exit(1);
}

// Ends what a test of --parent leaves behind: the parent process, and the
// server if it was not seen to end.
struct ParentCleanup {
    pid_t parent = -1;
    pid_t server = -1;
    ~ParentCleanup() {
        if (server > 0) {
            kill(server, SIGKILL);
        }
        if (parent > 0) {
            kill(parent, SIGKILL);
            waitpid(parent, nullptr, 0);
        }
    }
};

const char* name_of(Starter starter) {
    switch (starter) {
        case Starter::main_thread: return "main_thread";
        case Starter::thread_that_returns: return "thread_that_returns";
        case Starter::main_thread_that_exits: return "main_thread_that_exits";
    }
    return "?";
}

// Names in test listings.
void PrintTo(Starter starter, std::ostream* out) { *out << name_of(starter); }
void PrintTo(Ending ending, std::ostream* out) { *out << (ending == Ending::killed ? "killed" : "exits"); }

class ServerParent : public ::testing::TestWithParam<std::tuple<Starter, Ending>> {};

// A server started with --parent PID lives as long as process PID, whichever
// of its threads started it and whether that thread ended, and stops once
// the process ends, by SIGKILL as by exit.
TEST_P(ServerParent, the_server_lives_as_long_as_the_parent_process) {
    const auto [starter, ending] = GetParam();
    Pipe server_out;
    Pipe report;
    Pipe command;
    // The parent process is a copy of this one that uses only what a fork
    // keeps working: the allocator, new threads, plain system calls.
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        be_parent(starter, server_out, report.write, command.read);
    }
    ParentCleanup cleanup{parent};
    server_out.close_write();
    report.close_write();
    command.close_read();

    ASSERT_TRUE(wait_readable(report.read, CEILING)) << "the parent process reported nothing";
    pid_t server = -1;
    ASSERT_EQ(read(report.read, &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ASSERT_GT(server, 0) << "the thread that started the server did not end";
    cleanup.server = server;
    std::string line;
    ASSERT_EQ(LineReader(report.read).next(line), LineReader::Got::line);
    ASSERT_EQ(line.rfind(LISTENING, 0), 0u) << line;
    const std::string endpoint = line.substr(std::string(LISTENING).size());
    LineReader out(server_out.read);

    // The thread that started the server has ended (or, for main_thread,
    // lives on), so the kernel has told the server already. The server
    // answers, and says nothing more, for a while after: a server that
    // took the thread's end for its parent's stopped within moments, where a
    // stop is the line "stopped" and the end of its output.
    ipc_tools::RequestBroker broker;
    bool connected = false;
    const auto answers = [&]() -> std::string {
        // Asked again after each second without an answer, while the
        // server runs: a slow answer is no fault, a stop is.
        const auto until = std::chrono::steady_clock::now() + CEILING;
        while (std::chrono::steady_clock::now() < until) {
            if (out.has_news()) {
                return "the server stopped while its parent lives:\n" + out.rest();
            }
            try {
                if (!connected) {
                    broker.prepare_connection(endpoint, 1000);
                    connected = true;
                }
                Message ping(MessageType::HEARTBEAT_PING, "0", 0, "");
                Message reply;
                broker.send_request(ping, reply);
                return reply.get_type() == MessageType::HEARTBEAT_ECHO ? "" : "not an echo";
            } catch (const ipc_tools::TimeoutError&) {
                connected = false;
            }
        }
        return "the server has not answered for 60 s";
    };
    const auto watched_from = std::chrono::steady_clock::now();
    const auto watch_for = starter == Starter::main_thread ? 0s : 6s;
    int answered = 0;
    while (answered < 20 || std::chrono::steady_clock::now() - watched_from < watch_for) {
        const std::string fault = answers();
        ASSERT_TRUE(fault.empty()) << fault << "(" << answered
                                   << " answers after the thread that started the server ended)";
        ++answered;
        std::this_thread::sleep_for(20ms);
    }

    if (ending == Ending::killed) {
        ASSERT_EQ(kill(parent, SIGKILL), 0);
    } else {
        ASSERT_EQ(write(command.write, "x", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    cleanup.parent = -1;
    EXPECT_TRUE(ending == Ending::killed ? WIFSIGNALED(status) : WIFEXITED(status)) << status;

    // It stops as it does on SIGTERM: its last line, then the end of its
    // output, which only its end closes.
    LineReader::Got got = out.next(line);
    ASSERT_NE(got, LineReader::Got::nothing) << "the server still runs 60 s after its parent process ended";
    ASSERT_EQ(got, LineReader::Got::line) << "the server ended without its last line";
    EXPECT_EQ(line.rfind(STOPPED, 0), 0u) << line;
    got = out.next(line);
    ASSERT_NE(got, LineReader::Got::nothing) << "the server still runs 60 s after its parent process ended";
    EXPECT_EQ(got, LineReader::Got::end) << line;
    cleanup.server = -1;
}

INSTANTIATE_TEST_SUITE_P(
        Starters, ServerParent,
        ::testing::Combine(::testing::Values(Starter::main_thread, Starter::thread_that_returns,
                                             Starter::main_thread_that_exits),
                           ::testing::Values(Ending::killed, Ending::exits)),
        [](const ::testing::TestParamInfo<std::tuple<Starter, Ending>>& info) {
            return std::string(name_of(std::get<0>(info.param))) +
                   (std::get<1>(info.param) == Ending::killed ? "_then_killed" : "_then_exits");
        });

// ---------------------------------------------------------------------------
// Numeric options

// How a run of the server went: it listened (and was stopped by SIGTERM),
// or it ended by itself.
struct ServerRun {
    bool listened = false;
    int status = 0;
    std::string out;
    std::string err;
};

ServerRun run_server(const std::vector<std::string>& arguments) {
    ServerRun run;
    Pipe out;
    Pipe err;
    const ServerArgs args(arguments);
    const pid_t pid = spawn(args, out.write, err.write);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    out.close_write();
    err.close_write();
    LineReader out_lines(out.read);
    std::string line;
    const LineReader::Got got = out_lines.next(line);
    if (got == LineReader::Got::line) {
        run.out = line + "\n";
        run.listened = line.rfind(LISTENING, 0) == 0;
        if (run.listened) {
            kill(pid, SIGTERM);
        }
    } else if (got == LineReader::Got::nothing) {
        ADD_FAILURE() << "the server neither listened nor ended";
        kill(pid, SIGKILL);
    }
    run.out += out_lines.rest();
    run.err = LineReader(err.read).rest();
    waitpid(pid, &run.status, 0);
    return run;
}

// An option (or an item of one) that takes a number: the text around the
// number in the option's argument, values it refuses, and one at the edge
// of its range that it takes.
struct NumericOption {
    const char* name;  // of the test
    std::string option;
    std::string before;
    std::string after;
    std::vector<std::string> refused;
    std::string taken;  // "": none to try here
};

// The values every option is tried with, besides those of its own range.
const std::vector<std::string> NOT_NUMBERS = {"12x", "abc", "", " 12", "+12", "99999999999999999999"};

std::vector<NumericOption> numeric_options() {
    const std::string parent = std::to_string(getpid());
    const std::string int64_max = "9223372036854775807";
    const std::string above_int64 = "9223372036854775808";
    return {
            {"port", "--port", "", "", {"70000", "65536", "-1"}, "0"},
            {"parent", "--parent", "", "", {"0", "-1", "4294967297", "2147483648"}, parent},
            {"config_loading", "--config", "m,loading=", "", {"1000000", "-1"}, "999999"},
            {"index_loading", "--index", "/refs/x.fasta,loading=", "", {"1000000", "-1"}, "999999"},
            {"bed_loading", "--bed", "/refs/x.bed,loading=", "", {"1000000", "-1"}, "0"},
            {"barcode_first", "--barcode-kit", "K,first=", "", {"2147483648", "-2147483649"}, "-2147483648"},
            {"barcode_last", "--barcode-kit", "K,last=", "", {"2147483648", "-2147483649"}, "2147483647"},
            {"max_reads", "--basecaller", "max_reads=", "", {"-1", above_int64}, int64_max},
            {"max_samples", "--basecaller", "max_samples=", "", {"-1", above_int64}, "0"},
            {"polls_before_ready", "--basecaller", "polls_before_ready=", "", {"4294967296", "-1"}, "4294967295"},
            {"called_block_bases", "--basecaller", "called_block_bases=", "", {"0", "-1", above_int64}, "1"},
            {"max_batch_reads", "--basecaller", "max_batch_reads=", "", {"-1", above_int64}, int64_max},
            {"split_pieces", "--fault", "split:", "@1", {"1", "1000001", "-1", "70000000"}, "1000000"},
            {"fault_read", "--fault", "lose@", "", {"0", "-1", above_int64}, int64_max},
            {"fault_every_kth", "--fault", "lose@%", "", {"0", "-1", above_int64}, "1"},
            {"rule_occurrence", "--on", "QUERY#", "=silence", {"0", "-1", "1000000000"}, "999999999"},
            {"rule_occurrence_onward", "--on", "QUERY#", "+=silence", {"0", "-1", "1000000000"}, "1"},
            {"late_delay", "--on", "QUERY=late@", "", {"-1", "1000000000"}, "999999999"},
            {"reply_delay", "--on", "QUERY=NONE_PENDING@", "", {"-1", "1000000000"}, "0"},
    };
}

void PrintTo(const NumericOption& option, std::ostream* out) {
    *out << option.option << ' ' << option.before << 'N' << option.after;
}

class ServerNumericOption : public ::testing::TestWithParam<NumericOption> {};

// A value that is no number, or lies outside the option's range, stops the
// server before it listens, with status 2 and one line naming the option
// and the value as given; a value at the edge of the range is taken.
TEST_P(ServerNumericOption, a_value_it_cannot_take_is_refused_by_name) {
    const NumericOption& option = GetParam();
    std::vector<std::string> refused = option.refused;
    refused.insert(refused.end(), NOT_NUMBERS.begin(), NOT_NUMBERS.end());
    for (const std::string& value : refused) {
        const std::string argument = option.before + value + option.after;
        SCOPED_TRACE(option.option + " '" + argument + "'");
        const ServerRun run = run_server({option.option, argument});
        EXPECT_FALSE(run.listened) << run.out;
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.err;
        EXPECT_EQ(run.err.rfind("test_server: " + option.option + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("'" + argument + "'"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    const ServerRun run = run_server({option.option, option.before + option.taken + option.after});
    EXPECT_TRUE(run.listened) << option.taken << ": " << run.err;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

INSTANTIATE_TEST_SUITE_P(Options, ServerNumericOption, ::testing::ValuesIn(numeric_options()),
                         [](const ::testing::TestParamInfo<NumericOption>& info) { return info.param.name; });

// Port 0 is a free one, as in a ZeroMQ endpoint: the server names the port
// it took.
TEST(ServerPort, port_0_is_a_free_port) {
    const ServerRun run = run_server({"--port", "0"});
    ASSERT_TRUE(run.listened) << run.err;
    const std::string prefix = std::string(LISTENING) + "tcp://127.0.0.1:";
    ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << run.out;
    const std::string port = run.out.substr(prefix.size(), run.out.find('\n') - prefix.size());
    EXPECT_NE(port, "0");
    EXPECT_GT(std::stoi(port), 0) << port;
}

}  // namespace
