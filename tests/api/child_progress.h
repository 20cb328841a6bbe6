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
#include <sys/stat.h>
#include <unistd.h>

namespace child_progress {

constexpr const char* FILE_VARIABLE = "STRANDLINK_TEST_PROGRESS_FILE";

// The file, opened at the first use; a child forked after that writes to it
// too. -1 when the parent watches no file.
inline int file() {
    static const int fd = [] {
        const char* const path = std::getenv(FILE_VARIABLE);
        return path != nullptr ? ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    }();
    return fd;
}

// One more step done; nothing when the parent watches no file.
inline void report() {
    const int fd = file();
    if (fd >= 0) {
        const char step = '.';
        while (::write(fd, &step, 1) < 0 && errno == EINTR) {
        }
    }
}

// The steps reported so far to the file, by this process and by its children
// (a parent waiting for its child sees the child get on); 0 when no file is
// watched.
inline long steps() {
    struct stat status {};
    const int fd = file();
    return fd >= 0 && ::fstat(fd, &status) == 0 ? static_cast<long>(status.st_size) : 0;
}

}  // namespace child_progress
