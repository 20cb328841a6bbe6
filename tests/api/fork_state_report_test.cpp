// Children forked while the parent's threads report on and set up the
// parent's clients: a child's state report covers the client the child made,
// and nothing of its parent's. The parent's clients belong to the parent; a
// report that called into them in the child would find their locks as the
// parent's threads held them at the fork, for good. A client the child
// inherited gives that same report of the child's.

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
#include "tests/parent_threads.h"

namespace {

using api_support::HAC;
using api_support::RunningServer;
using apps::Result;
using apps::Strandlink;

// Set by the child only, so that its own client's section is told from any
// other.
constexpr unsigned long long CHILD_QUEUE = 7;

kelp::data_wrappers::v2::Metadata child_params() {
    auto params = api_support::quick_params();
    params.insert("max_reads_queued", CHILD_QUEUE);
    return params;
}

// The names of the client sections of a state report.
std::vector<std::string> client_sections(const nlohmann::ordered_json& report) {
    std::vector<std::string> clients;
    for (const auto& section : report.items()) {
        if (section.key().rfind("Strandlink", 0) == 0) {
            clients.push_back(section.key());
        }
    }
    return clients;
}

// What went wrong in a child that asks the client it inherited for the state
// report, or nullptr. The report is the child's, as its own client's call
// makes it: none of its clients before it makes one, then the one it made.
const char* inherited_report_in_child(const Strandlink& inherited, const std::string& address) {
    try {
        const auto before = nlohmann::ordered_json::parse(inherited.get_internal_state());
        if (!before.is_object() || !before.empty()) {
            fprintf(stderr, "inherited client's report:%s\n", before.dump().c_str());
            return "before the child made a client, the inherited client's report was not empty";
        }
        Strandlink own(address, HAC, "", false);
        if (own.set_params(child_params()) != Result::success) {
            return "set_params of the child's client";
        }
        const std::string own_report = own.get_internal_state();
        const std::string inherited_report = inherited.get_internal_state();
        if (inherited_report != own_report) {
            fprintf(stderr, "own client's report:%s\ninherited client's report:%s\n", own_report.c_str(),
                    inherited_report.c_str());
            return "the inherited client's report is not the child's own client's";
        }
        const auto report = nlohmann::ordered_json::parse(inherited_report);
        const auto clients = client_sections(report);
        if (clients.size() != 1 || report[clients.front()].value("m_max_reads_queued", 0ULL) != CHILD_QUEUE) {
            return "the report does not hold the child's client alone";
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return "an exception";
    }
    return nullptr;
}

// get_internal_state on a client the child inherited gives the child's state
// report, the same text as the child's own client's call: the parent's
// clients are neither named nor called, the inherited one included.
TEST(ForkStateReport, AnInheritedClientGivesTheChildsReport) {
    RunningServer server;
    const std::string address = server.address();
    Strandlink parents(address, HAC, "", false);
    ASSERT_EQ(parents.set_params(api_support::quick_params()), Result::success);
    ASSERT_EQ(parents.connect(), Result::success) << parents.get_error_message();

    // Under the address sanitizer a child forked while another thread is in
    // its allocator would find the allocator's lock held for good.
    const test_support::SleepingThreads threads = test_support::stacks_once_threads_sleep([] {});
    ASSERT_TRUE(threads.all_asleep()) << threads.stalled;
    const auto outcome = test_support::run_in_forked_child([&] { return inherited_report_in_child(parents, address); });
    EXPECT_EQ(outcome.hung, 0);
    EXPECT_EQ(outcome.failed, 0) << "the child says what was wrong on standard error";

    // The parent's client, and its report, are as they were.
    EXPECT_EQ(parents.get_status(), apps::ConnectionStatus::connected);
    const auto report = nlohmann::ordered_json::parse(parents.get_internal_state());
    EXPECT_FALSE(client_sections(report).empty());
    EXPECT_EQ(parents.disconnect(), Result::success);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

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
        const std::vector<std::string> clients = client_sections(report);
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
