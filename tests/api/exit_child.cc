// The child of the exit tests (exit_test.cpp): a program that ends while its
// threads are inside public calls, and lets those threads go on after every
// static object of the program has been destroyed.
//
//     exit_child SCENARIO exit|return ADDRESS
//     exit_child first_log exit|return ADDRESS DELAY_US
//     exit_child first_client exit|return ADDRESS DELAY_US
//     exit_child client_at_exit exit|return ADDRESS first|second [TRACE_FOLDER]
//
// Busy threads call in a loop for as long as the process lives. Once each has
// made a few calls, the program prints "exiting" and returns from main or
// calls exit(). An exit handler registered before any static object is made
// runs after all of them are destroyed and holds the end of exit open until
// every busy thread has made two more calls: those calls meet whatever exit
// destroyed. Any fault ends the program with a signal or a sanitizer's
// report instead of status 0, a thread stuck in a call with status 4. Each
// call waited for is reported to the parent as progress (child_progress.h).
//
// first_log ends the program DELAY_US microseconds after a client's first
// connect began on another thread, before anything of the library has logged:
// the worker writes the process's first record while exit runs.
//
// first_client ends the program DELAY_US microseconds after another thread
// began making the process's first client: exit runs while that thread sets
// up logging and tracing for the process, then goes on making clients.
//
// client_at_exit: an exit handler that runs after the library's prints
// "client at exit", makes a client (given TRACE_FOLDER as its trace output
// folder), sets it up and connects it, then prints whether the connect
// succeeded and whether a thread named "tracing" runs. With `first` it is the
// process's first client; with `second` a client was made and set up before
// the end (setting tracing up then), and destroyed.

#include "apps/server_query.h"
#include "apps/strandlink.h"
#include "bam/bam_utils.h"
#include "bam/bgzf.h"
#include "bam/sam_line.h"
#include "data_model/interfaces/read_holder.h"
#include "tests/api/child_progress.h"
#include "tests/thread_running.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using apps::Read;
using apps::Strandlink;
using kelp::data_wrappers::v2::Metadata;

constexpr int MAX_THREADS = 8;
// Calls each busy thread makes before the program ends, and after the
// static objects went (unless the hold's bound comes first).
constexpr int CALLS_BEFORE_EXIT = 2;
constexpr int CALLS_AFTER_DESTRUCTION = 2;

// How long the threads waited for may go without any of them making a call
// before one is taken for stuck. A call takes well under a second on a
// quiet machine; on a loaded one a connect whose replies come later than the
// query time-out tries again for the whole reconnect period (300 s unless
// set), and a query waits up to four polls for its reply. One that waits for
// something that will never come makes no progress at all.
constexpr auto QUIET = std::chrono::seconds(600);

// Plain atomics: nothing here is destroyed at exit.
std::atomic<int> g_busy_threads{0};
std::atomic<std::uint64_t> g_calls[MAX_THREADS];
// The count of calls each thread is waited for up to.
std::atomic<std::uint64_t> g_awaited[MAX_THREADS];
std::atomic<bool> g_hold_exit_open{false};
std::atomic<bool> g_connecting{false};

