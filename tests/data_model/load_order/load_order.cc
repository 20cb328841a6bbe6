// A program linked with the data-model library (the static archive that the
// installed package gives callers) whose own global initialisers use the data
// model. The archive's objects come after the program's in the link, so the
// program's initialisers run before the library's: whatever the data model
// reaches must already be usable then, and give what it gives later.
//
// Each case runs in a child of its own, this program run again with the
// case's name in LOAD_ORDER_CASE, so that a case that crashes does not hide
// the others: the child's global initialiser runs the case, its main runs it
// again, and both results must equal the known one. Run without the variable,
// the program runs every case and exits 1 when any fails.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "data_model/barcode_naming.h"
#include "data_model/interfaces/read_alignment.h"
#include "data_model/interfaces/read_holder.h"
#include "data_model/key_tags.h"
#include "data_model/sam_tags.h"

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;

constexpr char CASE_VARIABLE[] = "LOAD_ORDER_CASE";

// The unmapped read "read-1" of eight bases, with what a split needs.
ReadHolder read_1() {
    ReadHolder read;
    read.read_tag = 42;
    auto& md = read.metadata;
    md.insert("strand_id", std::string("read-1"));
    md.insert("read_id", std::string("read-1"));
    md.insert<unsigned long long>("sequence_length", 8);
    md.insert<unsigned long long>("trimmed_events", 10);
    md.insert<unsigned long long>("num_events", 12);
    md.insert<unsigned long long>("model_stride", 6);
    md.insert<unsigned long long>("duration", 100);
    read.datasets[dataset::sequence].own(std::string("ACGTACGT"));
    read.datasets[dataset::qstring].own(std::string("+++++!!!"));
    read.datasets[dataset::movement].own(std::vector<unsigned char>{1, 0, 1, 1, 0, 1, 1, 1, 1, 1});
    return read;
}

std::string clone_case() {
    ReadHolder read = read_1();
    const ReadHolder copy = read.clone();
    return copy.metadata.get<read_data::strand_id>() + " sub " + std::to_string(copy.sub_tag);
}

std::string split_case() {
    ReadHolder head = read_1();
    const ReadHolder tail = head.split_at(3);
    return head.metadata.get<read_data::strand_id>() + " " + head.datasets.at(dataset::sequence).get_string() +
           " | " + tail.metadata.get<read_data::strand_id>() + " " +
           tail.datasets.at(dataset::sequence).get_string();
}

// Makes, fills, copies and moves reads, and reads them back.
std::string read_case() {
    ReadHolder read;
    read.read_tag = 7;
    read.metadata.insert<float>("mean_qscore", 2.5f);
    read.metadata.insert<bool>("duplex", true);
    read.metadata.insert("run_id", std::string("run"));
    read.datasets[dataset::raw_data].own(std::vector<short>{1, 2, 3});
    ReadHolder copy;
    copy.metadata = read.metadata;
    const auto& signal = read.datasets.at(dataset::raw_data);
    auto& signal_copy = copy.datasets[dataset::raw_data];
    signal_copy.info = signal.info;
    signal_copy.copy_data(signal);
    ReadHolder moved(std::move(read));
    const std::vector<std::string> texts = {
        moved.get_by_name("mean_qscore"), copy.get_by_name("duplex"), copy.get_by_name("run_id"),
        ReadHolder::get_display_tag({moved.read_tag, moved.sub_tag}),
        std::to_string(signal_copy.info.count) + " samples, the last " +
            std::to_string(signal_copy.get_array<short>()[2]),
        moved.get_timestamps().empty() && &moved.get_timestamps() == &copy.get_timestamps() ? "no timestamps"
                                                                                               : "timestamps?"};
    std::string text;
    for (const std::string& part : texts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

// Sub-reads completed on the coordinator and handed back together.
std::string coordinator_case() {
    ReadHolder read = read_1();
    ReadHolder copy = read.clone();
    std::shared_ptr<interfaces::ReadCoordinator> coordinator = read.coordinator;
    coordinator->complete_read(std::move(copy));
    coordinator->complete_read(std::move(read));
    interfaces::ReadList reads;
    const bool all = coordinator->get_all_reads(reads);
    std::string text = all ? "all" : "not all";
    for (const ReadHolder& each : reads) {
        text += " " + std::to_string(each.sub_tag);
    }
    return text;
}

// The unmapped SAM line with its move table and read tags.
std::string sam_line_case() {
    ReadHolder read = read_1();
    read.metadata.insert("read_id", std::string("parent"));
    read.metadata.insert<float>("mean_qscore", 12.5f);
    read.metadata.insert<int>("channel", 42);
    read.metadata.insert<float>("sampling_rate", 4000.0f);
    read.metadata.insert<unsigned long long>("model_stride", 5);
    return ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, true).at(0).sam_line;
}

// A read the server aligned: its alignment table, the metadata copied from
// its first row, and its SAM line with its BED line.
std::string alignment_case() {
    ReadHolder read = read_1();
    kelp::data_wrappers::v2::DataTable table = ReadAlignmentHelper::create_alignment_table(1);
    table.view_field<int>(table.field_index.at("BedHits"))[0] = 1;
    table.view_field<int>(table.field_index.at("GenomeStart"))[0] = 100;
    std::memcpy(table.data.data(), "chr1", 4);
    read.datasets[dataset::align_results].own(std::move(table));
    read.metadata.insert("alignment_sam_record", std::string("read-1\t0\tchr1\t101\t60\t8M\t*\t0\t0\tACGTACGT\t*"));
    read.metadata.insert("alignment_bed_lines", std::string("chr1\t100\t108"));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    const auto lines = ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false);
    return read.get_by_name("alignment_genome") + " " + read.get_by_name("alignment_genome_start") + " | " +
           lines.at(0).sam_line + " | " + lines.at(0).bed_lines.at(0);
}

