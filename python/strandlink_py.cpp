#include "python/strandlink_py.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/thread_name.h"
#include "python/conversions.h"
#include "python/enum_objects.h"
#include "python/gil.h"
#include "python/params.h"
#include "python/read_conversion.h"
#include "python/thread_storage.h"

namespace apps {

namespace {

constexpr unsigned MAX_CLIENTS = 100;

// Combines the results of asking every client: the first client's result,
// replaced by each later one that is not success.
Result combine(Result so_far, Result next, bool first) {
    return first || next != Result::success ? next : so_far;
}

// Raised by every call on an object that a forked child inherited.
constexpr const char* INHERITED =
        "This Strandlink object was created in another process, from which this one was forked: its "
        "connections belong to that process and cannot be used here. Create a new Strandlink in this process.";

void check_wait(int wait_duration_ms) {
    if (wait_duration_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
}

// What is left of a time-out in whole seconds, rounded up and at least one:
// 0 would mean no time limit. No time limit stays so.
std::uint64_t time_left(std::uint64_t timeout_s, std::chrono::steady_clock::time_point deadline) {
    if (timeout_s == 0) {
        return 0;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return seconds < 1 ? 1 : static_cast<std::uint64_t>(seconds);
}

// Asks every client to finish within timeout_s, all of them at once: each
// client past the first on a thread of its own, the first on the calling
// thread. One after another, the time-out would bound each connection and
// the call would wait up to that many times as long. The threads live for
// this call only and never touch the interpreter. Should no thread be had
// (the process is out of threads or memory), the clients left are asked on
// the calling thread after the first, one after another, each within what is
// left of the time-out. Every client is asked whatever the others answer or
// throw; the first exception, in client order, is passed on once all are
// done.
Result finish_side_by_side(std::vector<std::unique_ptr<Strandlink>>& clients, std::uint64_t timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    const std::size_t count = clients.size();
    std::vector<Result> results(count, Result::success);
    std::vector<std::exception_ptr> errors(count);
    const auto finish_one = [&clients, &results, &errors](std::size_t i, std::uint64_t timeout) noexcept {
        try {
            results[i] = clients[i]->finish(timeout);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    // Clients 1 .. with_thread - 1 run on the helpers.
    std::size_t with_thread = 1;
    try {
        helpers.reserve(count - 1);
        for (; with_thread < count; ++with_thread) {
            helpers.emplace_back([&finish_one, with_thread, timeout_s] {
                // Before the library is asked: see thread_storage.h.
                make_thread_storage();
                finish_one(with_thread, timeout_s);
            });
        }
    } catch (const std::exception&) {
        // std::system_error or std::bad_alloc: the clients from with_thread
        // on are asked below, in turn.
    }
    finish_one(0, timeout_s);
    for (std::size_t i = with_thread; i < count; ++i) {
        finish_one(i, time_left(timeout_s, deadline));
    }
    for (auto& helper : helpers) {
        helper.join();
    }
    for (const auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    Result result = Result::success;
    for (std::size_t i = 0; i < count; ++i) {
        result = combine(result, results[i], i == 0);
    }
    return result;
}

}  // namespace

class StrandlinkPy::TurnGiver {
public:
    explicit TurnGiver(StrandlinkPy& owner) : m_owner(owner) {}
    ~TurnGiver() { m_owner.give_lifecycle_turn(); }
    TurnGiver(const TurnGiver&) = delete;
    TurnGiver& operator=(const TurnGiver&) = delete;

private:
    StrandlinkPy& m_owner;
};

StrandlinkPy::StrandlinkPy(const std::string& address, const std::string& config, int num_threads) {
    if (static_cast<unsigned>(num_threads) - 1u >= MAX_CLIENTS) {
        throw std::runtime_error("Invalid number of worker threads specified.");
    }
    clients.resize(static_cast<std::size_t>(num_threads));
    for (auto& client : clients) {
        client = std::make_unique<Strandlink>(address, config, "", true);
    }
}

StrandlinkPy::~StrandlinkPy() {
    // Deallocation may be the first the calling thread does with the module
    // (an object dropped on another thread), and stopping the clients runs
    // the library: see thread_storage.h.
    make_thread_storage();
    if (!m_owner.is_current()) {
        // A forked child: the clients' threads are not here and their
        // sockets are shared with the parent. Stopping them would wait for
        // threads that do not exist and talk on the parent's connections;
        // their memory goes with this process.
        for (auto& client : clients) {
            static_cast<void>(client.release());
        }
        return;
    }
    const auto stop_clients = [this] {
        take_lifecycle_turn(Turn::other, nullptr);
        TurnGiver lifecycle(*this);
        while (!clients.empty()) {
            clients.pop_back();
        }
    };
    if (PyGILState_Check()) {
        // A client's destructor joins its worker, which may wait on a
        // server; other Python threads go on meanwhile.
        PyThreadState* state = PyEval_SaveThread();
        stop_clients();
        reacquire_gil(state);
    } else {
        stop_clients();
    }
}

bool StrandlinkPy::take_lifecycle_turn(Turn holder, const std::function<bool()>& while_connecting) {
    std::unique_lock<std::mutex> lock(m_turn_mutex);
    while (m_turn != Turn::none) {
        if (m_turn == Turn::connect && while_connecting) {
            lock.unlock();
            const bool wait_on = while_connecting();
            lock.lock();
            if (!wait_on) {
                return false;
            }
            m_turn_given.wait_for(lock, std::chrono::milliseconds(20),
                                  [this] { return m_turn != Turn::connect; });
        } else {
            m_turn_given.wait(lock);
        }
    }
    m_turn = holder;
    return true;
}

void StrandlinkPy::give_lifecycle_turn() {
    {
        std::lock_guard<std::mutex> lock(m_turn_mutex);
        m_turn = Turn::none;
    }
    m_turn_given.notify_all();
}

void StrandlinkPy::check_owner() const {
    // The calling thread's storage was made as the call came in, by the
    // guard on every method (see thread_storage.h).
    if (!m_owner.is_current()) {
        throw std::runtime_error(INHERITED);
    }
}

Strandlink& StrandlinkPy::take_turn() {
    const std::uint64_t turn = next_client;
    next_client = (turn + 1) % clients.size();
    return *clients[turn];
}

bool StrandlinkPy::all_disconnected() const {
    // Every client is looked at, not only the first: parameters that reach
    // some clients and not others would leave them configured apart.
    for (const auto& client : clients) {
        if (client->get_status() != ConnectionStatus::disconnected) {
            return false;
        }
    }
    return true;
}

Result StrandlinkPy::set_params(const py::dict& params) {
    check_owner();
    if (!all_disconnected()) {
        return Result::already_connected;
    }
    kelp::data_wrappers::v2::Metadata metadata;
    std::optional<Read::Priority> priority;
    if (!params_to_metadata(params, metadata, priority)) {
        return Result::failed;
    }
    return without_gil([&] {
        // A connect holding the turn has begun, though its first client may
        // not show it yet, and may go on for minutes: the parameters can no
        // longer reach it, which the answer says at once (as the library's
        // own setters do during a connect).
        if (!take_lifecycle_turn(Turn::other, [] { return false; })) {
            return Result::already_connected;
        }
        TurnGiver lifecycle(*this);
        // Another thread may have connected since the first look.
        if (!all_disconnected()) {
            return Result::already_connected;
        }
        Result result = Result::success;
        bool first = true;
        for (auto& client : clients) {
            Result client_result = Result::success;
            if (!metadata.empty()) {
                client_result = client->set_params(metadata);
            }
            // Parameters refused leave the priority as it was too.
            if (priority && client_result == Result::success) {
                client_result = client->set_priority(*priority);
            }
            result = combine(result, client_result, first);
            first = false;
        }
        return result;
    });
}

ConnectionStatus StrandlinkPy::get_status() const {
    check_owner();
    return clients.front()->get_status();
}

py::str StrandlinkPy::get_error_message() const {
    check_owner();
    std::string result;
    for (const auto& client : clients) {
        const std::string message = client->get_error_message();
        if (message.empty()) {
            continue;
        }
        if (!result.empty()) {
            result += '\n';
        }
        result += message;
    }
    return external_text(result);
}

py::str StrandlinkPy::get_internal_state() const {
    check_owner();
    std::string result;
    for (const auto& client : clients) {
        if (!result.empty()) {
            result += '\n';
        }
        result += client->get_internal_state();
    }
    return external_text(result);
}

Result StrandlinkPy::connect() {
    check_owner();
    return without_gil([&] {
        // Held as a connect's: a disconnect from another thread ends it
        // rather than wait behind it (a client trying to reach a server may
        // take minutes), and a set_params or another connect answers at
        // once. A connect under way means the object is not disconnected:
        // already_connected, as the library's connect answers on a client
        // that is not, and no client is touched. The connect under way goes
        // on as if this call had not been made.
        if (!take_lifecycle_turn(Turn::connect, [] { return false; })) {
            return Result::already_connected;
        }
        TurnGiver lifecycle(*this);
        // Their results are of no use, the failure being the answer; nor is
        // an exception of one, which would hide that answer and keep the
        // clients after it connected.
        const auto disconnect_before = [this](std::size_t failed) {
            for (std::size_t j = 0; j < failed; ++j) {
                try {
                    clients[j]->disconnect();
                } catch (...) {
                }
            }
        };
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Result result = Result::success;
            try {
                result = clients[i]->connect();
            } catch (...) {
                // A connect that throws (no thread to be had for the client)
                // failed as well: the clients before it are disconnected as
                // for any failure, and the exception says why.
                disconnect_before(i);
                throw;
            }
            if (result != Result::success) {
                disconnect_before(i);
                return result;
            }
        }
        return Result::success;
    });
}

PassReadResult StrandlinkPy::pass_read(const py::dict& read_dict, int wait_duration_ms) {
    check_owner();
    Read read;
    if (!dict_to_read(read_dict, read)) {
        return PassReadResult::bad_read;
    }
    check_wait(wait_duration_ms);
    Strandlink& client = take_turn();
    return without_gil([&] { return client.pass_read(read, static_cast<std::uint32_t>(wait_duration_ms)); });
}

PassReadResult StrandlinkPy::pass_reads(const py::list& read_dicts, int wait_duration_ms) {
    check_owner();
    // A strong copy: turning an item into a dict runs the caller's code,
    // which may change the list meanwhile.
    const auto items = py::reinterpret_steal<py::list>(PySequence_List(read_dicts.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    std::vector<Read> reads;
    reads.reserve(items.size());
    for (const auto item : items) {
        reads.emplace_back();
        // A non-dict item goes through Python's dict(); its error, if any,
        // propagates.
        const py::dict read_dict(py::reinterpret_borrow<py::object>(item));
        if (!dict_to_read(read_dict, reads.back())) {
            return PassReadResult::bad_read;
        }
    }
    check_wait(wait_duration_ms);
    Strandlink& client = take_turn();
    return without_gil([&] { return client.pass_reads(reads, static_cast<std::uint32_t>(wait_duration_ms)); });
}

void StrandlinkPy::take_unconverted(std::vector<std::vector<Read>>& groups) {
    std::list<std::vector<std::vector<Read>>> held;
    held.splice(held.end(), m_unconverted);
    if (held.size() == 1) {
        groups.swap(held.front());
        return;
    }
    // Several batches: calls on other threads failed while this one
    // converted. Room for all first, so that a failure leaves them held.
    std::size_t total = 0;
    for (const auto& batch : held) {
        total += batch.size();
    }
    try {
        groups.reserve(total);
    } catch (...) {
        m_unconverted.splice(m_unconverted.begin(), held);
        throw;
    }
    for (auto& batch : held) {
        std::move(batch.begin(), batch.end(), std::back_inserter(groups));
    }
}

py::list StrandlinkPy::get_completed_reads() {
    check_owner();
    // Where this call keeps what it cannot convert, made before any read
    // moves: keeping them then asks for no memory.
    std::list<std::vector<std::vector<Read>>> keep(1);
    auto& groups = keep.front();
    take_unconverted(groups);
    // Keeps what this call could not convert (nothing when it converted all)
    // for the next call, before anything kept meanwhile.
    const auto keep_for_later = [this, &keep] {
        if (!keep.front().empty()) {
            m_unconverted.splice(m_unconverted.begin(), keep);
        }
    };
    py::list result;
    try {
        without_gil([&] {
            for (auto& client : clients) {
                // Appends, or leaves `groups` as it was should it throw.
                client->get_completed_reads(groups);
            }
        });
        if (groups.empty()) {
            // An empty poll, the usual answer between called replies: nothing
            // to convert or free.
            return checked<py::list>(PyList_New(0));
        }
        // Freeing the called reads is pure C++ work and takes long for many
        // reads: other Python threads go on meanwhile.
        result = completed_reads_to_list(
                groups, [](std::vector<Read>& reads) { without_gil([&] { reads.clear(); }); });
    } catch (...) {
        keep_for_later();
        throw;
    }
    keep_for_later();
    return result;
}

Result StrandlinkPy::finish(int timeout) {
    check_owner();
    if (timeout < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    // Not a turn of the lifecycle calls: a disconnect from another thread
    // must be able to end a finish without a time limit. The clients stay
    // while this call holds the object, and each takes finish and disconnect
    // together safely.
    return without_gil([&] { return finish_side_by_side(clients, static_cast<std::uint64_t>(timeout)); });
}

Result StrandlinkPy::disconnect() {
    check_owner();
    return without_gil([&] {
        // While a connect holds the turn, every client is disconnected until
        // the turn comes: that ends the client still trying, and the connect
        // then stops at it, disconnecting those before it. A client stopped
        // meanwhile counts as disconnected by this call.
        std::vector<bool> stopped(clients.size(), false);
        take_lifecycle_turn(Turn::other, [&] {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (clients[i]->disconnect() == Result::success) {
                    stopped[i] = true;
                }
            }
            return true;
        });
        TurnGiver lifecycle(*this);
        Result result = Result::success;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const Result client_result = clients[i]->disconnect();
            result = combine(result, stopped[i] ? Result::success : client_result, i == 0);
        }
        return result;
    });
}

py::tuple StrandlinkPy::get_basecalling_config() {
    check_owner();
    kelp::data_wrappers::v2::Metadata config;
    const Result result = without_gil([&] { return clients.front()->get_basecalling_config(config); });
    py::dict dict = result == Result::success ? config_details_to_dict(config) : py::dict();
    return pair_tuple(std::move(dict), enum_object(result));
}

py::tuple StrandlinkPy::get_alignment_sam_header() {
    check_owner();
    std::string header;
    const Result result = without_gil([&] { return clients.front()->get_alignment_sam_header(header); });
    return pair_tuple(external_text(header), enum_object(result));
}

py::str StrandlinkPy::repr() const {
    if (!m_owner.is_current()) {
        // Not an error: a representation is asked for in tracebacks and
        // debuggers, where a failure would hide the one being shown.
        return py::str("Strandlink(created in another process: unusable in this one)");
    }
    std::string text;
    for (const auto& client : clients) {
        if (!text.empty()) {
            text += '\n';
        }
        const ConnectionStatus status = client->get_status();
        text += "Strandlink(status=" + to_string(status);
        if (status == ConnectionStatus::error) {
            text += ", " + client->get_error_message();
        }
        text += ")";
    }
    return external_text(text);
}

}  // namespace apps
