// A fork while another thread is blocked writing a log line to standard
// error, a pipe that is full: the fork returns, and other threads still
// connect, whoever reads the pipe and whenever.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "apps/strandlink.h"
#include "common/logger.h"
#include "tests/api/api_support.h"

namespace {

using api_support::HAC;
using api_support::RunningServer;
using apps::Result;
using apps::Strandlink;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Standard error is a pipe, full, until the object goes; it then reads the
// pipe out and puts standard error back.
class FullStandardError {
public:
    FullStandardError() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe(ends), 0);
        m_read = ends[0];
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        const std::string block(4096, 'x');
        while (::write(STDERR_FILENO, block.data(), block.size()) > 0) {
        }
        while (::write(STDERR_FILENO, block.data(), 1) > 0) {
        }
        ::fcntl(STDERR_FILENO, F_SETFL, flags);
        ::fcntl(m_read, F_SETFL, ::fcntl(m_read, F_GETFL) | O_NONBLOCK);
    }

    ~FullStandardError() {
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        drain();
        ::close(m_read);
    }

    // Reads what the pipe holds now; true if there was something.
    bool drain() {
        char buffer[65536];
        bool read_some = false;
        while (::read(m_read, buffer, sizeof(buffer)) > 0) {
            read_some = true;
        }
        return read_some;
    }

private:
    int m_read = -1;
    int m_saved = -1;
};

// Whether the thread is in the write system call, blocked on the pipe.
bool in_write(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number && number == SYS_write;
}

template <typename Condition>
bool within(std::chrono::seconds bound, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool connects(const std::string& address) {
    Strandlink client(address, HAC, "", false);
    kelp::data_wrappers::v2::Metadata params = api_support::quick_params();
    params.insert("connection_timeout", static_cast<unsigned int>(60000));
    params.insert("query_timeout", static_cast<unsigned int>(60000));
    return client.set_params(params) == Result::success && client.connect() == Result::success &&
           client.disconnect() == Result::success;
}

struct Drainer {
    const char* name;
    // The only reader of the pipe needs a lock the forking thread holds
    // through the fork.
    bool needs_what_the_forking_thread_holds;
};

class ForkWhileALogLineIsBlocked : public ::testing::TestWithParam<Drainer> {};

TEST_P(ForkWhileALogLineIsBlocked, TheForkReturnsAndOtherThreadsConnect) {
    const Drainer drainer = GetParam();
    RunningServer server;
    const std::string address = server.address();
    // The client's set-up puts in the library's sinks, standard error's among them.
    ASSERT_TRUE(connects(address));

    bool forked_and_connected = false;
    {
        FullStandardError full;
        std::atomic<pid_t> writer_tid{0};
        std::atomic<bool> written{false};
        std::thread writer([&] {
            writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            SL_LOG(error) << "a line for a full pipe";
            written = true;
        });
        ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return writer_tid.load() != 0 && in_write(writer_tid); }));

        std::mutex forking_thread_holds;
        std::atomic<bool> fork_begun{false};
        std::atomic<bool> fork_returned{false};
        std::atomic<pid_t> child{0};
        std::thread forking([&] {
            std::lock_guard<std::mutex> lock(forking_thread_holds);
            fork_begun = true;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::_exit(0);
            }
            child = pid;
            fork_returned = true;
        });
        std::thread reader;
        if (drainer.needs_what_the_forking_thread_holds) {
            reader = std::thread([&] {
                while (!fork_begun.load()) {
                    std::this_thread::yield();
                }
                std::lock_guard<std::mutex> lock(forking_thread_holds);
                while (!written.load()) {
                    full.drain();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }

        const bool returned = within(std::chrono::seconds(60), [&] { return fork_returned.load(); });
        // Another thread connects while the log line is still blocked.
        std::atomic<bool> connected{false};
        std::thread connecting([&] { connected = connects(address); });
        const bool connect_ended = within(std::chrono::seconds(60), [&] { return connected.load(); });
        forked_and_connected = returned && connect_ended;
        EXPECT_TRUE(returned) << "the fork waited for the blocked log line";
        EXPECT_TRUE(connect_ended) << "no connect while a log line was blocked";

        // Whatever happened, everything is let go: the pipe is read out
        // until the line is through.
        ASSERT_TRUE(within(std::chrono::seconds(120), [&] {
            full.drain();
            return written.load() && fork_returned.load();
        }));
        forking.join();
        if (reader.joinable()) {
            reader.join();
        }
        connecting.join();
        writer.join();
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(forked_and_connected);
}

INSTANTIATE_TEST_SUITE_P(Readers, ForkWhileALogLineIsBlocked,
                         ::testing::Values(Drainer{"read_later_by_the_test", false},
                                           Drainer{"read_by_a_thread_needing_the_forking_threads_lock", true}),
                         [](const ::testing::TestParamInfo<Drainer>& info) { return info.param.name; });

#endif

}  // namespace
