// Children forked while the parent's threads report on and set up the
// parent's clients: a child's state report covers the client the child made,
// and nothing of its parent's. The parent's clients belong to the parent; a
// report that called into them in the child would find their locks as the
// parent's threads held them at the fork, for good.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "apps/strandlink.h"
#include "tests/api/api_support.h"
#include "tests/common/forked_children.h"

namespace {

using api_support::HAC;
using api_support::RunningServer;
using apps::Result;
using apps::Strandlink;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Set by the child only, so that its own client's section is told from any
// other.
constexpr unsigned long long CHILD_QUEUE = 7;

kelp::data_wrappers::v2::Metadata child_params() {
    auto params = api_support::quick_params();
    params.insert("max_reads_queued", CHILD_QUEUE);
    return params;
}

// The child's client and its report; 0 when the report holds the child's
// client alone. Every step it gets through is reported to the parent.
int report_of_own_client(const std::string& address, const test_support::ForkedChildrenProgress& progress) {
    try {
        Strandlink client(address, HAC, "", false);
        progress.report();
        if (client.set_params(child_params()) != Result::success) {
            return 2;
        }
        progress.report();
        const auto report = nlohmann::ordered_json::parse(client.get_internal_state());
        progress.report();
        std::vector<std::string> clients;
        for (const auto& section : report.items()) {
            if (section.key().rfind("Strandlink", 0) == 0) {
                clients.push_back(section.key());
            }
        }
        if (clients.size() != 1) {
            std::string names;
            for (const auto& name : clients) {
                names += " " + name;
            }
            fprintf(stderr, "child %d: %zu client sections:%s\n", static_cast<int>(::getpid()), clients.size(),
                    names.c_str());
            return 3;
        }
        if (report[clients.front()].value("m_max_reads_queued", 0ULL) != CHILD_QUEUE) {
            return 4;
        }
    } catch (...) {
        return 8;
    }
    return 0;
}

// Not in the sanitizer trees: their runtimes do not carry a process with
// busy threads through a fork.
TEST(ForkStateReport, AChildsReportCoversOnlyTheClientItMade) {
    RunningServer server;
    const std::string address = server.address();

    // The parent's clients: one connected, one only set up.
    Strandlink connected(address, HAC, "", false);
    ASSERT_EQ(connected.set_params(api_support::quick_params()), Result::success);
    ASSERT_EQ(connected.connect(), Result::success) << connected.get_error_message();
    Strandlink set_up(address, HAC, "", false);
    ASSERT_EQ(set_up.set_params(api_support::quick_params()), Result::success);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rounds{0};
    std::vector<std::thread> threads;
    for (Strandlink* client : {&connected, &set_up}) {
        threads.emplace_back([&, client] {
            while (!stop.load()) {
                static_cast<void>(client->get_internal_state());
                static_cast<void>(client->set_params(api_support::quick_params()));
                ++rounds;
            }
        });
    }
    const auto busy_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rounds.load() < 20 && std::chrono::steady_clock::now() < busy_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // In batches that run side by side. No step of a child waits on a
    // server; one that gets through none for five minutes is stuck, not
    // slow.
    constexpr int CHILDREN = 200;
    constexpr int BATCH = 25;
    test_support::ForkedChildrenProgress progress;
    ASSERT_TRUE(progress.usable());
    const test_support::ForkedChildrenOutcome total = test_support::fork_in_batches(
            CHILDREN, BATCH, progress, [&] { return report_of_own_client(address, progress); });

    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(connected.disconnect(), Result::success);
    EXPECT_EQ(total.hung, 0) << "of " << CHILDREN << " children";
    EXPECT_EQ(total.failed, 0) << "of " << CHILDREN << " children (a report with other clients fails)";
}

#endif

}  // namespace
