/*
 * Builds SAM text for a read from its datasets and metadata, and moves alignment results between a
 * read's dataset, a DataTable and metadata keys. The tag prefixes exist twice: as constants, which
 * read_tag_block uses, and as exported strings built early and never destroyed. Alignment tables
 * come either from the fixed column list or from the field list of the read's align-results
 * dataset. extract_sam_and_bed_lines_from_read_holder pairs table rows with SAM and BED text,
 * falls back to an unmapped line, and appends modified-base, move-table and read tags to the first
 * line only.
 */
#include "data_model/interfaces/read_alignment.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/path.hpp>

#include "data_model/key_tags.h"
#include "data_model/sam_tags.h"

namespace interfaces {

namespace {

// The SAM tag prefixes, constants of the program image. The SAM lines are
// made from these, not from the exported strings below: a program's global
// initialisers run before the library's when its objects come first in the
// link (as with the static data-model library), and may make SAM lines.
namespace tag_text {
// Each prefix is a two-letter SAM tag, its type code and a colon, so appending a value completes
// the field.
constexpr char QSCORE[] = "qs:f:";
constexpr char MUX[] = "mx:i:";
constexpr char CHANNEL[] = "ch:i:";
constexpr char READ_NUMBER[] = "rn:i:";
constexpr char READ_START_TIME[] = "st:Z:";
constexpr char QUILL_FILE[] = "yk:Z:";
constexpr char NUM_SAMPLES[] = "ns:i:";
constexpr char TRIMMED_SAMPLES[] = "ts:i:";
constexpr char SCALING_MEDIAN[] = "sm:f:";
constexpr char SCALING_DISPERSION[] = "sd:f:";
constexpr char SCALING_VERSION[] = "sv:Z:";
constexpr char DUPLEX[] = "dx:i:";
constexpr char PARENT_READ[] = "pi:Z:";
constexpr char DURATION_SECONDS[] = "du:f:";
constexpr char POLY_TAIL_LENGTH[] = "pt:i:";
}  // namespace tag_text

// The exported strings. A string cannot be a constant of the program image,
// so these are made as the library loads, with priority 101, the first a
// program may give its own initialisers: before every initialiser that names
// none, whatever the order of the link. The exported references to them are
// constants of the image. Never destroyed: a program's threads may read them
// while the process ends.
struct TagStrings {
    // Every member copies the matching tag_text constant, so the exported strings and the written
    // SAM lines carry the same text.
    std::string qscore{tag_text::QSCORE};
    std::string mux{tag_text::MUX};
    std::string channel{tag_text::CHANNEL};
    std::string read_number{tag_text::READ_NUMBER};
    std::string read_start_time{tag_text::READ_START_TIME};
    std::string quill_file{tag_text::QUILL_FILE};
    std::string num_samples{tag_text::NUM_SAMPLES};
    std::string trimmed_samples{tag_text::TRIMMED_SAMPLES};
    std::string scaling_median{tag_text::SCALING_MEDIAN};
    std::string scaling_dispersion{tag_text::SCALING_DISPERSION};
    std::string scaling_version{tag_text::SCALING_VERSION};
    std::string duplex{tag_text::DUPLEX};
    std::string parent_read{tag_text::PARENT_READ};
    std::string duration_seconds{tag_text::DURATION_SECONDS};
    std::string poly_tail_length{tag_text::POLY_TAIL_LENGTH};
};

// A union member's destructor is not called implicitly, and the empty destructor never calls it,
// so the strings outlive every other static object. The constructor makes strings the active
// member.
union NeverDestroyedTagStrings {
    NeverDestroyedTagStrings() : strings() {}
    ~NeverDestroyedTagStrings() {}
    TagStrings strings;
};

NeverDestroyedTagStrings g_tag_strings __attribute__((init_priority(101)));

}  // namespace

namespace bam_file_tags {
// These references bind to storage before it is constructed; reading one before the priority-101
// initialiser has run sees an unconstructed string.
const std::string& QSCORE_TAG = g_tag_strings.strings.qscore;
const std::string& MUX_TAG = g_tag_strings.strings.mux;
const std::string& CHANNEL_TAG = g_tag_strings.strings.channel;
const std::string& READ_NUMBER_TAG = g_tag_strings.strings.read_number;
const std::string& READ_START_TIME_TAG = g_tag_strings.strings.read_start_time;
const std::string& QUILL_FILE_TAG = g_tag_strings.strings.quill_file;
const std::string& NUM_SAMPLES_TAG = g_tag_strings.strings.num_samples;
const std::string& TRIMMED_SAMPLES_TAG = g_tag_strings.strings.trimmed_samples;
const std::string& SCALING_MEDIAN_TAG = g_tag_strings.strings.scaling_median;
const std::string& SCALING_DISPERSION_TAG = g_tag_strings.strings.scaling_dispersion;
const std::string& SCALING_VERSION_TAG = g_tag_strings.strings.scaling_version;
const std::string& DUPLEX_TAG = g_tag_strings.strings.duplex;
const std::string& PARENT_READ_TAG = g_tag_strings.strings.parent_read;
const std::string& DURATION_SECONDS_TAG = g_tag_strings.strings.duration_seconds;
const std::string& POLY_TAIL_LENGTH_TAG = g_tag_strings.strings.poly_tail_length;
}  // namespace bam_file_tags

namespace {

using kelp::data_wrappers::v2::DataSetData;
using kelp::data_wrappers::v2::DataSetType;
using kelp::data_wrappers::v2::DataTable;
using kelp::data_wrappers::v2::Metadata;
using kelp::data_wrappers::v2::VecView;

// size is 253 for the fixed_string column and 0 for every numeric column.
struct ColumnSpec {
    const char* name;
    DataSetType type;
    size_t size;
};

// The array order is the field order of a table from create_alignment_table.
const ColumnSpec ALIGNMENT_COLUMNS[] = {
    {"Genome", DataSetType::fixed_string, 253},
    {"Direction", DataSetType::int8, 0},
    {"GenomeStart", DataSetType::int32, 0},
    {"GenomeEnd", DataSetType::int32, 0},
    {"StrandStart", DataSetType::int32, 0},
    {"StrandEnd", DataSetType::int32, 0},
    {"NumEvents", DataSetType::int32, 0},
    {"NumInsertions", DataSetType::int32, 0},
    {"NumDeletions", DataSetType::int32, 0},
    {"NumAligned", DataSetType::int32, 0},
    {"NumCorrect", DataSetType::int32, 0},
    {"Coverage", DataSetType::float32, 0},
    {"Identity", DataSetType::float32, 0},
    {"Accuracy", DataSetType::float32, 0},
    {"StrandScore", DataSetType::int32, 0},
    {"BedHits", DataSetType::int32, 0},
    {"MappingQuality", DataSetType::int32, 0},
    {"IsSecondary", DataSetType::uint8, 0},
    {"IsSupplementary", DataSetType::uint8, 0},
};

template <typename T>
T element(const VecView<T>& view, size_t i) {
    // stride counts elements, not bytes; both operands are made signed so the product is a pointer
    // offset.
    return view.data[static_cast<std::ptrdiff_t>(i) * static_cast<std::ptrdiff_t>(view.stride)];
}

template <typename T>
VecView<T> column(DataTable& table, const std::string& name) {
    // at() throws std::out_of_range when the table has no column of that name.
    return table.template view_field<T>(table.field_index.at(name));
}

// Text of the "Genome" cell of `row`, ending at the first NUL but never
// reaching past the cell, whatever the bytes hold.
std::string genome_name(const DataTable& table, size_t row) {
    const auto& field = table.fields.at(table.field_index.at("Genome"));
    // A fixed_string cell holds size characters plus one for the terminator: 253 gives 254,
    // clamped to what is left of the row.
    size_t cell = field.type == DataSetType::fixed_string ? field.size + 1 : field.size;
    if (field.offset >= table.row_size) {
        return std::string();
    }
    cell = std::min(cell, table.row_size - field.offset);
    const char* start = table.data.data() + row * table.row_size + field.offset;
    const void* nul = std::memchr(start, '\0', cell);
    // Without a NUL, the whole clamped cell is returned.
    const size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : cell;
    return std::string(start, length);
}

// The metadata string under `key`, or "" when it is missing or not a string.
std::string string_or_empty(const Metadata& metadata, const std::string& key) {
    std::string* value = nullptr;
    return metadata.extract(key, value) ? *value : std::string();
}

// The next line of `text` from `pos` (without its "\n"); "" once exhausted.
std::string next_line(const std::string& text, size_t& pos) {
    // Splitting "a\nb" from pos 0 gives "a" (pos 2), then "b" (pos 3), then "". An empty line
    // inside the text also yields "", so callers must compare pos against the size to tell the end
    // apart.
    if (pos >= text.size()) {
        return std::string();
    }
    const size_t end = text.find('\n', pos);
    std::string line =
        text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    return line;
}

// Text written into a SAM line must not break its columns or its line.
void check_sam_text(const std::string& text, const std::string& what) {
    // Throws std::runtime_error naming the field and showing the text.
    if (text.find_first_of("\t\n\r") != std::string::npos) {
        throw std::runtime_error("Cannot write " + what +
                                 " into a SAM line: it contains a tab or line break: '" + text +
                                 "'");
    }
}

// The returned reference points into the read's dataset and stays valid only while the read does.
const std::string& read_sequence(const ReadHolder& read) {
    const auto it = read.datasets.find(dataset::sequence);
    if (it == read.datasets.end()) {
        throw std::runtime_error("Read " + read.metadata.get<read_data::read_id>() +
                                 " does not contain a sequence! Cannot generate SAM line.");
    }
    return it->second.get_string();
}

// A flat uint8 view of a whole dataset; throws for another element type or a
// null pointer with a non-zero count.
VecView<unsigned char> flat_byte_view(const DataSetData& data) {
    // The tag builders take views of mutable bytes but only read them.
    auto* bytes = const_cast<unsigned char*>(data.get_array<unsigned char>());
    VecView<unsigned char> view;
    // Stride 1 and count info.count cover every element of the dataset in order.
    view.view(bytes, data.info.count, 1);
    return view;
}

std::string read_tag_block(const Metadata& metadata) {
    namespace tags = tag_text;
    std::ostringstream block;
    // The classic locale keeps numbers free of digit grouping and gives '.' as the decimal point,
    // whatever the global locale is.
    block.imbue(std::locale::classic());
    const auto tag = [&block](const char* prefix, const auto& value) {
        // Every tag ends with a tab except the final dx field, which is written without the
        // lambda.
        block << prefix << value << '\t';
    };
    if (metadata.exists(basecall_data::mean_qscore::key)) {
        tag(tags::QSCORE, metadata.get<basecall_data::mean_qscore>());
    }
    if (metadata.exists(read_data::mux::key)) {
        tag(tags::MUX, metadata.get<read_data::mux>());
    }
    if (metadata.exists(read_data::channel::key)) {
        tag(tags::CHANNEL, metadata.get<read_data::channel>());
    }
    if (metadata.exists(read_data::read_number::key)) {
        tag(tags::READ_NUMBER, metadata.get<read_data::read_number>());
    }
    if (metadata.exists(read_data::time_stamp::key)) {
        const std::string& time_stamp = metadata.get<read_data::time_stamp>();
        check_sam_text(time_stamp, "time_stamp");
        tag(tags::READ_START_TIME, time_stamp);
    }
    const std::string filename = string_or_empty(metadata, read_data::filename::key);
    if (!filename.empty()) {
        // Only the last path component is written: "/runs/a/reads.dat" gives "reads.dat".
        const std::string file_part = boost::filesystem::path(filename).filename().string();
        check_sam_text(file_part, "filename");
        tag(tags::QUILL_FILE, file_part);
    }
    if (metadata.exists(read_data::duration::key)) {
        // ns carries the duration value, which is a count of samples.
        tag(tags::NUM_SAMPLES, metadata.get<read_data::duration>());
    }
    if (metadata.exists(read_data::trimmed_samples::key)) {
        tag(tags::TRIMMED_SAMPLES, metadata.get<read_data::trimmed_samples>());
    }
    // The three scaling tags are written together, and only when both the median and the
    // dispersion exist; the version defaults to "med_mad".
    if (metadata.exists(basecall_data::scaling_median::key) &&
        metadata.exists(basecall_data::scaling_med_abs_dev::key)) {
        const float median = metadata.get<basecall_data::scaling_median>();
        const float dispersion = metadata.get<basecall_data::scaling_med_abs_dev>();
        std::string* version = nullptr;
        const std::string scaling_version =
            metadata.extract("scaling_version", version) ? *version : std::string("med_mad");
        check_sam_text(scaling_version, "scaling_version");
        tag(tags::SCALING_MEDIAN, median);
        tag(tags::SCALING_DISPERSION, dispersion);
        tag(tags::SCALING_VERSION, scaling_version);
    }
    if (metadata.exists(read_data::duration::key) &&
        metadata.exists(read_data::sampling_rate::key)) {
        // du is the sample count over the rate as a float: 8000 samples at 4000 gives 2.
        const float duration = static_cast<float>(metadata.get<read_data::duration>());
        tag(tags::DURATION_SECONDS, duration / metadata.get<read_data::sampling_rate>());
    }
    int* poly_tail_length = nullptr;
    // A negative tail length, or a key that is missing or not an int, writes no pt field.
    if (metadata.extract("poly_tail_length", poly_tail_length) && *poly_tail_length >= 0) {
        tag(tags::POLY_TAIL_LENGTH, *poly_tail_length);
    }
    const std::string read_id = string_or_empty(metadata, read_data::read_id::key);
    // pi is written only when the strand id differs from the read id; when both are missing, both
    // are "" and nothing is written.
    if (string_or_empty(metadata, read_data::strand_id::key) != read_id) {
        check_sam_text(read_id, "read_id");
        tag(tags::PARENT_READ, read_id);
    }
    int duplex = 0;
    bool* is_duplex_parent = nullptr;
    // dx is 1 for a read that names a first duplex strand, -1 for a duplex parent, and 0
    // otherwise.
    if (!string_or_empty(metadata, read_data::duplex_strand_1::key).empty()) {
        duplex = 1;
    } else if (metadata.extract("is_duplex_parent", is_duplex_parent) && *is_duplex_parent) {
        duplex = -1;
    }
    block << tags::DUPLEX << duplex;
    return block.str();
}

// QNAME of an unmapped read: the strand id, or "<strand 1>;<strand 2>" for a
// duplex read. A read that names only its first duplex strand keeps its own
// strand id rather than failing.
std::string unmapped_read_name(const Metadata& metadata) {
    // Both strand keys are needed; with only one, the strand id is used, and get throws if that
    // key is missing too.
    if (metadata.exists(read_data::duplex_strand_1::key) &&
        metadata.exists(read_data::duplex_strand_2::key)) {
        return metadata.get<read_data::duplex_strand_1>() + ";" +
               metadata.get<read_data::duplex_strand_2>();
    }
    return metadata.get<read_data::strand_id>();
}

// True when the line has the 11 mandatory SAM fields (at least 10 tabs).
bool has_mandatory_fields(const std::string& line) {
    size_t tabs = 0;
    for (char c : line) {
        tabs += c == '\t';
    }
    // Eleven fields are separated by ten tabs; optional tags only add more.
    return tabs >= 10;
}

// True when RNAME, the third field, is "*". REQUIRES: has_mandatory_fields(line).
bool is_unmapped_line(const std::string& line) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    const size_t third = line.find('\t', second + 1);
    // The precondition guarantees the three finds succeed. For "q\t0\t*\t..." the single character
    // after the second tab is compared with "*".
    return line.compare(second + 1, third - second - 1, "*") == 0;
}

}  // namespace

