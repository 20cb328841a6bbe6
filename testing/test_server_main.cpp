// Runs the test server until SIGINT or SIGTERM. It answers as a basecall
// server with the configurations, alignment indices, BED files and barcode
// kits given on the command line (see ServerRegistration); heartbeats are
// echoed, and the reads of registered clients are called by the simulated
// basecaller (see Basecaller; --basecaller sets its options and --fault its
// read faults). Each --on rule scripts the answer or a fault for one request
// type (see TestServer::apply_rule), for example:
//
//   test_server --example --on LOAD_CONFIG=LOADING@200 --on CONNECT#2=restart
//   test_server --ipc /tmp/server.sock --config my_model,model=my_model@v2,loading=3
//   test_server --port 5555 --index /refs/x.fasta,header=@SQ\tSN:x\tLN:9 --bed /refs/x.bed
//
// The endpoint defaults to "tcp://127.0.0.1:*" (a free port). The bound
// endpoint is printed on the first line of standard output. With --parent PID
// it also stops when that process, which started it, ends in any way (a
// program that dies of SIGKILL or SIGPIPE leaves no server behind), and only
// then: a thread of it that started the server may end before it.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/basecaller.h"
#include "testing/option_numbers.h"
#include "testing/server_registration.h"
#include "testing/test_server.h"

