// Streams reads through a basecall server and checks that every one comes
// back: starts the project's test server on loopback (unless given the
// address of a server), connects with a basecalling configuration, passes a
// few thousand reads of mixed lengths from several threads while a collector
// takes the called reads, finishes, disconnects and prints a summary. Exits
// with 1 when it cannot connect or a read was not passed, did not come back
// called (or too short to call) or came back twice, 2 on a usage error;
// `stream_reads --help` lists the options and their defaults.
//
// Uses only the installed public interface of libstrandlink.

#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/server_query.h"
#include "apps/strandlink.h"

extern char** environ;

namespace po = boost::program_options;

namespace {

using Clock = std::chrono::steady_clock;

// Where the test server was built, when this program was built with it.
#ifdef STRANDLINK_TEST_SERVER_PATH
const char* const BUILT_TEST_SERVER = STRANDLINK_TEST_SERVER_PATH;
#else
const char* const BUILT_TEST_SERVER = "";
#endif

// One line at a time, whole and flushed at once, whichever thread writes it:
// the output is readable through a pipe or in a log file as it happens.
std::mutex output_mutex;

void say(const std::string& line, std::ostream& out = std::cout) {
    std::lock_guard<std::mutex> lock(output_mutex);
    out << line << std::endl;
}

// A whole decimal number in [Min, Max]: no sign, no fraction, no exponent,
// no trailing text.
template <std::uint64_t Min, std::uint64_t Max>
struct Whole {
    std::uint64_t value = Min;
};

template <std::uint64_t Min, std::uint64_t Max>
std::ostream& operator<<(std::ostream& out, const Whole<Min, Max>& whole) {
    return out << whole.value;
}

// Read by Boost.Program_options for options of type Whole; the range goes
// into the message, the option's name is added by the parser.
template <std::uint64_t Min, std::uint64_t Max>
void validate(boost::any& target, const std::vector<std::string>& values, Whole<Min, Max>*, int) {
    po::validators::check_first_occurrence(target);
    const std::string& text = po::validators::get_single_string(values);
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (text.empty() || failure != std::errc() || stop != end || value < Min || value > Max) {
        po::validation_error error(po::validation_error::invalid_option_value, "", text);
        // The value goes in as written: only '%' could be taken for a
        // placeholder of the template.
        std::string shown = text;
        std::replace(shown.begin(), shown.end(), '%', '?');
        error.m_error_template = "the argument ('" + shown + "') for option '%canonical_option%' is not a whole "
                                 "number from " + std::to_string(Min) + " to " + std::to_string(Max);
        throw error;
    }
    target = Whole<Min, Max>{value};
}

struct Options {
    std::string address;
    std::string host;  // of a TCP address, to resolve before connecting
    std::string test_server;
    std::string config;
    Whole<1, 1000000000> reads;
    Whole<1, 1024> threads;
    Whole<0, 86400> connect_timeout_s;
    Whole<1, 3600000> query_timeout_ms;
    Whole<0, 604800> finish_timeout_s;
    std::string align_ref;
};

std::string executable_dir() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        return ".";
    }
    std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/'));
}

bool is_executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// The test server this program was built with, else one in the usual places
// of a build tree next to this program. Empty when none is found.
std::string find_test_server(std::vector<std::string>& looked_in) {
    const char* from_environment = std::getenv("STRANDLINK_TEST_SERVER");
    const std::string dir = executable_dir();
    std::vector<std::string> candidates = {from_environment != nullptr ? from_environment : "", BUILT_TEST_SERVER,
                                           dir + "/test_server", dir + "/../testing/test_server"};
    for (const auto& candidate : candidates) {
        if (candidate.empty()) {
            continue;
        }
        if (is_executable(candidate)) {
            return candidate;
        }
        looked_in.push_back(candidate);
    }
    return "";
}