DataTable ReadAlignmentHelper::create_alignment_table(size_t num_rows) {
    DataTable table;
    for (const auto& column : ALIGNMENT_COLUMNS) {
        table.add_field(column.name, column.type, column.size);
    }
    // The columns must all be added before allocate, which fixes the row size.
    table.allocate(num_rows);
    return table;
}

bool ReadAlignmentHelper::read_holder_contains_alignment_data(const ReadHolder& read) {
    return read.datasets.count(dataset::align_results) != 0;
}

// The table copies the dataset's own field list rather than ALIGNMENT_COLUMNS, so its columns are
// whatever the dataset declares.
DataTable ReadAlignmentHelper::create_alignment_table_from_read_holder(const ReadHolder& read) {
    const auto it = read.datasets.find(dataset::align_results);
    if (it == read.datasets.end()) {
        throw std::runtime_error("Could not find align results in read holder");
    }
    const DataSetData& results = it->second;
    DataTable table;
    for (const auto& field : results.info.fields) {
        table.add_field(field.name, field.type, field.size);
    }
    table.allocate(results.info.count);
    // The rows are copied with the row size that the field list gives; the
    // dataset must describe rows of exactly that size, or the copy would read
    // past its storage.
    const size_t bytes = table.row_size * table.num_rows;
    // A dataset with no rows, or fields of no width, gives an empty table and skips the check and
    // the copy.
    if (bytes > 0) {
        if (results.info.element_size != table.row_size || results.data == nullptr) {
            throw std::runtime_error(
                "Align results dataset does not match its field list: row size " +
                std::to_string(results.info.element_size) + " vs " +
                std::to_string(table.row_size));
        }
        std::memcpy(table.data.data(), results.data, bytes);
    }
    return table;
}

