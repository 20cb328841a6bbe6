// Sends one read to a basecall server and prints the called read.
// usage: minimal ADDRESS      (tcp://HOST:PORT, HOST:PORT or ipc://PATH)
#include <apps/strandlink.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: minimal ADDRESS\n";
        return 2;
    }
    apps::Strandlink client(argv[1], "signal_model_hac", "", true);
    kelp::data_wrappers::v2::Metadata params;
    params.insert("reconnect_timeout", 10u);  // unsigned int: seconds to keep trying
    client.set_params(params);
    if (const apps::Result result = client.connect(); result != apps::Result::success) {
        std::cerr << "cannot connect: " << result << " " << client.get_error_message() << "\n";
        return 1;
    }
    apps::Read read;
    read.set_read_tag(1);
    kelp::data_wrappers::v2::DataSetData raw;
    raw.own(std::vector<std::int16_t>(8000, 450));
    read.get_datasets().emplace(dataset::raw_data, std::move(raw));
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", std::string("read-1"));
    metadata.insert("daq_offset", 4.0f);
    metadata.insert("daq_scaling", 0.2f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", 0ull);  // unsigned long long
    const apps::PassReadResult passed = client.pass_read(read, 1000);
    const apps::Result finished = client.finish(60);  // waits until the read is back
    std::vector<std::vector<apps::Read>> called;      // one inner vector per read tag
    client.get_completed_reads(called);
    client.disconnect();  // no_connection after finish closed the connection; success after an error
    for (const auto& group : called) {
        for (const apps::Read& r : group) {
            std::cout << r.get_by_name("read_id") << ": "
                      << r.get_datasets().at(dataset::sequence).get_string().size() << " bases\n";
        }
    }
    std::cout << "pass_read: " << passed << ", finish: " << finished << "\n";
    return passed == apps::PassReadResult::success && finished == apps::Result::success ? 0 : 1;
}