// The forms of address the library takes; the bare port means
// tcp://localhost:PORT.
const char* const ADDRESS_FORMS = "tcp://HOST:PORT, HOST:PORT, PORT or ipc://PATH";

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Checks the form of an address and its port, so that a mistake is named at
// once instead of ending as a time-out. Returns why it is refused ("" when
// it is not) and, for a TCP address, the host to resolve.
std::string address_form_problem(const std::string& address, std::string& host) {
    host.clear();
    const std::string ipc = "ipc://";
    const std::string tcp = "tcp://";
    if (address.compare(0, ipc.size(), ipc) == 0) {
        return address.size() > ipc.size() ? "" : "the address '" + address + "' names no path (ipc://PATH)";
    }
    std::string host_port = address;
    if (address.compare(0, tcp.size(), tcp) == 0) {
        host_port = address.substr(tcp.size());
    } else if (all_digits(address)) {
        host_port = "localhost:" + address;
    }
    const std::size_t colon = host_port.rfind(':');
    const std::string port = colon == std::string::npos ? "" : host_port.substr(colon + 1);
    if (colon == std::string::npos || colon == 0 || !all_digits(port) ||
        host_port.find("://") != std::string::npos) {
        return "the address '" + address + "' is of none of the forms " + ADDRESS_FORMS;
    }
    unsigned long number = 0;
    for (const char digit : port) {
        number = std::min<unsigned long>(number * 10 + static_cast<unsigned long>(digit - '0'), 100000);
    }
    if (number < 1 || number > 65535) {
        return "the port of the address '" + address + "' is " + port + ", not a number from 1 to 65535";
    }
    host = host_port.substr(0, colon);
    // An IPv6 address is written in brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return "";
}

// Why the host of an address cannot be reached by name ("" when it
// resolves): said before waiting, as the library would only time out.
std::string host_problem(const std::string& address, const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error == 0) {
        freeaddrinfo(found);
        return "";
    }
    return "the host '" + host + "' of the address '" + address + "' does not resolve (" + gai_strerror(error) + ")";
}

// Parses the command line into `options`. Returns -1 to go on, otherwise the
// exit code (0 after --help, 2 after a usage error).
int parse_options(int argc, char** argv, Options& options) {
    std::vector<std::string> unused;
    const std::string default_server = find_test_server(unused);
    po::options_description description(
            "usage: stream_reads [options]\n\n"
            "Streams reads through a basecall server and checks that each comes back once. Without --address it\n"
            "starts the project's test server on loopback and stops it at the end.\n\n"
            "Options");
    // clang-format off
    description.add_options()
        ("help,h", "show this help and exit")
        ("address", po::value(&options.address)->value_name("ENDPOINT"),
         "the address of a running server instead of the test server: tcp://HOST:PORT, HOST:PORT, PORT (on "
         "this machine) or ipc://PATH")
        ("test-server", po::value(&options.test_server)->value_name("PATH")
                            ->default_value(default_server, default_server.empty() ? "none found" : default_server),
         "the test server program to start (also taken from $STRANDLINK_TEST_SERVER)")
        ("config", po::value(&options.config)->value_name("NAME")->default_value("signal_model_hac"),
         "the basecalling configuration")
        ("reads", po::value(&options.reads)->value_name("N")->default_value({4000}), "reads to send")
        ("threads", po::value(&options.threads)->value_name("N")->default_value({4}), "threads passing reads")
        ("connect-timeout", po::value(&options.connect_timeout_s)->value_name("S")->default_value({10}),
         "seconds to keep trying to reach the server, at connect and after a lost connection (the client's "
         "reconnect_timeout; the library's default is 300). Each attempt waits four query time-outs, and the "
         "first attempt to end after this many seconds is the last: with the defaults a dead address fails "
         "after 20 s")
        ("query-timeout", po::value(&options.query_timeout_ms)->value_name("MS")->default_value({5000}),
         "milliseconds to wait for each answer of the server (the client's query_timeout)")
        ("finish-timeout", po::value(&options.finish_timeout_s)->value_name("S")->default_value({300}),
         "seconds to wait for the last reads to come back (0: no limit)")
        ("align-ref", po::value(&options.align_ref)->value_name("PATH")->default_value("", "none"),
         "alignment index the server should load");
    // clang-format on
    const auto usage_error = [](const std::string& text) {
        std::cerr << "stream_reads: " << text << "\nTry 'stream_reads --help'." << std::endl;
        return 2;
    };
    try {
        po::variables_map values;
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(description).run();
        po::store(parsed, values);
        if (values.count("help") != 0) {
            std::cout << description << std::endl;
            return 0;
        }
        // Every setting is an option: a bare word is a mistake, not
        // something to ignore.
        const std::vector<std::string> stray = po::collect_unrecognized(parsed.options, po::include_positional);
        if (!stray.empty()) {
            return usage_error("unexpected argument '" + stray.front() + "' (every setting is an option, such as "
                               "--reads " + stray.front() + ")");
        }
        po::notify(values);
    } catch (const po::error& e) {
        return usage_error(e.what());
    }
    if (!options.address.empty()) {
        const std::string problem = address_form_problem(options.address, options.host);
        if (!problem.empty()) {
            return usage_error("--address: " + problem);
        }
    }
    return -1;
}