void ReadAlignmentHelper::copy_alignment_results_to_metadata(ReadHolder& read) {
    DataTable table = create_alignment_table_from_read_holder(read);
    // A table with no rows adds no keys.
    if (table.num_rows == 0) {
        return;
    }
    // Every column is looked up before the first key is written, so a table
    // that lacks one leaves the metadata as it was.
    const auto direction = column<signed char>(table, "Direction");
    const std::string genome = genome_name(table, 0);
    const char* const int_columns[] = {"GenomeStart", "GenomeEnd",     "StrandStart",
                                       "StrandEnd",   "NumEvents",     "NumInsertions",
                                       "NumDeletions", "NumAligned",   "NumCorrect"};
    const char* const int_keys[] = {"alignment_genome_start",   "alignment_genome_end",
                                    "alignment_strand_start",   "alignment_strand_end",
                                    "alignment_num_events",     "alignment_num_insertions",
                                    "alignment_num_deletions",  "alignment_num_aligned",
                                    "alignment_num_correct"};
    std::vector<int> int_values;
    for (const char* name : int_columns) {
        int_values.push_back(element(column<int>(table, name), 0));
    }
    const float coverage = element(column<float>(table, "Coverage"), 0);
    const float identity = element(column<float>(table, "Identity"), 0);
    const float accuracy = element(column<float>(table, "Accuracy"), 0);
    const int score = element(column<int>(table, "StrandScore"), 0);
    const int mapping_quality = element(column<int>(table, "MappingQuality"), 0);
    const int bed_hits = element(column<int>(table, "BedHits"), 0);
    const auto genome_start = column<int>(table, "GenomeStart");
    const auto secondary = column<unsigned char>(table, "IsSecondary");
    const auto supplementary = column<unsigned char>(table, "IsSupplementary");
    int num_alignments = 0;
    int num_secondary = 0;
    int num_supplementary = 0;
    // Only row 0 fills the per-alignment keys; the three counts scan every row, and a row counts
    // as an alignment when its GenomeStart is non-zero.
    for (size_t row = 0; row < table.num_rows; ++row) {
        num_alignments += element(genome_start, row) != 0;
        num_secondary += element(secondary, row) != 0;
        num_supplementary += element(supplementary, row) != 0;
    }

    Metadata& metadata = read.metadata;
    metadata.insert("alignment_genome", genome);
    metadata.insert("alignment_direction",
                    std::string(1, static_cast<char>(element(direction, 0))));
    for (size_t i = 0; i < int_values.size(); ++i) {
        metadata.insert<int>(int_keys[i], int_values[i]);
    }
    metadata.insert<float>("alignment_coverage", coverage);
    metadata.insert<float>("alignment_identity", identity);
    metadata.insert<float>("alignment_accuracy", accuracy);
    metadata.insert<int>("alignment_score", score);
    metadata.insert<int>("alignment_mapping_quality", mapping_quality);
    metadata.insert<int>("alignment_bed_hits", bed_hits);
    metadata.insert<int>("alignment_num_alignments", num_alignments);
    metadata.insert<int>("alignment_num_secondary_alignments", num_secondary);
    metadata.insert<int>("alignment_num_supplementary_alignments", num_supplementary);
}

