#pragma once

// Whether a thread of the given name (as the kernel shows it) runs in the
// calling process. Plain C calls only: it is also used from exit handlers,
// when the program's static objects may already be gone.

#include <cstdio>
#include <cstring>

#include <dirent.h>

namespace test_support {

inline bool thread_running(const char* name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/comm", task->d_name);
        if (FILE* comm = std::fopen(path, "r")) {
            char line[32] = {};
            if (std::fgets(line, sizeof(line), comm) != nullptr) {
                line[std::strcspn(line, "\n")] = '\0';
                found = found || std::strcmp(line, name) == 0;
            }
            std::fclose(comm);
        }
    }
    ::closedir(tasks);
    return found;
}

}  // namespace test_support
