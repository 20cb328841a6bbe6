#pragma once

// How a child process of the api tests tells its parent (child_processes.h)
// that it gets on: the parent names a file in STRANDLINK_TEST_PROGRESS_FILE,
// and the child adds a byte to it at every step it gets through. A child that
// stops adding bytes is hung; one that is only slow goes on. Safe from any
// thread at any time, also after exit has destroyed the static objects:
// nothing here has a destructor.

#include <cstdlib>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace child_progress {

constexpr const char* FILE_VARIABLE = "STRANDLINK_TEST_PROGRESS_FILE";

// One more step done; nothing when the parent watches no file.
inline void report() {
    static const int fd = [] {
        const char* const path = std::getenv(FILE_VARIABLE);
        return path != nullptr ? ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    }();
    if (fd >= 0) {
        const char step = '.';
        while (::write(fd, &step, 1) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace child_progress
