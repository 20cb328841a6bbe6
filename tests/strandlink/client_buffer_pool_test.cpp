// The process's message buffer pool and the engine's clients: the pool fills
// while a client streams reads, and gives its idle memory back once no
// client exists.

#include "strandlink/client.h"

#include <gtest/gtest.h>

#include <memory>

#include "ipc_tools/buffer_pool.h"
#include "tests/strandlink/engine_support.h"

namespace {

using engine_support::collect;
using engine_support::connection_info;
using engine_support::eventually;
using engine_support::is_unprocessed;
using engine_support::LIVE_TIMEOUT_MS;
using engine_support::make_read;
using engine_support::Server;
using interfaces::ReadList;
using ipc_tools::BufferPool;
using strandlink::Client;
using strandlink::ClientQueueReadsResult;
using strandlink::ClientStatus;

// A connected client streams `count` reads of 20 block messages each and
// every one comes back called.
std::unique_ptr<Client> client_after_reads(Server& server, unsigned long long first_tag, int count) {
    auto client = std::make_unique<Client>(1000, 50, 10, false, nullptr);
    client->connect(server.server.endpoint(), LIVE_TIMEOUT_MS, 5, connection_info());
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    ReadList reads;
    for (int i = 0; i < count; ++i) {
        reads.push_back(make_read(first_tag + static_cast<unsigned long long>(i), 20000));
    }
    EXPECT_EQ(client->pass_reads(reads, 10000), ClientQueueReadsResult::success);
    const ReadList back = collect(*client, static_cast<std::size_t>(count));
    EXPECT_EQ(back.size(), static_cast<std::size_t>(count));
    for (const auto& read : back) {
        EXPECT_FALSE(is_unprocessed(read)) << "read " << read.read_tag;
    }
    return client;
}

// Each client is a user of the pool for its whole life. The pool fills
// while clients stream reads, keeps buffers while one of them is left, is
// empty once the last is destroyed, and fills again for the next. (Nothing
// is pooled under the sanitizers; the users are counted all the same.)
TEST(ClientBufferPoolTest, TheLastClientToGoLeavesThePoolHoldingNothing) {
    constexpr bool POOLING = BufferPool::POOLING;
    BufferPool& pool = BufferPool::instance();
    ASSERT_EQ(pool.num_users(), 0u);
    Server server;
    server.start();

    auto first = client_after_reads(server, 1, 8);
    auto second = client_after_reads(server, 101, 8);
    EXPECT_EQ(pool.num_users(), 2u);
    if (POOLING) {
        // Sent frames come back to the pool when ZeroMQ has done with them.
        EXPECT_TRUE(eventually([&] { return pool.idle_bytes() > 0; }));
    }
    first->disconnect();
    first.reset();
    EXPECT_EQ(pool.num_users(), 1u);
    if (POOLING) {
        pool.give_back(pool.take(100000), 100000);
        EXPECT_GT(pool.idle_bytes(), 0u) << "nothing kept while a client is left";
    }

    second->disconnect();
    second.reset();
    EXPECT_EQ(pool.num_users(), 0u);
    EXPECT_EQ(pool.idle_bytes(), 0u) << "idle buffers kept after the last client went";

    auto next = client_after_reads(server, 201, 8);
    EXPECT_EQ(pool.num_users(), 1u);
    if (POOLING) {
        EXPECT_TRUE(eventually([&] { return pool.idle_bytes() > 0; })) << "the next client does not fill the pool";
    }
    next->disconnect();
    next.reset();
    EXPECT_EQ(pool.num_users(), 0u);
    EXPECT_EQ(pool.idle_bytes(), 0u);
}

}  // namespace