namespace {

// Sent by the kernel when the thread that forked this server ends (see
// wait_for_stop). Not a stop signal of its own.
constexpr int PARENT_THREAD_ENDED = SIGUSR1;

// Waits for SIGINT or SIGTERM, or, with a parent, for the end of the parent
// process. The kernel's parent-death signal follows the thread that forked
// this server, not its process: a thread that starts the server and ends
// while its process goes on sends it too. So the signal only makes the server
// look at its parent, and the process has ended once that is another one (a
// thread that ends hands its children to a thread of its process that lives
// on, whose process id is the same). It also looks once a second, so that
// the end is seen even where no signal came.
void wait_for_stop(const sigset_t& waited, pid_t parent) {
    if (parent == 0) {
        int signal_number = 0;
        sigwait(&waited, &signal_number);
        return;
    }
    const timespec look_again{1, 0};
    for (;;) {
        const int signal_number = sigtimedwait(&waited, nullptr, &look_again);
        if (signal_number == SIGINT || signal_number == SIGTERM) {
            return;
        }
        if (getppid() != parent) {
            return;
        }
    }
}

void usage(std::ostream& out, const char* program) {
    out << "usage: " << program << " [options]\n"
        << "  --endpoint ENDPOINT      where to listen (default tcp://127.0.0.1:*)\n"
        << "  --port PORT              the same as --endpoint tcp://127.0.0.1:PORT (0: a free port)\n"
        << "  --ipc PATH               the same as --endpoint ipc://PATH\n"
        << "  --parent PID             stop when process PID, the one that started this, ends\n"
        << "  --example                start from the example set of configurations, index,\n"
        << "                           BED file, barcode kits and GPUs\n"
        << "  --config NAME[,model=ID][,duplex][,loading=N|forever]\n"
        << "  --index PATH[,loading=N|forever][,header=TEXT]\n"
        << "  --bed PATH[,loading=N|forever]\n"
        << "  --barcode-kit NAME[,first=N][,last=N][,both_ends][,naming][,pattern=P]\n"
        << "  --gpu NAME               a GPU device of the internal state\n"
        << "  --server-version TEXT    --minimap-version TEXT\n"
        << "  --on RULE                REQUEST[#N[+]]=ACTION: how to answer a request of the client;\n"
        << "                           #N the N-th of its kind only, #N+ the N-th and every later one\n"
        << "                           (counted from the start), none: every one. A later rule for the\n"
        << "                           same request wins. REQUEST is * (any) or one of\n"
        << "                             CONNECT DISCONNECT LOAD_CONFIG LOAD_INDEX LOAD_BED GET_CONFIGS\n"
        << "                             GET_INDICES GET_BARCODE_KITS GET_STATISTICS QUERY HEARTBEAT_PING\n"
        << "                             PASS_FIRST_RAW_BLOCK PASS_NEXT_RAW_BLOCK PASS_READ_BATCH\n"
        << "                             GET_FIRST_CALLED_BLOCK GET_NEXT_CALLED_BLOCK NO_MORE_DATA\n"
        << "                           ACTION is one of\n"
        << "                             REPLY[:TEXT][@MS]  this reply, with TEXT, MS ms late; REPLY is one of\n"
        << "                               BAD_REQUEST CONNECTED INVALID_CONFIG INVALID_BARCODE_KIT\n"
        << "                               INVALID_ALIGNER_OPTIONS INVALID_INDEX INVALID_BED DISCONNECTED\n"
        << "                               SHUTTING_DOWN NOT_READY CLIENT_NOT_RECOGNISED RAW_BLOCK_ACCEPTED\n"
        << "                               BATCH_ACCEPTED NONE_PENDING HEARTBEAT_ECHO RESPONSE LOADING\n"
        << "                               SUCCESS REQUEST_FAILED\n"
        << "                               e.g. --on LOAD_CONFIG=LOADING@200\n"
        << "                             silence            no answer at all\n"
        << "                               e.g. --on PASS_FIRST_RAW_BLOCK#30+=silence\n"
        << "                             late@MS            the usual answer, MS ms late\n"
        << "                               e.g. --on GET_FIRST_CALLED_BLOCK=late@500\n"
        << "                             raw:BYTES          these bytes as the answer (\\xHH: any byte)\n"
        << "                               e.g. --on HEARTBEAT_PING#2=raw:junk\\x00\n"
        << "                             forget             forget the client, then answer as usual\n"
        << "                               e.g. --on GET_FIRST_CALLED_BLOCK#3=forget\n"
        << "                             restart            forget every client and load, then answer\n"
        << "                               e.g. --on CONNECT#2=restart\n"
        << "  --basecaller NAME=VALUE  a setting of the simulated basecaller, per client:\n"
        << "                             max_reads=N max_samples=N  most held at once (0: no limit)\n"
        << "                             polls_before_ready=N       polls a read waits before it is ready\n"
        << "                             called_block_bases=N       bases per called block\n"
        << "                             max_batch_reads=N          most reads in a batch (below 2: none)\n"
        << "                             batch_long_reads=0|1 reuse_calls=0|1\n"
        << "                           e.g. --basecaller polls_before_ready=5\n"
        << "  --fault FAULT@SELECTOR   spoil the reads SELECTOR picks, counted in the order the server took\n"
        << "                           them in whole: * (every read; also without @), N (the N-th),\n"
        << "                           %K (every K-th) or id=READ_ID. FAULT is one of\n"
        << "                             split:N            the read comes back as N reads\n"
        << "                               e.g. --fault split:3@%4\n"
        << "                             lose               the client's reads are forgotten (NONE_PENDING 1)\n"
        << "                               e.g. --fault lose@5\n"
        << "                             missing:FIELD      FIELD left out of every block that has it\n"
        << "                             missing_later:FIELD  FIELD left out of the blocks after the first;\n"
        << "                               FIELD: strand_id called_data sequence qstring basecall_type\n"
        << "                               model_version_id modbase_model_version_id base_mod_alphabet\n"
        << "                               base_mod_long_names base_mod_context base_mod_probs barcode_kit\n"
        << "                               barcode_arrangement barcode_variant barcode_front barcode_rear\n"
        << "                               genome sam_record bed_lines\n"
        << "                               e.g. --fault missing:qstring@2\n"
        << "                             duplicate_tag stride_zero trimmed_over_duration duration_zero\n"
        << "                             probs_mismatch huge_lengths foreign_tag long_genome\n"
        << "                             batch_without_blocks garbage  a reply spoiled so\n"
        << "                               e.g. --fault garbage@id=read-7\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string endpoint = "tcp://127.0.0.1:*";
    std::vector<std::string> rules;
    test_server::ServerSetup setup;
    test_server::BasecallerOptions basecaller_options;
    std::vector<std::string> faults;
    pid_t parent = 0;

    using Setter = std::function<void(const std::string&)>;
    const std::map<std::string, Setter> setters = {
            {"--endpoint", [&](const std::string& v) { endpoint = v; }},
            {"--port",
             [&](const std::string& v) {
                 // Read here, as ZeroMQ would take "70000" or "12x" for some other port.
                 endpoint = "tcp://127.0.0.1:" + std::to_string(test_server::number_option("the port", v, 0, 65535));
             }},
            {"--ipc", [&](const std::string& v) { endpoint = "ipc://" + v; }},
            {"--parent",
             [&](const std::string& v) {
                 parent = static_cast<pid_t>(
                         test_server::number_option("the process id", v, 1, std::numeric_limits<pid_t>::max()));
             }},
            {"--on", [&](const std::string& v) { rules.push_back(v); }},
            {"--basecaller", [&](const std::string& v) { basecaller_options.apply(v); }},
            {"--fault", [&](const std::string& v) { faults.push_back(v); }},
            {"--config",
             [&](const std::string& v) { setup.configurations.push_back(test_server::parse_configuration(v)); }},
            {"--index", [&](const std::string& v) { setup.indices.push_back(test_server::parse_index(v)); }},
            {"--bed", [&](const std::string& v) { setup.bed_files.push_back(test_server::parse_bed_file(v)); }},
            {"--barcode-kit",
             [&](const std::string& v) { setup.barcode_kits.push_back(test_server::parse_barcode_kit(v)); }},
            {"--gpu", [&](const std::string& v) { setup.gpu_names.push_back(v); }},
            {"--server-version", [&](const std::string& v) { setup.server_version = v; }},
            {"--minimap-version", [&](const std::string& v) { setup.minimap_version = v; }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout, argv[0]);
            return 0;
        }
        if (arg == "--example") {
            const test_server::ServerSetup example = test_server::example_setup();
            const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
            append(setup.configurations, example.configurations);
            append(setup.indices, example.indices);
            append(setup.bed_files, example.bed_files);
            append(setup.barcode_kits, example.barcode_kits);
            append(setup.gpu_names, example.gpu_names);
            continue;
        }
        const auto setter = setters.find(arg);
        if (setter == setters.end() || i + 1 == argc) {
            usage(std::cerr, argv[0]);
            return 2;
        }
        try {
            setter->second(argv[++i]);
        } catch (const std::invalid_argument& e) {
            std::cerr << "test_server: " << arg << ": " << e.what() << "\n";
            return 2;
        }
    }

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (parent != 0) {
        sigaddset(&stop_signals, PARENT_THREAD_ENDED);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (parent != 0) {
        // The end of the forking thread makes wait_for_stop look at the
        // parent. Asked for first and checked after, so that a parent that
        // ended in between is seen too.
        prctl(PR_SET_PDEATHSIG, PARENT_THREAD_ENDED);
        if (getppid() != parent) {
            std::cerr << "test_server: process " << parent << " is not its parent (or has ended)\n";
            return 1;
        }
    }

    test_server::TestServer server(endpoint);
    auto basecaller = std::make_shared<test_server::Basecaller>(basecaller_options);
    try {
        for (const std::string& fault : faults) {
            basecaller->add_fault(fault);
        }
    } catch (const std::invalid_argument& e) {
        std::cerr << "test_server: --fault: " << e.what() << "\n";
        return 2;
    }
    test_server::ServerRegistration::install(server, setup, basecaller);
    for (const std::string& rule : rules) {
        try {
            server.apply_rule(rule);
        } catch (const std::invalid_argument& e) {
            std::cerr << "test_server: --on: " << e.what() << "\n";
            return 2;
        }
    }
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "test_server: cannot listen on " << endpoint << ": " << e.what() << "\n";
        return 1;
    }
    std::cout << "test_server listening on " << server.endpoint() << std::endl;

    wait_for_stop(stop_signals, parent);
    server.stop();
    std::cout << "test_server stopped after " << server.request_count() << " requests" << std::endl;
    return 0;
}