std::vector<ReadAlignmentHelper::AlignmentSamLine>
ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(const ReadHolder& read) {
    std::vector<AlignmentSamLine> lines;
    // No align-results dataset means no lines; the unmapped fallback is left to the caller.
    if (!read_holder_contains_alignment_data(read)) {
        return lines;
    }
    DataTable table = create_alignment_table_from_read_holder(read);
    const auto bed_hits = column<int>(table, "BedHits");
    const std::string sam_text = string_or_empty(read.metadata, "alignment_sam_record");
    const std::string bed_text = string_or_empty(read.metadata, "alignment_bed_lines");
    size_t sam_pos = 0;
    size_t bed_pos = 0;
    // Row i takes the i-th line of the SAM text, or "" once the text runs out. BED lines are taken
    // in order, BedHits of them per row; a zero or negative count takes none.
    for (size_t row = 0; row < table.num_rows; ++row) {
        AlignmentSamLine line;
        line.sam_line = next_line(sam_text, sam_pos);
        // The hit count comes from the server; it is trusted only as far as
        // the BED text has lines, so a huge count cannot make up lines without end.
        for (int hit = 0; hit < element(bed_hits, row) && bed_pos < bed_text.size(); ++hit) {
            line.bed_lines.push_back(next_line(bed_text, bed_pos));
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<ReadAlignmentHelper::AlignmentSamLine>
ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(const ReadHolder& read,
                                                                unsigned char threshold,
                                                                bool include_moves) {
    // Only the first line gets the extra tags; any later alignment lines are returned as they are.
    std::vector<AlignmentSamLine> lines = extract_alignment_sam_and_bed_lines_from_read_holder(read);
    if (!lines.empty()) {
        // Only the first line is checked, and only for field count.
        if (!has_mandatory_fields(lines[0].sam_line)) {
            throw std::runtime_error("Malformed alignment SAM line: \n" + lines[0].sam_line);
        }
        // An unmapped first line discards every alignment line, and the unmapped line built below
        // replaces them all.
        if (is_unmapped_line(lines[0].sam_line)) {
            lines.clear();
        }
    }
    const Metadata& metadata = read.metadata;
    if (lines.empty()) {
        const std::string read_name = unmapped_read_name(metadata);
        check_sam_text(read_name, "read name");
        const std::string& sequence = read_sequence(read);
        const auto qstring = read.datasets.find(dataset::qstring);
        if (qstring == read.datasets.end()) {
            throw std::runtime_error("Read " + metadata.get<read_data::read_id>() +
                                     " does not contain a qstring! Cannot generate SAM line.");
        }
        const std::string& qualities = qstring->second.get_string();
        // Both come from the server: a tab or line break in them would add
        // columns or lines to the file.
        check_sam_text(sequence, "sequence");
        check_sam_text(qualities, "quality string");
        AlignmentSamLine line;
        std::string error;
        if (!kelp::bam::util::make_unmapped_sam_line(line.sam_line, read_name, sequence,
                                                     qualities, error)) {
            throw std::runtime_error("make_unmapped_sam_line failed: " + error);
        }
        lines.push_back(std::move(line));
    }
    // lines is non-empty here: either an alignment line survived or the unmapped line was pushed.
    std::string& first_line = lines[0].sam_line;

    const auto probabilities = read.datasets.find(dataset::base_mod_probs);
    if (probabilities != read.datasets.end()) {
        const auto view = flat_byte_view(probabilities->second);
        std::string tags;
        std::string error;
        // Any failure to build the modified-base tags throws, so no partial line is returned.
        if (!kelp::bam::util::generate_modbase_string(
                tags, read_sequence(read), string_or_empty(metadata, "base_mod_alphabet"),
                string_or_empty(metadata, "base_mod_context"), view, threshold, error)) {
            throw std::runtime_error("generate_modbase_string failed: " + error);
        }
        first_line += '\t';
        first_line += tags;
    }

    if (include_moves) {
        const auto moves = read.datasets.find(dataset::movement);
        if (moves != read.datasets.end()) {
            const auto view = flat_byte_view(moves->second);
            // Only the low byte of the stride is kept and read as signed: 5 stays 5, and 261 also
            // gives 5.
            const auto stride = static_cast<signed char>(
                static_cast<unsigned char>(metadata.get<basecall_data::model_stride>() & 0xFF));
            std::string move_table;
            std::string error;
            // When the move table cannot be built, no mv field is written and no exception is
            // thrown.
            if (kelp::bam::util::generate_move_table_string(move_table, view, stride, error)) {
                first_line += '\t';
                first_line += move_table;
            }
        }
    }

    first_line += '\t';
    // The read tags come last, so the line ends with the dx field and no trailing tab.
    first_line += read_tag_block(metadata);
    return lines;
}

}  // namespace interfaces
