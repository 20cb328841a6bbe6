// A program may end (return from main, or call exit) while its clients are
// still inside calls on other threads: a connect still trying, a state-change
// handler running, a client being made or destroyed. The library's threads
// then go on while the program's static objects are destroyed, so nothing
// they touch may be among those objects.
//
// Each scenario runs in a child process that calls exit() with its clients
// busy. The child holds the end of exit open for a while, after every static
// object of this program has been destroyed, so that the library's threads
// run into whatever was destroyed; any fault ends the child with a signal or
// a sanitizer's report instead of status 0.

#include "apps/strandlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

std::atomic<bool> g_hold_exit_open{false};
// Connects that have returned, on all the busy threads.
std::atomic<int> g_connects_returned{0};

void hold_exit_open() {
    if (g_hold_exit_open.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
}

// Registered before any static object of this program is made, so that it
// runs after all of them are destroyed.
__attribute__((constructor(101))) void register_exit_hold() { std::atexit(hold_exit_open); }

// A unix socket where nobody listens: every request waits out its time-out,
// and each attempt ends with a logged error and a run of status changes.
std::string nobody_address() { return "ipc:///tmp/strandlink-exit-test-nobody-" + std::to_string(::getpid()); }

kelp::data_wrappers::v2::Metadata busy_params() {
    kelp::data_wrappers::v2::Metadata params;
    params.insert("query_timeout", static_cast<unsigned int>(20));
    params.insert("reconnect_timeout", static_cast<unsigned int>(0));
    return params;
}

// Clients connecting and disconnecting, made and destroyed, on detached
// threads that run until the process ends. With `handler`, each client's
// state-change handler runs too, and starts a connect of its own.
[[noreturn]] void exit_while_clients_connect(bool handler) {
    const std::string address = nobody_address();
    for (int t = 0; t < 4; ++t) {
        std::thread([address, handler] {
            for (;;) {
                apps::Strandlink client(address, "signal_model_hac", "", true);
                client.set_params(busy_params());
                if (handler) {
                    apps::Strandlink* const raw = &client;
                    client.set_state_change_handler([raw](apps::ConnectionStatus, apps::ConnectionStatus to,
                                                          std::string) {
                        if (to == apps::ConnectionStatus::disconnected) {
                            raw->get_error_message();
                            raw->connect();
                        }
                    });
                }
                client.connect();
                ++g_connects_returned;
                client.disconnect();
            }
        }).detach();
    }
    // Every thread well into its loop, however busy the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_connects_returned.load() < 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_hold_exit_open = true;
    std::exit(0);
}

class ExitTest : public testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child ends with threads running by design: under the thread
        // sanitizer they are not leaks (its reports of races stay on).
        const char* options = std::getenv("TSAN_OPTIONS");
        const std::string child_options =
                std::string(options != nullptr ? options : "") + ":report_thread_leaks=0";
        setenv("TSAN_OPTIONS", child_options.c_str(), 1);
    }
};

TEST_F(ExitTest, ExitWhileClientsConnect) { EXPECT_EXIT(exit_while_clients_connect(false), testing::ExitedWithCode(0), ""); }

TEST_F(ExitTest, ExitWhileHandlersStartConnects) {
    EXPECT_EXIT(exit_while_clients_connect(true), testing::ExitedWithCode(0), "");
}

}  // namespace
