// A forked child with a client its parent made: the client belongs to the
// parent, whose threads the child does not have. In the child every call
// answers at once without effect, and the child ends (returning from main, by
// exit() with the client in static storage, by deleting it, in a grandchild)
// without waiting for those threads and without touching the connection:
// the parent's reads still come back over it, each once. Under the address
// sanitizer the child's leak check finds nothing, also when a thread of the
// parent held memory only it reached at the fork (a state-change handler in
// its call), and finds a client the child lost. Each case is a program of its
// own (inherited_client_child.cc), so that its child can return from main.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/api/api_support.h"
#include "tests/api/child_processes.h"

namespace {

TEST(InheritedClient, ChildEndsWithoutTouchingTheParentsClient) {
    api_support::RunningServer server;
    const std::vector<std::string> states = {"idle", "connected", "disconnected", "finished", "handling"};
    const std::vector<std::string> endings = {"return", "exit_static", "delete", "lose", "calls", "grandchild"};
    std::vector<std::vector<std::string>> commands;
    for (const auto& state : states) {
        for (const auto& ending : endings) {
            commands.push_back({INHERITED_CLIENT_CHILD_PROGRAM, server.address(), state, ending});
        }
    }
    // A program and its child report every step they get through; a program
    // calls its child hung once the child reports nothing for a minute (and
    // gives up its own waits after as long), and a program that reports
    // nothing for two minutes is hung itself. No bound on the total: on a
    // loaded machine the programs take as long as they take, each getting on.
    // Four at once: under the address sanitizer eight at once took 40% more
    // processor time in all than four, which a loaded machine, where this
    // test is slow, has least of.
    const auto runs = child_processes::run_side_by_side(
            commands, 4, child_processes::Bounds{std::chrono::seconds(120), child_processes::NO_CEILING});
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(child_processes::exited_with(runs[i], 0))
                << "client " << commands[i][2] << ", child ending by " << commands[i][3] << ": "
                << child_processes::describe(runs[i]);
    }
}

}  // namespace