// The modified-base tags of a context that restricts C to CpG.
std::string modified_bases_case() {
    ReadHolder read = read_1();
    read.metadata.insert("base_mod_alphabet", std::string("C m"));
    read.metadata.insert("base_mod_context", std::string("_:XG:_:_"));
    std::vector<unsigned char> probabilities(16, 0);
    probabilities[3] = 200;   // C at 1, in CG
    probabilities[11] = 200;  // C at 5, in CG
    read.datasets[dataset::base_mod_probs].own(std::move(probabilities));
    return ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, false).at(0).sam_line;
}

std::string barcode_names_case() {
    return kelp::util::barcode_naming::generate_dual_normalised_id("barcode01", "barcode12");
}

std::string tag_constants_case() {
    namespace t = interfaces::bam_file_tags;
    return t::QSCORE_TAG + t::MUX_TAG + t::CHANNEL_TAG + t::READ_NUMBER_TAG + t::READ_START_TIME_TAG +
           t::QUILL_FILE_TAG + t::NUM_SAMPLES_TAG + t::TRIMMED_SAMPLES_TAG + t::SCALING_MEDIAN_TAG +
           t::SCALING_DISPERSION_TAG + t::SCALING_VERSION_TAG + t::DUPLEX_TAG + t::PARENT_READ_TAG +
           t::DURATION_SECONDS_TAG + t::POLY_TAIL_LENGTH_TAG;
}

struct Case {
    const char* name;
    std::string (*run)();
    const char* known;
};

// The derived ids are the version-5 ids of "read-1" under the two namespaces
// of the data model, as Python's uuid.uuid5 computes them.
const Case CASES[] = {
    {"clone", &clone_case, "4c0d734c-774a-5282-a656-9d73690e3f20 sub 1"},
    {"split", &split_case, "4c0d734c-774a-5282-a656-9d73690e3f20 ACG | fec22697-29b9-529d-b900-aa89d87bc66c TACGT"},
    {"read", &read_case, "2.500000, TRUE, run, read 7 : 0, 3 samples, the last 3, no timestamps"},
    {"coordinator", &coordinator_case, "all 1 0"},
    {"sam_line", &sam_line_case,
     "read-1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGT\t+++++!!!\tmv:B:c,5,1,0,1,1,0,1,1,1,1,1"
     "\tqs:f:12.5\tch:i:42\tns:i:100\tdu:f:0.025\tpi:Z:parent\tdx:i:0"},
    {"alignment", &alignment_case,
     "chr1 100 | read-1\t0\tchr1\t101\t60\t8M\t*\t0\t0\tACGTACGT\t*\tns:i:100\tdx:i:0 | chr1\t100\t108"},
    {"modified_bases", &modified_bases_case,
     "read-1\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGT\t+++++!!!\tMM:Z:C+m?,0,0;\tML:B:C,200,200\tMN:i:8"
     "\tns:i:100\tdx:i:0"},
    {"barcode_names", &barcode_names_case, "barcode_external01_internal12"},
    {"tag_constants", &tag_constants_case,
     "qs:f:mx:i:ch:i:rn:i:st:Z:yk:Z:ns:i:ts:i:sm:f:sd:f:sv:Z:dx:i:pi:Z:du:f:pt:i:"},
};

const Case* find_case(const char* name) {
    for (const Case& each : CASES) {
        if (std::strcmp(each.name, name) == 0) {
            return &each;
        }
    }
    return nullptr;
}

std::string run_case(const Case& c) {
    try {
        return c.run();
    } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
    }
}

// The case of this child, run by its global initialiser: before the
// library's own, which come later in the link.
struct RunAtLoad {
    RunAtLoad() {
        const char* name = std::getenv(CASE_VARIABLE);
        if (name != nullptr && find_case(name) != nullptr) {
            result = run_case(*find_case(name));
        }
    }
    std::string result;
};

RunAtLoad g_at_load;

// In a child: the case's result at load and in main against the known one.
int check_case(const Case& c) {
    const std::string in_main = run_case(c);
    if (g_at_load.result == c.known && in_main == c.known) {
        return 0;
    }
    std::printf("%s:\n  known:   %s\n  at load: %s\n  in main: %s\n", c.name, c.known, g_at_load.result.c_str(),
                in_main.c_str());
    return 1;
}

// Runs the program again for the case; true when it exited 0.
bool case_passes(const Case& c) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return false;
    }
    if (child == 0) {
        setenv(CASE_VARIABLE, c.name, 1);
        execl("/proc/self/exe", "load_order", static_cast<char*>(nullptr));
        std::perror("exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::printf("%s: passed\n", c.name);
        return true;
    }
    if (WIFSIGNALED(status)) {
        std::printf("%s: failed, the child ended by signal %d\n", c.name, WTERMSIG(status));
    } else {
        std::printf("%s: failed, the child exited %d\n", c.name, WEXITSTATUS(status));
    }
    return false;
}

}  // namespace

int main() {
    if (const char* name = std::getenv(CASE_VARIABLE)) {
        const Case* c = find_case(name);
        return c != nullptr ? check_case(*c) : 2;
    }
    int failed = 0;
    for (const Case& c : CASES) {
        failed += case_passes(c) ? 0 : 1;
    }
    const int count = static_cast<int>(sizeof(CASES) / sizeof(CASES[0]));
    std::printf("%d of %d cases passed\n", count - failed, count);
    return failed == 0 ? 0 : 1;
}
