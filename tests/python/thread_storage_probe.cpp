// Test-only plug-in, loaded with ctypes by a Python process (which does not
// link the C++ runtime itself): starts one thread of each kind the library
// starts and reports whether, when the thread's first work runs, the thread
// already has its per-thread storage of the C++ runtime and of the library
// (here built into this plug-in). Loaded by a plug-in, both are made for a
// thread only at their first use otherwise.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/active_object.h"
#include "common/thread_name.h"
#include "ipc_tools/connection_info.h"
#include "strandlink/client.h"

namespace {

// Whether the calling thread has its block of the object behind `handle`:
// null until made. Never makes it.
bool has_storage(void* handle) {
    void* block = nullptr;
    return handle != nullptr && dlinfo(handle, RTLD_DI_TLS_DATA, &block) == 0 && block != nullptr;
}

// 1: the runtime's storage; 2: the library's. Taken before anything else
// runs on the calling thread.
int storage_made() {
    int made = 0;
    if (has_storage(dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD))) {
        made |= 1;
    }
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&storage_made), &self) != 0 &&
        has_storage(dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD))) {
        made |= 2;
    }
    return made;
}

std::atomic<int> g_seen{-1};

// The worker's callback, its first work: the failure it throws ends the
// attempt, and is the worker's first exception.
void check_and_fail() {
    g_seen.store(storage_made());
    throw std::runtime_error("probe: the attempt ends here");
}

}  // namespace

// What storage_made gives on a new thread of `kind` ("active_object",
// "detached", "client_worker"), or -1 for a kind it does not know.
extern "C" __attribute__((visibility("default"))) int thread_storage_at_start(const char* kind) {
    g_seen.store(-1);
    if (std::strcmp(kind, "active_object") == 0) {
        common::ActiveObject pool("storage_probe");
        pool.send_blocking([] { g_seen.store(storage_made()); });
    } else if (std::strcmp(kind, "detached") == 0) {
        std::atomic<bool> done{false};
        if (!kelp::util::run_detached("storage_probe", [&done] {
                g_seen.store(storage_made());
                done.store(true);
            })) {
            return -1;
        }
        while (!done.load()) {
            std::this_thread::yield();
        }
    } else if (std::strcmp(kind, "client_worker") == 0) {
        strandlink::Client client(1000, 10, 10, false, &check_and_fail);
        client.connect("tcp://127.0.0.1:9", 1000, 10, ipc_tools::ConnectionInfo{});
    }
    return g_seen.load();
}

// Whether the calling thread has the storage now.
extern "C" __attribute__((visibility("default"))) int thread_storage_here() { return storage_made(); }
