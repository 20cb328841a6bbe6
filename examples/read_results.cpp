// Sends two reads to a basecall server, one too short to call, asking for the
// move table and, given a reference, an alignment; prints each part of what
// comes back. Modified-base probabilities come with a configuration that
// calls them.
// usage: read_results ADDRESS [CONFIG [ALIGN_REF [BED_FILE]]]
#include <apps/strandlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using kelp::data_wrappers::v2::DataSetData;
using kelp::data_wrappers::v2::Metadata;

// Builds a read whose samples depend only on its tag and index, so every run sends the same
// signal; it also adds the metadata fields that each read here carries.
apps::Read make_read(std::uint64_t tag, std::size_t num_samples) {
    apps::Read read;
    read.set_read_tag(tag);
    std::vector<std::int16_t> samples(num_samples);
    for (std::size_t i = 0; i < num_samples; ++i) {
        // Each sample falls in 400 to 499. For tag 1, sample 0 is 400 + 1 = 401, and sample 3 is
        // 400 + (111 + 1) % 100 = 412.
        samples[i] = static_cast<std::int16_t>(400 + (i * 37 + tag) % 100);
    }
    DataSetData raw;
    raw.own(std::move(samples));
    read.get_datasets().emplace(dataset::raw_data, std::move(raw));
    Metadata& metadata = read.get_metadata();
    metadata.insert("read_id", "read-" + std::to_string(tag));
    metadata.insert("daq_offset", 4.0f);
    metadata.insert("daq_scaling", 0.2f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", 0ull);
    return read;
}

// A read without a sequence dataset is reported as uncalled, and the basecall fields are only read
// when a sequence is there. SAM and BED output is tried for every read, called or not.
void print_read(const apps::Read& read) {
    const Metadata& metadata = read.get_metadata();
    const apps::Read::DataSetMap& datasets = read.get_datasets();
    std::cout << metadata.get<read_data::read_id>() << " (sub tag " << read.get_sub_tag() << ")\n";
    std::cout << "  raw_data: " << datasets.at(dataset::raw_data).info.count << " samples\n";
    // The qstring and basecall metadata below are only looked up when a sequence is present.
    if (datasets.count(dataset::sequence) == 0) {
        std::cout << "  uncalled\n";
    } else {
        const std::string& sequence = datasets.at(dataset::sequence).get_string();
        std::cout << "  sequence: " << sequence.size() << " bases\n";
        std::cout << "  qstring: " << datasets.at(dataset::qstring).get_string().size() << " characters\n";
        // Through a key tag, or by name with the value's exact type.
        std::cout << "  mean_qscore: " << metadata.get<basecall_data::mean_qscore>() << "\n";
        std::cout << "  sequence_length: " << metadata.get<basecall_data::sequence_length>() << "\n";
        std::cout << "  duration: " << metadata.get<read_data::duration>() << "\n";
        std::cout << "  trimmed_samples: " << metadata.get<read_data::trimmed_samples>() << "\n";
        std::cout << "  model_stride: " << metadata.get<basecall_data::model_stride>() << "\n";
        std::cout << "  trimmed_events: " << metadata.get<basecall_data::trimmed_events>() << "\n";
        std::cout << "  model_version_id: " << metadata.get_value<std::string>("model_version_id") << "\n";
        std::cout << "  poly_tail_length: " << metadata.get_value<int>("poly_tail_length") << "\n";

        // Looked up with find because the server may not return a move table; the block is skipped
        // when it is absent.
        if (const auto moves = datasets.find(dataset::movement); moves != datasets.end()) {
            const DataSetData& data = moves->second;
            const std::uint8_t* values = data.get_array<std::uint8_t>();
            std::uint64_t bases = 0;
            // Adding the values counts the 1s, as the printed line assumes each value is 0 or 1.
            // For moves 1,0,0,1 the sum is 2.
            for (std::uint64_t i = 0; i < data.info.count; ++i) {
                bases += values[i];
            }
            std::cout << "  movement: " << data.info.count << " values, " << bases << " of them 1\n";
        }
        if (const auto probs = datasets.find(dataset::base_mod_probs); probs != datasets.end()) {
            const DataSetData& data = probs->second;
            const std::uint8_t* values = data.get_array<std::uint8_t>();
            std::cout << "  base_mod_probs: " << data.info.rows << " x " << data.info.cols << ", alphabet \""
                      << metadata.get<basecall_data::base_mod_alphabet>() << "\"\n";
            // Base p, channel c: values[p * cols + c].
            const std::size_t p = sequence.find('C');
            // When the sequence has no C, p is npos and the per-base line is left out.
            if (p != std::string::npos) {
                std::cout << "  base " << p << " (C):";
                for (std::uint64_t c = 0; c < data.info.cols; ++c) {
                    // The values are laid out row by row. With 3 columns and p = 5, this prints
                    // values 15, 16 and 17, cast to unsigned so each byte prints as a number
                    // rather than a character.
                    std::cout << " " << static_cast<unsigned>(values[p * data.info.cols + c]);
                }
                std::cout << "\n";
            }
        }
        if (read.has_alignment_data()) {
            std::cout << "  alignment_genome: " << metadata.get_value<std::string>("alignment_genome") << "\n";
        }
    }
    // A read that came back uncalled has no SAM line.
    try {
        for (const auto& line : read.extract_sam_and_bed_lines(50.0f)) {
            std::cout << "  SAM: " << line.sam_line << "\n";
            for (const std::string& bed : line.bed_lines) {
                std::cout << "  BED: " << bed << "\n";
            }
        }
    } catch (const std::runtime_error& e) {
        // Catching the error here ends only this read's output; the loop in main goes on to the
        // next read.
        std::cout << "  no SAM line: " << e.what() << "\n";
    }
}

// Exits with 2 on a usage error and 1 when the connection fails. Otherwise it exits with 0 only
// when both reads were passed and finish succeeded.
int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::cerr << "usage: read_results ADDRESS [CONFIG [ALIGN_REF [BED_FILE]]]\n";
        return 2;
    }
    // When no CONFIG argument is given, the configuration "signal_model_hac" is used.
    apps::Strandlink client(argv[1], argc > 2 ? argv[2] : "signal_model_hac", "", true);
    Metadata params;
    params.insert("reconnect_timeout", 10u);
    params.insert("move_enabled", true);
    // ALIGN_REF and BED_FILE are positional, so giving a BED file also requires giving a reference
    // first.
    if (argc > 3) {
        params.insert("align_ref", std::string(argv[3]));
    }
    if (argc > 4) {
        params.insert("bed_file", std::string(argv[4]));
    }
    // The parameters are set before connect, so they are in place when the connection is made.
    client.set_params(params);
    if (const apps::Result result = client.connect(); result != apps::Result::success) {
        std::cerr << "cannot connect: " << result << " " << client.get_error_message() << "\n";
        return 1;
    }
    apps::Read called = make_read(1, 4000);
    // This read has only 50 samples, so it is expected to come back uncalled and take the
    // "uncalled" branch of print_read.
    apps::Read too_short = make_read(2, 50);
    const apps::PassReadResult first = client.pass_read(called, 1000);
    const apps::PassReadResult second = client.pass_read(too_short, 1000);
    // Finish waits up to 60 for outstanding reads before get_completed_reads collects them.
    // Disconnect only comes after that collection.
    const apps::Result finished = client.finish(60);
    std::vector<std::vector<apps::Read>> reads;
    client.get_completed_reads(reads);
    client.disconnect();
    // The groups come in the order their reads came back: by tag here, so
    // that every run prints the same.
    std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) {
        // Each group is ordered by the tag of its first read, so the group for tag 1 always prints
        // before the group for tag 2.
        return a.front().get_read_tag() < b.front().get_read_tag();
    });
    for (const auto& group : reads) {
        for (const apps::Read& read : group) {
            print_read(read);
        }
    }
    std::cout << "pass_read: " << first << ", " << second << "; finish: " << finished << "\n";
    // A failed pass_read or finish gives exit code 1, even though every read that came back has
    // already been printed.
    return first == apps::PassReadResult::success && second == apps::PassReadResult::success &&
                           finished == apps::Result::success
                   ? 0
                   : 1;
}