// True once every busy thread made `calls` more calls than `from`; false
// once none of those still owing calls made one for QUIET.
bool wait_for_calls(const std::uint64_t (&from)[MAX_THREADS], int calls) {
    for (int t = 0; t < MAX_THREADS; ++t) {
        g_awaited[t] = from[t] + static_cast<std::uint64_t>(calls);
    }
    std::uint64_t made = 0;
    auto last_call = std::chrono::steady_clock::now();
    for (;;) {
        bool all = true;
        std::uint64_t now_made = 0;
        for (int t = 0; t < g_busy_threads.load(); ++t) {
            const std::uint64_t count = g_calls[t].load();
            all = all && count >= g_awaited[t].load();
            now_made += std::min(count, g_awaited[t].load());
        }
        if (all) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now_made != made) {
            made = now_made;
            last_call = now;
        } else if (now - last_call > QUIET) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void hold_exit_open() {
    if (!g_hold_exit_open.load()) {
        return;
    }
    std::uint64_t now[MAX_THREADS] = {};
    for (int t = 0; t < MAX_THREADS; ++t) {
        now[t] = g_calls[t].load();
    }
    // A thread that a fault stopped makes no more calls: a crash has ended
    // the process by then, as a rule, but a thread that met a destroyed mutex
    // may wait on it for ever.
    if (!wait_for_calls(now, CALLS_AFTER_DESTRUCTION)) {
        for (int t = 0; t < g_busy_threads.load(); ++t) {
            std::fprintf(stderr, "busy thread %d made %llu of %d calls after exit destroyed the static objects\n", t,
                         static_cast<unsigned long long>(g_calls[t].load() - now[t]), CALLS_AFTER_DESTRUCTION);
        }
        std::_Exit(4);
    }
}

// client_at_exit: the server's address (null otherwise), and the client's
// trace output folder.
std::atomic<const char*> g_client_at_exit{nullptr};
std::atomic<const char*> g_trace_folder_at_exit{nullptr};

Metadata connected_params();

void make_client_at_exit() {
    const char* const address = g_client_at_exit.load();
    if (address == nullptr) {
        return;
    }
    std::printf("client at exit\n");
    std::fflush(stdout);
    const char* const folder = g_trace_folder_at_exit.load();
    auto* client = new Strandlink(address, "signal_model_hac", folder != nullptr ? folder : "", true);
    Metadata params = connected_params();
    params.insert("client_name", std::string("made_at_exit"));
    client->set_params(params);
    const bool connected = client->connect() == apps::Result::success;
    const bool tracing = test_support::thread_running("tracing");
    client->disconnect();
    delete client;
    std::printf("client made at exit: %s, %s\n", connected ? "connected" : "not connected",
                tracing ? "tracing thread started" : "no tracing thread");
    std::fflush(stdout);
}

// Registered before any static object of this program is made, so that they
// run after all of them are destroyed, and after every exit handler of the
// library.
__attribute__((constructor(101))) void register_exit_hold() {
    std::atexit(make_client_at_exit);
    std::atexit(hold_exit_open);
}

// A thread that calls `call` for ever, counting its calls.
template <typename Call>
void start_busy_thread(Call call) {
    const int index = g_busy_threads.fetch_add(1);
    if (index >= MAX_THREADS) {
        std::fprintf(stderr, "too many busy threads\n");
        std::_Exit(2);
    }
    std::thread([index, call = std::move(call)]() mutable {
        for (;;) {
            call();
            if (++g_calls[index] <= g_awaited[index].load()) {
                child_progress::report();
            }
        }
    }).detach();
}

// A read with everything a client asks for; without "read_id" when `bad`.
Read make_read(std::uint64_t tag, bool bad = false) {
    Read read;
    read.set_read_tag(tag);
    kelp::data_wrappers::v2::DataSetData raw;
    std::vector<std::int16_t> samples(400);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(400 + (i * 37 + tag * 11) % 97);
    }
    raw.own(std::move(samples));
    read.get_datasets().emplace(dataset::raw_data, std::move(raw));
    auto& metadata = read.get_metadata();
    if (!bad) {
        metadata.insert("read_id", "read-" + std::to_string(tag));
    }
    metadata.insert("daq_offset", 4.5f);
    metadata.insert("daq_scaling", 0.25f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", static_cast<unsigned long long>(tag));
    return read;
}

std::vector<Read> make_reads(std::uint64_t first_tag, std::size_t count, bool last_bad = false) {
    std::vector<Read> reads;
    for (std::size_t i = 0; i < count; ++i) {
        reads.push_back(make_read(first_tag + i, last_bad && i + 1 == count));
    }
    return reads;
}

// The server answers every request: its time-outs only bound a reply that a
// loaded machine's server gives late.
Metadata connected_params() {
    Metadata params;
    params.insert("query_timeout", 120000u);
    params.insert("connection_timeout", 120000u);
    params.insert("reconnect_timeout", 1u);
    params.insert("max_reads_queued", 4ull);
    return params;
}

// A client connected to the server, never destroyed: the busy threads use
// it until the process ends.
Strandlink& connected_client(const std::string& address, bool warn_bad_reads, const std::string& config,
                             const Metadata& extra = Metadata()) {
    auto* client = new Strandlink(address, config, "", warn_bad_reads);
    Metadata params = connected_params();
    params.merge(extra);
    client->set_params(params);
    if (client->connect() != apps::Result::success) {
        std::fprintf(stderr, "cannot connect: %s\n", client->get_error_message().c_str());
        std::_Exit(2);
    }
    return *client;
}

// Lists of good reads, each thread its own tags: a list refused for a full
// queue is passed again; one taken makes room for the next tags.
void pass_good_reads(Strandlink& client, int thread, bool one_by_one) {
    start_busy_thread([&client, next_tag = 1000000ull * static_cast<unsigned long long>(thread + 1), one_by_one,
                       reads = std::vector<Read>()]() mutable {
        constexpr std::size_t LIST = 200;
        if (reads.empty()) {
            reads = make_reads(next_tag, one_by_one ? 1 : LIST);
            next_tag += LIST;
        }
        if (one_by_one) {
            if (client.pass_read(reads.front(), 0) == apps::PassReadResult::success) {
                reads.clear();
            }
        } else {
            client.pass_reads(reads, 0);
        }
    });
}

// A list the client refuses after checking every read: the last lacks
// "read_id".
void pass_bad_reads(Strandlink& client, int thread) {
    start_busy_thread([&client, thread, reads = std::vector<Read>()]() mutable {
        if (reads.empty()) {
            reads = make_reads(1000000ull * static_cast<unsigned long long>(thread + 1), 1000, true);
        }
        client.pass_reads(reads, 0);
    });
}

// Takes what came back, with each read's SAM and BED lines.
void collect(Strandlink& client) {
    start_busy_thread([&client] {
        std::vector<std::vector<Read>> groups;
        client.get_completed_reads(groups);
        client.num_completed_reads();
        client.num_buffered_samples();
        for (const auto& group : groups) {
            for (const Read& read : group) {
                read.get_by_name("read_id");
                if (read.has_alignment_data()) {
                    read.extract_sam_and_bed_lines(50.0f);
                }
            }
        }
    });
}

// A unix socket where nobody listens: every request waits out its time-out,
// and each attempt ends with a logged error and a run of status changes.
std::string nobody_address() { return "ipc:///tmp/strandlink-exit-test-nobody-" + std::to_string(::getpid()); }

// Clients connecting and disconnecting, made and destroyed, on two threads.
// With `handler`, each client's state-change handler runs too, and starts a
// connect of its own.
void connect_in_turn(bool handler) {
    for (int t = 0; t < 2; ++t) {
        start_busy_thread([address = nobody_address(), handler] {
            Strandlink client(address, "signal_model_hac", "", true);
            Metadata params;
            params.insert("query_timeout", 20u);
            params.insert("reconnect_timeout", 0u);
            client.set_params(params);
            if (handler) {
                Strandlink* const raw = &client;
                client.set_state_change_handler([raw](apps::ConnectionStatus, apps::ConnectionStatus to, std::string) {
                    if (to == apps::ConnectionStatus::disconnected) {
                        raw->get_error_message();
                        raw->connect();
                    }
                });
            }
            client.connect();
            client.disconnect();
        });
    }
}

// A read with what a split needs: eight bases, ten model steps.
interfaces::ReadHolder splittable_read(std::uint64_t tag) {
    interfaces::ReadHolder read;
    read.read_tag = tag;
    auto& metadata = read.metadata;
    metadata.insert("strand_id", "strand-" + std::to_string(tag));
    metadata.insert<unsigned long long>("sequence_length", 8);
    metadata.insert<unsigned long long>("trimmed_events", 10);
    metadata.insert<unsigned long long>("num_events", 12);
    metadata.insert<unsigned long long>("model_stride", 6);
    metadata.insert<unsigned long long>("duration", 100);
    read.datasets[dataset::sequence].own(std::string("ACGTACGT"));
    read.datasets[dataset::qstring].own(std::string("+++++!!!"));
    read.datasets[dataset::movement].own(std::vector<unsigned char>{1, 0, 1, 1, 0, 1, 1, 1, 1, 1});
    return read;
}

void start_scenario(const std::string& scenario, const std::string& address) {
    if (scenario == "connect") {
        connect_in_turn(false);
        connect_in_turn(true);
    } else if (scenario == "pass_good_reads") {
        // Reads that come back aligned, barcoded and with modified bases.
        Metadata extra;
        extra.insert("align_ref", std::string("/data/references/lambda.fasta"));
        extra.insert("bed_file", std::string("/data/references/lambda_regions.bed"));
        extra.insert("barcode_kits", std::string("KIT-BC24"));
        extra.insert("move_enabled", true);
        Strandlink& client = connected_client(address, true, "signal_model_hac_modbases", extra);
        pass_good_reads(client, 0, true);
        pass_good_reads(client, 1, false);
        collect(client);
        collect(client);
    } else if (scenario == "pass_bad_reads") {
        for (const bool warn : {false, true}) {
            Strandlink& client = connected_client(address, warn, "signal_model_hac");
            pass_bad_reads(client, g_busy_threads.load());
            pass_bad_reads(client, g_busy_threads.load());
        }
    } else if (scenario == "validate") {
        // No connection needed: a new client validates as a connected one.
        auto* client = new Strandlink(address, "signal_model_hac", "", true);
        for (int t = 0; t < 4; ++t) {
            start_busy_thread([client, good = make_read(1), bad = make_read(2, true)] {
                std::string error;
                client->validate_read(good, error);
                client->validate_read(bad, error);
            });
        }
    } else if (scenario == "server_queries") {
        start_busy_thread([address] {
            std::vector<apps::server_query::BarcodeKitDefinition> kits;
            apps::server_query::get_barcode_kits(kits, address, 10000);
            for (const auto& kit : kits) {
                kit.generate_barcode_name(kit.first_index());
            }
        });
        start_busy_thread([address] {
            apps::server_query::ServerStatistics statistics;
            apps::server_query::get_server_statistics(statistics, address, 10000);
        });
        start_busy_thread([address] {
            std::string information;
            apps::server_query::get_server_information(information, address, 10000);
        });
        start_busy_thread([address] {
            std::string state;
            apps::server_query::get_server_internal_state(state, address, 10000);
        });
    } else if (scenario == "engine_queries") {
        Strandlink& client = connected_client(address, true, "signal_model_hac");
        start_busy_thread([&client] {
            Metadata config;
            client.get_basecalling_config(config);
            std::string header;
            client.get_alignment_sam_header(header);
        });
        start_busy_thread([&client] {
            apps::ConnectedServerInfo info;
            client.get_connected_server_info(info);
            apps::to_string(client.get_status());
        });
        start_busy_thread([&client] {
            client.get_error_message();
            client.num_completed_reads();
        });
        start_busy_thread([&client] { client.get_internal_state(); });
    } else if (scenario == "bam") {
        // SAM lines to BAM records, BGZF blocks and back.
        for (int t = 0; t < 3; ++t) {
            start_busy_thread([] {
                const std::vector<kelp::bam::RefSeq> refs{{"chr1", 100000}};
                const std::string line =
                        "read-1\t0\tchr1\t100\t60\t4M1I3M2D2M\t*\t0\t0\tACGTNACGUAC\t"
                        "+++++++++++\tNM:i:3";
                kelp::bam::BamRecord record;
                std::string error;
                kelp::bam::util::parse_sam_line_to_bam_record(line, record, refs, error);
                kelp::bam::util::update_sam_line(refs, record, error);
                std::vector<char> blocks;
                kelp::bgzf::pack_BGZF_blocks(blocks, std::vector<char>(line.begin(), line.end()), error);
            });
        }
    } else if (scenario == "split_reads") {
        // Reads cloned and split: each copy and part gets a derived strand id.
        for (int t = 0; t < 4; ++t) {
            start_busy_thread([tag = 1000000ull * static_cast<unsigned long long>(t + 1)]() mutable {
                interfaces::ReadHolder read = splittable_read(++tag);
                interfaces::ReadHolder copy = read.clone();
                interfaces::ReadHolder tail = read.split_at(4);
                copy.split_at(2).split_at(3);
            });
        }
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        std::_Exit(2);
    }
}

// A client made here, and its first connect started on a thread of its own
// (which then disconnects and connects again, in a loop); returns once that
// connect has begun. Nothing of the library has logged yet.
void start_first_connect(const std::string& address) {
    auto* client = new Strandlink(address, "signal_model_hac", "", true);
    start_busy_thread([client] {
        g_connecting = true;
        client->connect();
        client->disconnect();
    });
    while (!g_connecting.load()) {
        std::this_thread::yield();
    }
}

// Makes the process's first client on a thread of its own, then one client
// after another, each set up and destroyed.
void start_first_client(const std::string& address) {
    start_busy_thread([address] {
        g_connecting = true;
        Strandlink client(address, "signal_model_hac", "", true);
        Metadata params;
        params.insert("client_name", std::string("first_client"));
        client.set_params(params);
    });
    while (!g_connecting.load()) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool first_log = argc == 5 && std::strcmp(argv[1], "first_log") == 0;
    const bool first_client = argc == 5 && std::strcmp(argv[1], "first_client") == 0;
    const bool client_at_exit = (argc == 5 || argc == 6) && std::strcmp(argv[1], "client_at_exit") == 0 &&
                                (std::strcmp(argv[4], "first") == 0 || std::strcmp(argv[4], "second") == 0);
    if ((argc != 4 && !first_log && !first_client && !client_at_exit) ||
        (std::strcmp(argv[2], "exit") != 0 && std::strcmp(argv[2], "return") != 0)) {
        std::fprintf(stderr,
                     "usage: exit_child SCENARIO exit|return ADDRESS\n"
                     "       exit_child first_log|first_client exit|return ADDRESS DELAY_US\n"
                     "       exit_child client_at_exit exit|return ADDRESS first|second [TRACE_FOLDER]\n");
        return 2;
    }
    if (first_log || first_client) {
        // The delay only chooses where in the thread's first steps the end
        // comes; whatever it meets must not fault.
        if (first_log) {
            start_first_connect(argv[3]);
        } else {
            start_first_client(argv[3]);
        }
        const long delay_us = std::strtol(argv[4], nullptr, 10);
        if (delay_us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        }
    } else if (client_at_exit) {
        if (std::strcmp(argv[4], "second") == 0) {
            // Sets tracing up for the process, and starts its thread.
            Strandlink before(argv[3], "signal_model_hac", "", true);
            Metadata params = connected_params();
            params.insert("client_name", std::string("made_before_exit"));
            before.set_params(params);
        }
        if (argc == 6) {
            g_trace_folder_at_exit = argv[5];
        }
        g_client_at_exit = argv[3];
    } else {
        start_scenario(argv[1], argv[3]);
        // Every thread well into its loop, however busy the machine.
        const std::uint64_t none[MAX_THREADS] = {};
        if (!wait_for_calls(none, CALLS_BEFORE_EXIT)) {
            for (int t = 0; t < g_busy_threads.load(); ++t) {
                std::fprintf(stderr, "busy thread %d made %llu of %d calls before the end\n", t,
                             static_cast<unsigned long long>(g_calls[t].load()), CALLS_BEFORE_EXIT);
            }
            return 3;
        }
    }
    std::printf("exiting\n");
    std::fflush(stdout);
    g_hold_exit_open = true;
    if (std::strcmp(argv[2], "exit") == 0) {
        std::exit(0);
    }
    return 0;
}