// The test server as a child process, stopped with SIGTERM when this goes
// (and by its --parent option when this program dies without a word).
class TestServerProcess {
public:
    ~TestServerProcess() { stop(); }

    // Starts `program --example` and reads the endpoint from its first line.
    bool start(const std::string& program, std::string& endpoint) {
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        // This program keeps SIGINT and SIGTERM blocked for its signal
        // thread; the server must get them as usual.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        // --parent: the server stops with this program, however it ends.
        std::vector<std::string> args = {program, "--example", "--parent", std::to_string(getpid())};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            say("stream_reads: cannot start the test server " + program + ": " + std::strerror(spawned), std::cerr);
            return false;
        }
        m_pid = pid;
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        const std::string prefix = "test_server listening on ";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            say("stream_reads: the test server " + program + " did not start: " + (line.empty() ? "it said nothing" : line),
                std::cerr);
            stop();
            return false;
        }
        endpoint = line.substr(prefix.size());
        return true;
    }

    // Safe from any thread, more than once.
    void stop() {
        const pid_t pid = m_pid.exchange(-1);
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }

private:
    std::atomic<pid_t> m_pid{-1};
};

// SIGINT and SIGTERM go to one thread of their own, which stops the test
// server (if one was started) and ends the program; no other thread gets
// them. Set up before any other thread starts.
class SignalThread {
public:
    explicit SignalThread(TestServerProcess& server) {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        // Even where the caller ignores them (a shell's background job):
        // an ignored signal would never reach sigwait.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        m_thread = std::thread([this, &server] {
            int signal_number = 0;
            sigwait(&m_signals, &signal_number);
            say(std::string("stream_reads: stopped by ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                        ", stopping the test server if one was started",
                std::cerr);
            server.stop();
            _exit(128 + signal_number);
        });
        m_thread.detach();
    }

private:
    sigset_t m_signals;
    std::thread m_thread;
};

// A read of this many samples or fewer comes back at once, uncalled.
constexpr std::size_t TOO_SHORT_TO_CALL = 99;

// The reads are a function of their tags alone, computed the same way by
// the Python example (examples/stream_reads.py): the same --reads gives the
// same reads, samples and called bases in both, whatever the threads.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Read lengths of an acquisition: mostly a few thousand samples, some
// longer, a few too short to call (they come back at once, uncalled) and a
// few long enough to travel in more than one message.
std::size_t read_length(std::uint64_t tag) {
    const std::uint64_t h = mix(tag);
    const std::uint64_t kind = h % 100;
    const std::uint64_t r = h >> 32;
    if (kind < 3) {
        return 20 + r % 80;
    }
    if (kind < 5) {
        return 260000 + r % 100000;
    }
    if (kind < 30) {
        return 20000 + r % 60000;
    }
    return 2000 + r % 18000;
}

apps::Read make_read(std::uint64_t tag) {
    apps::Read read;
    read.set_read_tag(tag);
    const std::uint64_t seed = mix(tag) & 0xFFFFFFFFu;
    std::vector<std::int16_t> signal(read_length(tag));
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const std::uint64_t x = ((i * 2654435761ull + seed) & 0xFFFFFFFFu) >> 16;
        signal[i] = static_cast<std::int16_t>(300 + x % 400);
    }
    kelp::data_wrappers::v2::DataSetData raw;
    raw.own(std::move(signal));
    read.get_datasets().emplace(dataset::raw_data, std::move(raw));
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "example-read-" + std::to_string(tag));
    metadata.insert("daq_offset", 4.0f);
    metadata.insert("daq_scaling", 0.2f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", static_cast<unsigned long long>(tag * 40000));
    // Needed only by a duplex configuration.
    metadata.insert("channel", static_cast<int>(1 + tag % 512));
    metadata.insert("mux", static_cast<unsigned int>(1 + tag % 4));
    metadata.insert("run_id", std::string("example-run"));
    return read;
}

