#pragma once

// The interpreter loads the C++ runtime and the library with this module, so
// a thread gets its per-thread storage of them (the runtime's exception state
// among it) only when it first uses them, and the process ends should that
// be when memory is out: the first exception a thread sees, a std::bad_alloc
// in get_completed_reads, would end it instead of being caught. So every
// entry of the module makes the calling thread's storage first, while memory
// is there: every function and method it binds, through this guard, and
// the hooks it leaves with the interpreter (exit, fork, deallocation) by
// calling make_thread_storage themselves; not the enumerations' conversions
// and comparisons, which pybind11 binds on its own. A thread whose first
// call comes when memory is already out still ends the process: nothing can
// make the storage then.

#include "common/thread_name.h"

namespace apps {

// Given as py::call_guard<ThreadStorage>() to every .def: made before the
// body runs (pybind11 converts the arguments just before).
struct ThreadStorage {
    ThreadStorage() noexcept { make_thread_storage(); }
};

}  // namespace apps
