#pragma once

// The status of one engine's connection to the basecall server, the error
// that ended the last connection, and the notification of every status change
// to at most one handler, on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "common/active_object.h"
#include "common/trace.h"

namespace strandlink {

enum class ClientStatus : std::int32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

enum class ConnectionError : std::int32_t {
    no_error = 0,
    bad_request = 1,
    bad_reply = 2,
    timed_out = 3,
    invalid_response = 4,
    basecall_config_unavailable = 5,
    barcode_kit_unavailable = 6,
    align_index_unavailable = 7,
    bed_file_unavailable = 8,
    invalid_aligner_options = 9,
    file_load_timeout = 10,
    failed = 11,
};

// A connection error with its reason. {no_error, ""} is the cleared value.
struct ErrorState {
    ConnectionError code = ConnectionError::no_error;
    std::string message;
};

// A copy of `error`, without its reason when memory is out for a copy of
// it: where an error must be recorded whatever memory is left.
ErrorState copy_or_drop_reason(const ErrorState& error) noexcept;

// The names of the values; a value outside the enumeration throws
// std::runtime_error "unrecognised ClientStatus value" (or ConnectionError).
std::string to_string(ClientStatus status);
std::string to_string(ConnectionError error);
// "[" + code name + "] " + message.
std::string to_string(const ErrorState& error);
std::ostream& operator<<(std::ostream& out, ClientStatus status);
std::ostream& operator<<(std::ostream& out, ConnectionError error);
std::ostream& operator<<(std::ostream& out, const ErrorState& error);

// "State transition '<from>' to '<to>'".
std::string transition_description(ClientStatus from, ClientStatus to);

// The status after one change, with the error at that moment. Handed out only
// as std::shared_ptr, which destroys the implementation.
class ClientConnectionStateSnapshot {
public:
    virtual const ClientStatus& get_status() const = 0;
    virtual const ErrorState& get_error_state() const = 0;

protected:
    ~ClientConnectionStateSnapshot() = default;
};

class ClientConnectionStateSnapshotImpl final : public ClientConnectionStateSnapshot {
public:
    ClientConnectionStateSnapshotImpl(ClientStatus status, ErrorState error)
            : m_status(status), m_error_state(std::move(error)) {}
    const ClientStatus& get_status() const override { return m_status; }
    const ErrorState& get_error_state() const override { return m_error_state; }

private:
    const ClientStatus m_status;
    const ErrorState m_error_state;
};

// Thread-safe. Status changes outside the table of allowed changes are
// contract violations. Handlers run one at a time, in the order of the
// changes, on the thread "conn_state_ntfy", without the state's lock held.
class ClientConnectionState
        : private common::diagnostics::tracing::TraceDomain<ClientConnectionState> {
public:
    using ChangeHandler = std::function<void(ClientStatus old_status,
                                             std::shared_ptr<ClientConnectionStateSnapshot>)>;
    // The thread that runs the handlers. Several states may share one: the
    // changes of all of them then reach their handlers one at a time, in the
    // order they were made.
    using Notifier = std::shared_ptr<common::ActiveObject>;

    // A notification thread "conn_state_ntfy". Its last owner may let it go
    // on any thread, its own included, without waiting for a handler call:
    // one let go on its own thread or while a handler call runs or is queued
    // ends on a thread of its own.
    static Notifier make_notifier();

    // With a notification thread of its own.
    ClientConnectionState();
    ClientConnectionState(const ClientConnectionState&) = delete;
    ClientConnectionState& operator=(const ClientConnectionState&) = delete;

    // REQUIRES: no handler registered yet. Changes made before registration
    // are never reported. A handler that throws ends the deliveries to it.
    // With `notifier`, which other states may share, the handler runs there
    // instead of on this state's own thread (REQUIRES: no change made yet).
    void register_change_handler(ChangeHandler handler, Notifier notifier = nullptr);

    // A change asks for no memory that it cannot do without: when memory is
    // out, the trace line goes, then the reason in the handler's report,
    // then the report; the change itself is made, and only a contract
    // violation is thrown.
    // Clears the error and moves to `next_status`. REQUIRES: not error.
    void set_status(ClientStatus next_status);
    // The same, only when the status is `expected_status`; false otherwise,
    // and nothing changes. REQUIRES: `next_status` is not error.
    bool set_status_if(ClientStatus expected_status, ClientStatus next_status);
    // Stores the error and moves to error; without its reason when memory
    // is out for a copy of it.
    void set_error(const ErrorState& error);

    ClientStatus get_status() const;
    ErrorState get_error_state() const;
    // The code of the error state alone: asks for no memory.
    ConnectionError get_error_code() const;
    std::shared_ptr<ClientConnectionStateSnapshot> create_snapshot() const;

    // Ends the notifications: later changes reach no handler. Returns once
    // every change of this state made so far has been delivered; changes of
    // other states on a shared notifier, posted later, are not waited for
    // (their handlers may wait for the caller). From the notification thread
    // itself it only ends them and returns false, as that thread cannot wait
    // for itself.
    bool stop_notifications();
    // Ends the notifications as stop_notifications does, without waiting:
    // changes already posted are still delivered.
    void end_notifications();
    // Whether the caller is the notification thread, where the handler runs.
    bool on_notification_thread() const;

private:
    // The handler with its own end: queued notifications hold it, so they
    // may outlive this state on a shared notifier.
    struct Delivery {
        explicit Delivery(ChangeHandler h) : handler(std::move(h)) {}
        ChangeHandler handler;
        // Set on the notifier once the handler threw.
        bool ended = false;
        // Notifications posted and not yet run (or dropped by a notifier
        // that can no longer run them), guarded by `mutex`.
        std::mutex mutex;
        std::condition_variable none_pending;
        std::size_t pending = 0;
    };
    // Held by one posted notification: counts it pending until the task that
    // holds it is gone, run or dropped.
    class Pending;

    // REQUIRES: m_mutex held.
    void update_status(ClientStatus next_status);
    // Queues the report of one change to the handler. REQUIRES: m_mutex held
    // and a handler registered. Throws std::bad_alloc, having queued nothing.
    void post_notification(ClientStatus old_status, std::shared_ptr<ClientConnectionStateSnapshot> snapshot);

    mutable std::mutex m_mutex;
    ClientStatus m_status = ClientStatus::disconnected;
    ErrorState m_error_state;
    std::shared_ptr<Delivery> m_delivery;
    // Set by stop_notifications: later changes are not posted.
    bool m_notifications_stopped = false;
    // Last, so that it is let go first: an own notifier still runs the
    // queued notifications as it ends.
    Notifier m_notifier;
};

}  // namespace strandlink
