#pragma once

// A forked child's whole way through a client of its own: made, set up,
// connected, a read passed and collected, disconnected, destroyed. Every step
// it gets through is reported to the parent, which judges the child hung
// only when it gets through none for minutes.

#include <string>
#include <vector>

#include "apps/strandlink.h"
#include "tests/api/api_support.h"
#include "tests/common/forked_children.h"

namespace first_client_way {

// Generous time-outs: every step is expected to succeed, on a loaded machine
// too; a child that makes progress slowly is not hung.
inline kelp::data_wrappers::v2::Metadata params(const std::string& client_name) {
    kelp::data_wrappers::v2::Metadata params;
    params.insert("query_timeout", static_cast<unsigned int>(60000));
    params.insert("connection_timeout", static_cast<unsigned int>(60000));
    params.insert("reconnect_timeout", static_cast<unsigned int>(1));
    params.insert("client_name", client_name);
    return params;
}

// 0 when every step did what it should, else the number of the step that
// did not. `once_made` runs as soon as the client exists.
template <typename OnceMade>
int run(const std::string& address, const test_support::ForkedChildrenProgress& progress, OnceMade once_made) {
    using apps::Result;
    try {
        apps::Strandlink client(address, api_support::HAC, "", false);
        progress.report();
        once_made();
        if (client.set_params(params("fork_child")) != Result::success) {
            return 2;
        }
        progress.report();
        if (client.connect() != Result::success) {
            return 3;
        }
        progress.report();
        apps::Read read = api_support::make_read(7);
        if (client.pass_read(read, 60000) != apps::PassReadResult::success) {
            return 4;
        }
        progress.report();
        if (client.finish(60) != Result::success) {
            return 5;
        }
        progress.report();
        std::vector<std::vector<apps::Read>> reads;
        client.get_completed_reads(reads);
        if (reads.size() != 1) {
            return 6;
        }
        progress.report();
        // finish has stopped the connection already.
        if (client.disconnect() != Result::no_connection) {
            return 7;
        }
        progress.report();
    } catch (...) {
        return 8;
    }
    return 0;
}

}  // namespace first_client_way
