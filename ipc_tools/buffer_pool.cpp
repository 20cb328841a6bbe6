#include "ipc_tools/buffer_pool.h"

#include "common/concurrency.h"

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace ipc_tools {

namespace {

constexpr std::size_t MIN_CLASS_SIZE = 256;
// Classes of 2^k and 3 * 2^(k-2) bytes: a buffer is at most a third larger
// than asked for.
constexpr std::size_t NUM_CLASSES = 2 * 64;

unsigned ceil_log2(std::size_t size) {
    unsigned k = 0;
    while ((std::size_t{1} << k) < size) {
        ++k;
    }
    return k;
}

struct SizeClass {
    std::size_t index;
    std::size_t bytes;
};

SizeClass size_class(std::size_t size) {
    if (size <= MIN_CLASS_SIZE) {
        size = MIN_CLASS_SIZE;
    }
    const unsigned k = ceil_log2(size);
    const std::size_t three_quarters = (std::size_t{3} << k) >> 2;
    if (three_quarters >= size) {
        return {2 * std::size_t{k}, three_quarters};
    }
    return {2 * std::size_t{k} + 1, std::size_t{1} << k};
}

// Guards the pool's state. Not a member: a fork takes it, from handlers
// registered as the library loads, before the pool exists. ZeroMQ's threads
// give buffers back at any time, and a child forked while one was inside
// would find it held for good. Nothing else is taken while it is held.
std::mutex g_pool_mutex;
const int g_pool_fork_handlers = corvid::utils::concurrency::take_across_fork<g_pool_mutex>(
        corvid::utils::concurrency::ForkOrder::buffer_pool);

}  // namespace

struct BufferPool::Impl {
    std::array<std::vector<std::uint8_t*>, NUM_CLASSES> idle;
    std::size_t idle_bytes = 0;
    // Buffers are kept only while this is not 0; when it drops to 0, `idle`
    // is emptied, so that no user means nothing held.
    std::size_t users = 0;
};

namespace {

using IdleBuffers = std::array<std::vector<std::uint8_t*>, NUM_CLASSES>;

// Frees buffers taken out of the pool's lists (outside its lock).
void free_all(IdleBuffers& buffers) noexcept {
    for (auto& idle : buffers) {
        for (std::uint8_t* buffer : idle) {
            ::operator delete(buffer);
        }
        idle.clear();
    }
}

}  // namespace

// The pool's objects are never destroyed: ZeroMQ's I/O threads may give
// buffers back while the process's statics are being torn down. They are
// made without a guard, which a child forked while another thread made them
// would find held (the slots are constant-initialised: no guard either).
BufferPool& BufferPool::instance() {
    static std::atomic<BufferPool*> pool{nullptr};
    return corvid::utils::concurrency::made_without_guard(pool, [] { return new BufferPool(); });
}

BufferPool::Impl& BufferPool::impl() const {
    static std::atomic<Impl*> state{nullptr};
    return corvid::utils::concurrency::made_without_guard(state, [] { return new Impl(); });
}

BufferPool::User::User() noexcept {
    Impl& state = instance().impl();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    ++state.users;
}

BufferPool::User::~User() {
    Impl& state = instance().impl();
    IdleBuffers released;
    {
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        if (--state.users != 0) {
            return;
        }
        // The lists' storage leaves with them: nothing of the pool stays.
        released.swap(state.idle);
        state.idle_bytes = 0;
    }
    free_all(released);
}

std::size_t BufferPool::num_users() const {
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return state.users;
}

std::uint8_t* BufferPool::take(std::size_t size) {
    const SizeClass c = size_class(size);
    if (POOLING && c.bytes <= MAX_POOLED_SIZE) {
        Impl& state = impl();
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        auto& idle = state.idle[c.index];
        if (!idle.empty()) {
            std::uint8_t* buffer = idle.back();
            idle.pop_back();
            state.idle_bytes -= c.bytes;
            return buffer;
        }
    }
    // operator new gives 16-byte alignment, which FlatBuffers' scalars need.
    return static_cast<std::uint8_t*>(::operator new(c.bytes));
}

void BufferPool::give_back(std::uint8_t* buffer, std::size_t size) noexcept {
    if (buffer == nullptr) {
        return;
    }
    const SizeClass c = size_class(size);
    if (POOLING && c.bytes <= MAX_POOLED_SIZE) {
        Impl& state = impl();
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        // With no user, nothing is kept: a ZeroMQ I/O thread may free a sent
        // frame's buffer after the last client has gone.
        if (state.users != 0 && state.idle_bytes + c.bytes <= MAX_IDLE_BYTES) {
            try {
                state.idle[c.index].push_back(buffer);
                state.idle_bytes += c.bytes;
                return;
            } catch (const std::bad_alloc&) {
                // No room to keep it: freed below.
            }
        }
    }
    ::operator delete(buffer);
}

std::size_t BufferPool::idle_bytes() const {
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    return state.idle_bytes;
}

void BufferPool::clear() noexcept {
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    free_all(state.idle);
    state.idle_bytes = 0;
}

PooledAllocator& PooledAllocator::instance() {
    static std::atomic<PooledAllocator*> allocator{nullptr};
    return corvid::utils::concurrency::made_without_guard(allocator, [] { return new PooledAllocator(); });
}

std::uint8_t* PooledAllocator::allocate(std::size_t size) { return BufferPool::instance().take(size); }

void PooledAllocator::deallocate(std::uint8_t* p, std::size_t size) { BufferPool::instance().give_back(p, size); }

}  // namespace ipc_tools
