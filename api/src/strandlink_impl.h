#pragma once

// The implementation behind apps::Strandlink: the parameters, the checks of
// reads handed in, one client engine per connect, and the translation of the
// engine's codes into the public ones. Inside the library only.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "apps/read.h"
#include "apps/result.h"
#include "apps/strandlink.h"
#include "common/process_identity.h"
#include "common/state_context.h"
#include "common/state_logger.h"
#include "common/trace.h"
#include "data_model/interfaces/read_holder.h"
#include "data_model/metadata.h"
#include "strandlink/client.h"

namespace apps {

// The read tags that one engine holds: handed in and not yet collected
// (queued, at the server, or completed). The server tells reads apart by
// their tag, so two reads of one tag in one engine would be mixed up.
// Thread-safe.
class HeldReadTags {
public:
    // Takes every tag, or none. False with the reason naming the first
    // refused tag when a tag is 2^32 or more (the wire carries 32 bits),
    // repeats one of `tags`, or is held already.
    bool reserve(const std::vector<std::uint64_t>& tags, std::string& error);
    // Tags that are not held are ignored.
    void release(const std::vector<std::uint64_t>& tags);

private:
    mutable std::mutex m_mutex;
    std::unordered_set<std::uint64_t> m_tags;
};

// Thread-safe as apps::Strandlink says. The lifecycle calls (the four
// setters, connect, finish, disconnect and destruction) take turns: a status
// check and the change it allows are one step, and one engine is started,
// stopped or swapped at a time. Two waits run outside the turn, so that a
// disconnect from another thread can end them: finish's wait for the reads
// and connect's wait for the engine's first attempt. While a connect waits,
// the client counts as connecting (the setters and another connect refuse),
// and a disconnect or the destructor ends that connect. m_params_mutex
// guards the parameters for the calls that read them meanwhile (reads,
// state reports); m_client_mutex guards the engine pointer (with its tag
// set). Lock order: lifecycle, then parameters or engine pointer; neither of
// the last two is held while the engine works or another lock is taken.
//
// The destructor ends whatever the engine does, as disconnect does, and
// returns once the engine's threads have stopped, every lifecycle call
// already inside has left, and the state-change handler no longer runs; a
// handler call already running may call in meanwhile, but no new engine
// starts, and from the start of destruction on the handler is not called
// again. No engine is ever destroyed on its own notification or worker
// thread. A lifecycle call is counted inside before it touches anything.
//
// On the engine's worker thread (the application's callback) no lifecycle
// call waits: the setters and connect return already_connected, finish and
// disconnect no_connection (for the callback's client, whose connect has not
// returned yet, is not connected). Destruction there is left to Strandlink,
// which hands it to a thread of its own.
class StrandlinkImpl : protected common::diagnostics::tracing::TraceDomainHelper<StrandlinkImpl>,
                       public common::diagnostics::state::StateProvider {
public:
    using StateChangeHandler = Strandlink::StateChangeHandler;
    using Callback = Strandlink::Callback;

    StrandlinkImpl(std::string address, std::string config, bool warn_bad_reads);
    ~StrandlinkImpl() override;
    StrandlinkImpl(const StrandlinkImpl&) = delete;
    StrandlinkImpl& operator=(const StrandlinkImpl&) = delete;

    Result set_params(const kelp::data_wrappers::v2::Metadata& params);
    Result set_state_change_handler(StateChangeHandler handler);
    Result set_priority(Read::Priority priority);
    Result set_callback_function(Callback callback);

    ConnectionStatus get_status() const;
    std::string get_error_message() const;
    std::string get_internal_state() const;
    // The state report of the calling process: the clients it made (a
    // forked child's, not its parent's). Uses no client.
    static std::string process_state_report();

    Result connect();
    PassReadResult pass_read(interfaces::ReadHolder& read, std::uint32_t wait_ms);
    PassReadResult pass_reads(interfaces::ReadList& reads, std::uint32_t wait_ms);
    bool validate_read(const interfaces::ReadHolder& read, std::string& error_message) const;

    std::uint64_t num_completed_reads() const;
    std::uint64_t num_buffered_samples() const;
    void get_completed_reads(std::vector<std::vector<Read>>& reads);

    void no_more_data();
    Result finish(std::uint64_t timeout_s);
    Result disconnect();

    Result get_basecalling_config(kelp::data_wrappers::v2::Metadata& config) const;
    Result get_alignment_sam_header(std::string& header) const;
    Result get_connected_server_info(ConnectedServerInfo& info) const;

    void report_state(common::diagnostics::state::StateLogger& logger) const override;

    // Whether the caller is the worker thread of this client's engine, where
    // the application's callback runs.
    bool on_worker_thread() const;
    // The state-change handler is not called again (one call already running
    // may still be). The first step of destruction, wherever it runs.
    void end_handler_calls() noexcept;

    // Whether the calling process made this client: a forked child has its
    // memory but none of its threads, and its connection is the parent's.
    bool owned_here() const noexcept { return m_owner.is_current(); }

private:
    // Counts a lifecycle call inside this object for the destructor, which
    // waits until none is left.
    class CallInside;

    // One connection's engine, the tags it holds, and which of the handlers
    // set over time it reports to (0: none).
    struct Engine {
        std::shared_ptr<strandlink::Client> client;
        std::shared_ptr<HeldReadTags> tags;
        std::uint64_t handler = 0;
    };

    // What the read calls use of the parameters, read at once.
    struct ReadSettings {
        int priority;
        bool duplex;
        std::uint32_t pass_read_timeout;
    };

    // A copy taken under the lock: the engine lives until the caller is
    // done, even when a new connect replaces it meanwhile.
    Engine current_engine() const;
    ReadSettings read_settings() const;
    // Installs a new engine; the one it replaces goes into `previous`, for
    // the caller to release once no lock of this object is held.
    Engine create_client(Engine& previous);
    // The body of connect, counted inside the object; the replaced engine
    // goes into `previous`, the new one into `created`.
    Result connect_engine(Engine& previous, Engine& created);
    Result get_connect_result(const std::shared_ptr<strandlink::Client>& engine) const;
    // A setter's change: made in the turn of the lifecycle calls, only while
    // idle (else already_connected), and never on the worker thread.
    template <typename Change>
    Result change_while_idle(Change&& change);
    // set_params once its turn has come. REQUIRES: m_lifecycle_mutex held.
    void take_params(const kelp::data_wrappers::v2::Metadata& params);
    // Whether the setters may act: disconnected, and no connect under way.
    // REQUIRES: m_lifecycle_mutex held.
    bool idle() const;
    // The end of a connect's wait: the turn is free again. True when a
    // disconnect or the destructor stopped the connect.
    bool end_connect() noexcept;
    // What a valid read gets on its way in: "strand_id" from "read_id",
    // "duration" from its samples, the client's priority.
    static void annotate(interfaces::ReadHolder& read, int priority);
    static std::uint32_t wait_for(std::uint32_t wait_ms, const ReadSettings& settings);

    const common::process::Owner m_owner;
    common::diagnostics::state::context::RegisteredProviderToken m_provider_token;
    std::mutex m_lifecycle_mutex;
    // Guarded by m_lifecycle_mutex: a connect is waiting for its engine; a
    // disconnect or the destructor stopped it; the destructor has begun.
    bool m_connecting = false;
    bool m_connect_stopped = false;
    bool m_closing = false;
    // Signalled when a connect's wait ends, and when the destructor begins.
    std::condition_variable m_connect_done;
    // Lifecycle calls inside this object, guarded by m_calls_mutex, which is
    // held for nothing else: a call on the worker thread counts itself
    // while another thread holds the lifecycle turn and waits for that
    // worker. m_calls_done is signalled when none is left.
    std::mutex m_calls_mutex;
    int m_calls_inside = 0;
    std::condition_variable m_calls_done;
    // Whether the handler may still be called; shared with the relays that
    // call it, which may outlive this object on the notifier.
    std::shared_ptr<std::atomic<bool>> m_handler_calls = std::make_shared<std::atomic<bool>>(true);
    mutable std::mutex m_params_mutex;
    mutable std::mutex m_client_mutex;
    int m_priority = static_cast<int>(Read::Priority::MEDIUM_PRIORITY);
    std::uint32_t m_connection_timeout_ms = 15000;
    std::string m_address;
    std::string m_model_set;
    std::string m_barcode_kits;
    std::string m_align_index_file;
    std::string m_bed_file;
    std::string m_minimap2_opt_string;
    std::string m_client_name;
    std::uint32_t m_timeout = 2000;
    std::uint32_t m_server_file_load_timeout = 180;
    std::uint32_t m_pass_read_timeout = 0;
    std::uint32_t m_reconnect_timeout = 300;
    std::uint64_t m_block_size = 256000;
    std::uint64_t m_max_reads_queued = 20;
    std::uint64_t m_max_server_read_failures = 10;
    bool m_enable_moves = false;
    bool m_duplex = false;
    bool m_pair_by_channel = false;
    bool m_warn_bad_reads;
    Callback m_callback = nullptr;
    StateChangeHandler m_state_change_handler;
    // Counts the handlers set; 0 while none is. Guarded by m_params_mutex.
    std::uint64_t m_handler_number = 0;
    // The one thread that runs the handler for every engine of this client,
    // so that it sees all their changes in order and one at a time. Made
    // with the first engine that has a handler; guarded by m_params_mutex.
    strandlink::ClientConnectionState::Notifier m_notifier;
    Engine m_client;
    kelp::data_wrappers::v2::Metadata m_params;
};

}  // namespace apps
