#pragma once

// What the two halves of the read buffer's implementation share: admission
// (read_buffer_admission.cpp) and the worker's side with the way out
// (read_buffer_retrieval.cpp) both build block messages and check them.

#include "ipc_tools/ipc_tools.h"

#include <algorithm>
#include <vector>

namespace strandlink::read_buffer_internal {

inline const char* const LISTED_READ_FAILURE =
        "Failed to construct IPC message(s) for read, possibly due to insufficient memory.";

inline bool any_unset(const std::vector<ipc_tools::Message>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const ipc_tools::Message& message) { return message.get_type() == ipc_tools::UNSET; });
}

}  // namespace strandlink::read_buffer_internal
