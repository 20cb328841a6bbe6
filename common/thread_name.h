#pragma once

#include <functional>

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

}  // namespace kelp::util
