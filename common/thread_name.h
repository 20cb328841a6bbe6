#pragma once

#include <functional>

#include "common/export.h"

namespace kelp::util {

// Names the calling thread for debuggers and process listings. Only the first
// 15 characters of `name` are used (the platform's limit); failures are
// ignored because a thread name is a diagnostic aid only.
void set_thread_name(const char* name);

// Runs `task` on a new detached thread named `name` (a string that lives for
// ever): where an object must end on some thread other than the calling one,
// which it would have to join. False, and the task not run, when no thread
// could be started.
bool run_detached(const char* name, std::function<void()> task) noexcept;

// Makes the calling thread's per-thread storage of the C++ runtime (the
// exception state every throw uses) and of this library, now. Where the
// runtime and the library came into the process with a plug-in (a Python
// program loads both when it imports the module), the platform makes a
// thread's storage of each at its first use, and ends the process when it
// cannot: the first exception of a thread, a std::bad_alloc when memory is
// out, would end the process instead of being caught. Called first thing on
// every thread the library starts, before the thread takes any work, and by
// the Python module on the thread that imports it, first thing on the
// threads it starts, and at every entry of the module: each function and
// method it binds, deallocation and its exit and fork hooks (not the
// enumerations' conversions and comparisons, pybind11's). Should memory
// be out even here, the process ends, as before. On a thread the library or
// the module starts, that is only ever at the start of the thread; on any
// other thread of a Python program, at its first entry into the module,
// whenever that comes. Where the two were loaded with the program, the
// storage is made with the thread and this costs two look-ups.
void make_thread_storage() noexcept;

}  // namespace kelp::util

namespace apps {

// The same for the Python module, which links the library but cannot see its
// internals: exported, and not among the installed headers.
STRANDLINK_EXPORT void make_thread_storage() noexcept;

}  // namespace apps
