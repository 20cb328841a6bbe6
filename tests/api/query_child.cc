// A program that makes no client and runs the four one-shot queries where
// each fails before any exchange with a server: at an address the messaging
// library cannot parse ("malformed_address"), or with too few descriptors
// left ("too_few_descriptors"). It writes nothing itself unless a query
// returns something other than failed (status 3); whatever else is in its
// output comes from the library.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apps/server_query.h"

namespace {

namespace sq = apps::server_query;

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds)) {
            count += entry->d_name[0] != '.';
        }
        closedir(fds);
    }
    // The directory's own descriptor is closed again.
    return count > 0 ? count - 1 : 0;
}

// Leaves four descriptors free, fewer than a connection needs; returns the
// ones it opened, or nothing when it could not.
std::vector<int> take_all_but_four_descriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return {};
    }
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, open_descriptors() + 32);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return {};
    }
    std::vector<int> fillers;
    while (open_descriptors() + 4 < limit.rlim_cur) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0) {
            break;
        }
        fillers.push_back(fd);
    }
    return fillers;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: query_child malformed_address|too_few_descriptors\n");
        return 2;
    }
    const std::string scenario = argv[1];
    std::string address = "tcp://127.0.0.1:9";
    std::vector<int> fillers;
    if (scenario == "malformed_address") {
        address = "tcp://127.0.0.1:abc";
    } else if (scenario == "too_few_descriptors") {
        fillers = take_all_but_four_descriptors();
        if (fillers.empty()) {
            std::fprintf(stderr, "could not take the descriptors\n");
            return 2;
        }
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
        return 2;
    }

    // Each query fails before it sends, so the time-out is never reached;
    // seconds, as for any step that could wait.
    const std::uint32_t timeout_ms = 10000;
    std::string text;
    std::vector<sq::BarcodeKitDefinition> kits;
    sq::ServerStatistics statistics;
    const std::vector<std::pair<const char*, std::function<apps::Result()>>> queries = {
            {"get_barcode_kits", [&] { return sq::get_barcode_kits(kits, address, timeout_ms); }},
            {"get_server_statistics", [&] { return sq::get_server_statistics(statistics, address, timeout_ms); }},
            {"get_server_information", [&] { return sq::get_server_information(text, address, timeout_ms); }},
            {"get_server_internal_state", [&] { return sq::get_server_internal_state(text, address, timeout_ms); }},
    };
    std::vector<std::pair<const char*, apps::Result>> results;
    for (const auto& [name, query] : queries) {
        results.emplace_back(name, query());
    }
    for (const int fd : fillers) {
        close(fd);
    }
    int status = 0;
    for (const auto& [name, result] : results) {
        if (result != apps::Result::failed) {
            std::fprintf(stderr, "%s returned %d, not failed\n", name, static_cast<int>(result));
            status = 3;
        }
    }
    return status;
}