// What the passing threads did, by read tag.
struct Counts {
    std::mutex mutex;
    std::map<apps::PassReadResult, std::uint64_t> pass_results;
    std::vector<bool> passed;  // by read tag, 1 to --reads
    std::uint64_t samples_passed = 0;
};

// Each read of --reads once, in one of five kinds, and what else went wrong.
struct Tally {
    std::uint64_t called = 0;
    std::uint64_t too_short = 0;
    std::uint64_t handed_back = 0;
    std::uint64_t not_passed = 0;
    std::uint64_t missing = 0;
    std::uint64_t split = 0;         // of the called reads
    std::uint64_t split_pieces = 0;  // their pieces
    std::uint64_t twice = 0;         // came back in more than one group
    std::uint64_t unexpected = 0;    // came back, never passed

    std::uint64_t back() const { return called + too_short + handed_back; }

    std::string reads_line() const {
        return "reads:               " + std::to_string(back() + not_passed + missing) + ": " +
               std::to_string(called) + " called, " + std::to_string(too_short) + " too short to call, " +
               std::to_string(handed_back) + " handed back uncalled, " + std::to_string(not_passed) +
               " not passed, " + std::to_string(missing) + " missing";
    }

    std::string split_line() const {
        return "split by the server: " + std::to_string(split) + " of the called reads, back in " +
               std::to_string(split_pieces) + " pieces";
    }

    // What keeps the run from being a success ("" when nothing does).
    std::string problems() const {
        std::string text;
        const std::pair<std::uint64_t, const char*> counts[] = {
                {not_passed, "not passed"},   {missing, "missing"},   {twice, "came back twice"},
                {unexpected, "never passed"}, {handed_back, "handed back uncalled"}};
        for (const auto& [count, what] : counts) {
            if (count != 0) {
                text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
            }
        }
        return text;
    }
};

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// How long a dead address takes: each attempt waits four query time-outs
// for an answer, and attempts go on until the connect time-out has passed,
// so the last one ends after it.
std::uint64_t give_up_after_s(const Options& options) {
    const std::uint64_t attempt_ms = 4 * options.query_timeout_ms.value;
    const std::uint64_t bound_ms = 1000 * options.connect_timeout_s.value;
    const std::uint64_t attempts = std::max<std::uint64_t>(1, (bound_ms + attempt_ms - 1) / attempt_ms);
    return (attempts * attempt_ms + 999) / 1000;
}

