#pragma once
// Checks shared by the allocation-failure programs of the engine: whether a
// read came back (or stayed) exactly as it was passed in, and a bounded end
// of a client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "data_model/data_set.h"
#include "data_model/interfaces/read_holder.h"
#include "strandlink/client.h"

namespace allocation_support {

using MakeRead = interfaces::ReadHolder (*)(unsigned long long, std::size_t);

// Whether `read` is the read `make` gives for its tag and `samples`, as it
// was passed in: the same identity, duration and raw samples, and nothing
// called.
inline ::testing::AssertionResult same_as_passed(const interfaces::ReadHolder& read, std::size_t samples, MakeRead make) {
    const interfaces::ReadHolder passed = make(read.read_tag, samples);
    std::string* id = nullptr;
    unsigned long long* duration = nullptr;
    if (!read.metadata.extract("read_id", id) || *id != passed.metadata.get_as_string("read_id")) {
        return ::testing::AssertionFailure() << "read " << read.read_tag << " lost its read_id";
    }
    if (!read.metadata.extract("duration", duration) || *duration != samples) {
        return ::testing::AssertionFailure() << "read " << read.read_tag << " lost its duration";
    }
    if (read.metadata.exists("mean_qscore") || read.datasets.count(dataset::sequence) != 0) {
        return ::testing::AssertionFailure() << "read " << read.read_tag << " carries called data";
    }
    const auto raw = read.datasets.find(dataset::raw_data);
    const auto& expected = passed.datasets.at(dataset::raw_data);
    if (raw == read.datasets.end() || raw->second.info.count != expected.info.count ||
        std::memcmp(raw->second.data, expected.data, samples * sizeof(std::int16_t)) != 0) {
        return ::testing::AssertionFailure() << "read " << read.read_tag << " lost its raw samples";
    }
    return ::testing::AssertionSuccess();
}


// Disconnects and destroys the client, which must take at most 30 s; a hang
// ends the program, as nothing else could.
inline void end_within_30s(std::unique_ptr<strandlink::Client> client) {
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        client->disconnect();
        client.reset();
        ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended.load()) {
        ADD_FAILURE() << "disconnect and destruction did not return within 30 s";
        std::fflush(stdout);
        std::_Exit(1);
    }
    ender.join();
}

}  // namespace allocation_support