// Connects, saying what it is doing at once and every few seconds until
// connected or given up.
apps::Result connect_with_progress(apps::Strandlink& client, const std::string& address, const Options& options) {
    say("connecting to " + address + " with configuration " + options.config + " (gives up after about " +
        std::to_string(give_up_after_s(options)) + " s without an answer)");
    const auto start = Clock::now();
    auto connected = std::async(std::launch::async, [&client] { return client.connect(); });
    while (connected.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        say("still connecting to " + address + " (" + text(client.get_status()) + ", " + std::to_string(waited) +
            " s)");
    }
    return connected.get();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parse_options(argc, argv, options);
    if (parsed >= 0) {
        return parsed;
    }
    const std::uint64_t reads = options.reads.value;
    const unsigned threads = static_cast<unsigned>(options.threads.value);

    TestServerProcess server;
    SignalThread signals(server);
    std::string address = options.address;
    if (!options.host.empty()) {
        const std::string problem = host_problem(address, options.host);
        if (!problem.empty()) {
            say("stream_reads: cannot connect: " + problem, std::cerr);
            return 1;
        }
    }
    if (address.empty()) {
        std::vector<std::string> looked_in;
        const std::string program = options.test_server.empty() ? find_test_server(looked_in) : options.test_server;
        if (program.empty()) {
            std::string places;
            for (const auto& place : looked_in) {
                places += " " + place;
            }
            say("stream_reads: no test server found" + (places.empty() ? "" : " (looked for" + places + ")") +
                        ".\nBuild it with `cmake --build <build dir> --target test_server` and give its path with "
                        "--test-server PATH, or give --address ENDPOINT of a running server.",
                std::cerr);
            return 1;
        }
        say("starting the test server " + program);
        if (!server.start(program, address)) {
            return 1;
        }
        say("started the test server on " + address);
    }

    say("libstrandlink " + apps::Strandlink::get_software_version().text + ", interface " +
        apps::Strandlink::get_api_version().text + ", protocol " + apps::Strandlink::get_protocol_version().text);

    apps::Strandlink client(address, options.config, "", true);
    kelp::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("stream_reads"));
    params.insert("max_reads_queued", static_cast<unsigned long long>(100));
    params.insert("query_timeout", static_cast<unsigned int>(options.query_timeout_ms.value));
    params.insert("reconnect_timeout", static_cast<unsigned int>(options.connect_timeout_s.value));
    if (!options.align_ref.empty()) {
        params.insert("align_ref", options.align_ref);
    }
    client.set_params(params);

    const apps::Result connect_result = connect_with_progress(client, address, options);
    if (connect_result != apps::Result::success) {
        say("stream_reads: cannot connect to " + address + ": " + text(connect_result) + " " +
                    client.get_error_message(),
            std::cerr);
        if (connect_result == apps::Result::timed_out) {
            say("stream_reads: no answer within the bound; check the address, or allow longer with "
                "--connect-timeout S",
                std::cerr);
        }
        return 1;
    }
    apps::ConnectedServerInfo server_info;
    client.get_connected_server_info(server_info);
    say("connected to server " + server_info.server_version + " as " + server_info.client_uid);
    std::string information;
    if (apps::server_query::get_server_information(information, address, options.query_timeout_ms.value) ==
        apps::Result::success) {
        say("server information: " + information);
    }

    const auto start = Clock::now();
    Counts counts;
    counts.passed.assign(reads + 1, false);
    std::atomic<std::uint64_t> passed{0};
    std::atomic<bool> passing{true};
    std::atomic<bool> refused{false};

    // Each thread passes the tags 1 + i, 1 + i + threads, 1 + i + 2 threads, ...
    std::vector<std::thread> passers;
    for (unsigned t = 0; t < threads; ++t) {
        passers.emplace_back([&, t] {
            for (std::uint64_t tag = 1 + t; tag <= reads && !refused.load(); tag += threads) {
                apps::Read read = make_read(tag);
                const std::size_t samples = read.get_datasets().at(dataset::raw_data).info.count;
                apps::PassReadResult result;
                do {
                    result = client.pass_read(read, 200);
                    std::lock_guard<std::mutex> lock(counts.mutex);
                    ++counts.pass_results[result];
                } while (result == apps::PassReadResult::queue_full);
                if (result == apps::PassReadResult::not_accepting_reads) {
                    // The connection is gone; the other threads stop too.
                    if (!refused.exchange(true)) {
                        say("stream_reads: the client takes no more reads: " + client.get_error_message(),
                            std::cerr);
                    }
                    break;
                }
                if (result != apps::PassReadResult::success) {
                    say("stream_reads: read " + std::to_string(tag) + " refused: " + text(result), std::cerr);
                    continue;
                }
                std::lock_guard<std::mutex> lock(counts.mutex);
                counts.samples_passed += samples;
                counts.passed[tag] = true;
                ++passed;
            }
        });
    }

    // The collector: each read tag must come back exactly once, in one group
    // (a read the server split comes back as several pieces, together).
    struct Returned {
        std::uint64_t groups = 0;
        std::uint64_t pieces = 0;
        bool called = false;     // a piece has a sequence
        bool too_short = false;  // uncalled, and too short to call
    };
    std::map<std::uint64_t, Returned> returned;  // by read tag
    std::uint64_t bases = 0;
    std::uint64_t with_sam = 0;
    double qscore_sum = 0;
    std::uint64_t qscores = 0;
    auto collect = [&] {
        std::vector<std::vector<apps::Read>> groups;
        client.get_completed_reads(groups);
        for (const auto& group : groups) {
            Returned& back = returned[group.front().get_read_tag()];
            ++back.groups;
            back.pieces += group.size();
            for (const auto& read : group) {
                const auto& datasets = read.get_datasets();
                const auto sequence = datasets.find(dataset::sequence);
                const auto raw = datasets.find(dataset::raw_data);
                if (sequence != datasets.end()) {
                    back.called = true;
                    bases += sequence->second.get_string().size();
                } else if (raw != datasets.end() && raw->second.info.count <= TOO_SHORT_TO_CALL) {
                    back.too_short = true;
                }
                const auto& metadata = read.get_metadata();
                float* qscore = nullptr;
                if (metadata.extract("mean_qscore", qscore)) {
                    qscore_sum += *qscore;
                    ++qscores;
                }
                with_sam += metadata.find_value("alignment_sam_record") != nullptr ? 1 : 0;
            }
        }
        return groups.size();
    };
    std::thread collector([&] {
        auto last_report = Clock::now();
        while (passing.load()) {
            if (collect() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (Clock::now() - last_report > std::chrono::seconds(2)) {
                last_report = Clock::now();
                say("progress: " + std::to_string(passed.load()) + "/" + std::to_string(reads) + " passed, " +
                    std::to_string(returned.size()) + " back");
            }
        }
    });

    for (auto& passer : passers) {
        passer.join();
    }
    say(std::to_string(passed.load()) + " of " + std::to_string(reads) +
        " reads passed; waiting for the last ones to come back (up to " +
        (options.finish_timeout_s.value == 0 ? std::string("no limit")
                                             : std::to_string(options.finish_timeout_s.value) + " s") +
        ")");
    const apps::Result finish_result = client.finish(options.finish_timeout_s.value);
    passing = false;
    collector.join();
    collect();
    const apps::Result disconnect_result = client.disconnect();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server.stop();

    // Each read tag counts once: called, too short to call, handed back
    // uncalled (a connection that ended for good), not passed (refused, or
    // never tried once the client took no more), or missing (passed and
    // never back); a split read counts once among the called, its pieces
    // apart.
    Tally tally;
    for (std::uint64_t tag = 1; tag <= reads; ++tag) {
        const auto it = returned.find(tag);
        if (!counts.passed[tag]) {
            ++tally.not_passed;
            continue;
        }
        if (it == returned.end()) {
            ++tally.missing;
            continue;
        }
        const Returned& back = it->second;
        tally.twice += back.groups > 1 ? 1 : 0;
        if (back.called) {
            ++tally.called;
            if (back.pieces > 1) {
                ++tally.split;
                tally.split_pieces += back.pieces;
            }
        } else if (back.too_short) {
            ++tally.too_short;
        } else {
            ++tally.handed_back;
        }
    }
    for (const auto& [tag, back] : returned) {
        tally.unexpected += tag < 1 || tag > reads || !counts.passed[tag] ? 1 : 0;
    }

    std::ostringstream summary;
    summary << tally.reads_line() << "\n"
            << "reads in:            " << passed.load() << " of " << reads << " passed, " << counts.samples_passed
            << " samples, from " << threads << " threads\n"
            << tally.split_line() << "\n"
            << "bases called:        " << bases << ", mean qscore " << std::fixed << std::setprecision(1)
            << (qscores == 0 ? 0.0 : qscore_sum / static_cast<double>(qscores)) << ", " << with_sam
            << " reads with SAM text\n"
            << "pass_read results:  ";
    for (const auto& [result, count] : counts.pass_results) {
        summary << " " << result << "=" << count;
    }
    summary << "\nfinish: " << finish_result << ", disconnect: "
            << (disconnect_result == apps::Result::no_connection
                        ? std::string("nothing to do, finish had closed the connection")
                        : text(disconnect_result))
            << "\ntime:                " << std::setprecision(1) << seconds << " s, "
            << std::setprecision(0) << static_cast<double>(tally.back()) / std::max(seconds, 1e-9) << " reads/s, "
            << std::setprecision(1) << static_cast<double>(counts.samples_passed) / std::max(seconds, 1e-9) / 1e6
            << " M samples/s";
    say(summary.str());
    std::string problems = tally.problems();
    if (finish_result != apps::Result::success) {
        problems += (problems.empty() ? "" : ", ") + std::string("finish: ") + text(finish_result);
    }
    say(problems.empty() ? "OK: every read came back once" : "FAILED: " + problems);
    return problems.empty() ? 0 : 1;
}
