/*
 * Simulates a basecaller for a test server: clients push raw reads as first and next blocks or as
 * whole-read batches, the server holds them per client within read and sample limits, and polls
 * hand back called reads as single replies, batches or multi-block transfers. Each client's reads
 * move from incoming (partial) through calling (waiting out polls) and ready (split into pieces)
 * to transfers (later called blocks still owed). Fault rules, parsed from text and matched by read
 * ordinal or id, split, lose or spoil reads as they are taken in. The handler and settings calls
 * take m_mutex, so client state, fault rules, the call cache and counters share one lock. A
 * client's traffic runs PASS_FIRST_RAW_BLOCK, any PASS_NEXT_RAW_BLOCKs, GET_FIRST_CALLED_BLOCK
 * polls, then GET_NEXT_CALLED_BLOCK for each later called block.
 */
#include "testing/basecaller.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "testing/option_numbers.h"

namespace test_server {

namespace {

using ipc_tools::MessageType;

// Pairs a fault name as written in a rule with the malformation it applies.
struct SpoilName {
    const char* name;
    Malformation kind;
};

// parse_fault_rule scans this table only for faults that take no argument; missing and
// missing_later take a field and are handled before it.
const SpoilName SPOIL_NAMES[] = {
        {"duplicate_tag", Malformation::duplicate_tag},
        {"stride_zero", Malformation::stride_zero},
        {"trimmed_over_duration", Malformation::trimmed_over_duration},
        {"duration_zero", Malformation::duration_zero},
        {"probs_mismatch", Malformation::probs_mismatch},
        {"huge_lengths", Malformation::huge_lengths},
        {"foreign_tag", Malformation::foreign_tag},
        {"long_genome", Malformation::long_genome},
        {"batch_without_blocks", Malformation::batch_without_blocks},
        {"garbage", Malformation::garbage},
};

// The most pieces a split fault makes of one read.
constexpr std::int64_t MOST_SPLIT_PIECES = 1000000;
// Reads are counted from 1 over the server's life.
constexpr std::int64_t MOST_READ_ORDINAL = std::numeric_limits<std::int64_t>::max();

// A spoil that replaces the whole reply: such a read travels alone.
bool spoils_whole_reply(const Spoil& spoil) {
    // These three spoils make the reply itself the fault, so poll never gathers other reads into
    // the same reply with them.
    return spoil.kind == Malformation::garbage || spoil.kind == Malformation::batch_without_blocks ||
           spoil.kind == Malformation::duplicate_tag;
}

Reply bad_request(const std::string& text) { return Reply::simple(MessageType::BAD_REQUEST, text); }

// Gives the option's value when metadata.extract reports the key found and sets the pointer,
// otherwise the fallback.
template <typename T>
T option_or(const kelp::data_wrappers::v2::Metadata& metadata, const std::string& key, T fallback) {
    T* value = nullptr;
    return metadata.extract(key, value) ? *value : fallback;
}

// Takes the first kit from a list: quotes are dropped wherever they appear, and spaces or commas
// separate names but are skipped while nothing is collected yet. For example, ` "KIT_A", KIT_B`
// gives KIT_A; a list with no name gives an empty string.
std::string first_kit(const std::string& kits) {
    std::string kit;
    for (char c : kits) {
        if (c == '"' || c == '\'') {
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            if (!kit.empty()) {
                break;
            }
            continue;
        }
        kit += c;
    }
    return kit;
}

// What is wrong with a block that starts a read; "" when nothing.
std::string check_first_block(const tessel_ipc::ReadBlockData& block) {
    // The checks run in this order so the pointers are known to be non-null before
    // raw_data()->size() is read below.
    const std::string tag = std::to_string(block.read_tag());
    if (block.block_index() != 0) {
        return "first block of read " + tag + " has block index " + std::to_string(block.block_index());
    }
    if (block.num_blocks() == 0 || block.duration() == 0) {
        return "read " + tag + " has no blocks or no samples";
    }
    if (block.raw_data() == nullptr || block.read_id() == nullptr || block.strand_id() == nullptr) {
        return "block of read " + tag + " lacks its samples, read id or strand id";
    }
    const std::size_t samples = block.raw_data()->size();
    // A first block may hold only part of a multi-block read, but never more than its duration; a
    // read sent in one block must hold it exactly. For example, duration 100 with one block of 90
    // samples is refused.
    if (samples > block.duration() || (block.num_blocks() == 1 && samples != block.duration())) {
        return "read " + tag + " has " + std::to_string(block.duration()) + " samples but its block holds " +
               std::to_string(samples);
    }
    return "";
}

// Expects a block that passed check_first_block, since it dereferences the read id, strand id and
// samples. Reserving the whole duration lets push_next_block append later blocks without growing
// the vector again.
RawRead raw_read_of_block(const tessel_ipc::ReadBlockData& block) {
    RawRead read;
    read.read_tag = block.read_tag();
    read.read_id = block.read_id()->str();
    read.strand_id = block.strand_id()->str();
    read.start_time = block.start_time();
    read.num_sequor_events = block.num_sequor_events();
    read.samples.reserve(block.duration());
    read.samples.assign(block.raw_data()->begin(), block.raw_data()->end());
    return read;
}

}  // namespace

// Splits at the first '=' only, so everything after it is the value. Any unknown name, missing '='
// or out-of-range value throws std::invalid_argument naming the setting; for example,
// "max_reads=5" sets max_reads to 5.
void BasecallerOptions::apply(const std::string& setting) {
    const auto fail = [&setting](const std::string& why) {
        throw std::invalid_argument("bad basecaller setting '" + setting + "': " + why);
    };
    const auto equals = setting.find('=');
    if (equals == std::string::npos) {
        fail("expected NAME=VALUE");
    }
    const std::string name = setting.substr(0, equals);
    const std::string value = setting.substr(equals + 1);
    if (name == "batch_long_reads" || name == "reuse_calls") {
        // The two boolean settings share one parser through a reference to whichever field is
        // named.
        bool& flag = name == "batch_long_reads" ? batch_long_reads : reuse_calls;
        if (value == "1" || value == "true") {
            flag = true;
        } else if (value == "0" || value == "false") {
            flag = false;
        } else {
            fail("expected 0, 1, false or true");
        }
        return;
    }
    // Each setting's range is what its field holds (called_block_bases: at
    // least one base).
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // read_number gives an empty result for text that is not a number within [min, max], which
    // turns into a thrown error here.
    const auto number = [&](std::int64_t min, std::int64_t max) {
        const auto read = read_number(value, min, max);
        if (!read) {
            fail("expected a number from " + std::to_string(min) + " to " + std::to_string(max));
        }
        return *read;
    };
    if (name == "max_reads") {
        max_reads = static_cast<std::size_t>(number(0, most));
    } else if (name == "max_samples") {
        max_samples = static_cast<std::uint64_t>(number(0, most));
    } else if (name == "polls_before_ready") {
        polls_before_ready = static_cast<unsigned>(number(0, std::numeric_limits<unsigned>::max()));
    } else if (name == "called_block_bases") {
        called_block_bases = static_cast<std::size_t>(number(1, most));
    } else if (name == "max_batch_reads") {
        max_batch_reads = static_cast<std::size_t>(number(0, most));
    } else {
        fail("unknown setting '" + name + "'");
    }
}

// every_kth with number 0 never matches, which also keeps the modulo from dividing by zero; %3
// matches the reads taken in third, sixth, ninth and so on.
bool ReadSelector::matches(std::uint64_t ordinal, const std::string& id) const {
    switch (kind) {
        case Kind::every: return true;
        case Kind::nth: return ordinal == number;
        case Kind::every_kth: return number > 0 && ordinal % number == 0;
        case Kind::read_id: return id == read_id;
    }
    return false;
}

// Parses FAULT[:ARGUMENT][@SELECTOR], throwing std::invalid_argument on anything else. For
// example, "split:3@%2" splits every second read taken in into 3 pieces, and "missing:FIELD@id=R"
// spoils only the read with id R.
FaultRule parse_fault_rule(const std::string& text) {
    const auto fail = [&text](const std::string& why) {
        throw std::invalid_argument("bad fault rule '" + text + "': " + why);
    };
    FaultRule rule;
    const auto at = text.find('@');
    const std::string fault = text.substr(0, at);
    if (at != std::string::npos) {
        const std::string selector = text.substr(at + 1);
        // Selectors are tried in order: "*" for every read, a plain number from 1 for that
        // ordinal, "%k" for every k-th read, and "id=" followed by a non-empty id.
        if (selector == "*") {
            rule.selector.kind = ReadSelector::Kind::every;
        } else if (const auto nth = read_number(selector, 1, MOST_READ_ORDINAL)) {
            rule.selector.kind = ReadSelector::Kind::nth;
            rule.selector.number = static_cast<std::uint64_t>(*nth);
        } else if (const auto kth =
                           read_number(selector[0] == '%' ? selector.substr(1) : "", 1, MOST_READ_ORDINAL)) {
            rule.selector.kind = ReadSelector::Kind::every_kth;
            rule.selector.number = static_cast<std::uint64_t>(*kth);
        } else if (selector.rfind("id=", 0) == 0 && selector.size() > 3) {
            rule.selector.kind = ReadSelector::Kind::read_id;
            rule.selector.read_id = selector.substr(3);
        } else {
            fail("unknown read selector '" + selector + "'");
        }
    }

    // Without a ':' the whole fault text is the name and has_argument stays false, so "lose:" with
    // an empty argument is still refused below.
    const auto colon = fault.find(':');
    const std::string name = fault.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : fault.substr(colon + 1);
    const bool has_argument = colon != std::string::npos;
    // A split needs at least two pieces, since one piece would leave the read unchanged.
    if (name == "split") {
        const auto pieces = read_number(argument, 2, MOST_SPLIT_PIECES);
        if (!pieces) {
            fail("split needs a number of pieces from 2 to " + std::to_string(MOST_SPLIT_PIECES));
        }
        rule.kind = FaultRule::Kind::split;
        rule.pieces = static_cast<unsigned>(*pieces);
        return rule;
    }
    if (name == "missing" || name == "missing_later") {
        const auto field = wire_field_from_string(argument);
        if (!field) {
            fail("unknown field '" + argument + "'");
        }
        rule.kind = FaultRule::Kind::spoil;
        rule.spoil.kind = name == "missing" ? Malformation::missing_field : Malformation::missing_field_later;
        rule.spoil.field = *field;
        return rule;
    }
    if (has_argument) {
        fail("'" + name + "' takes no argument");
    }
    if (name == "lose") {
        rule.kind = FaultRule::Kind::lose;
        return rule;
    }
    for (const SpoilName& spoil : SPOIL_NAMES) {
        if (name == spoil.name) {
            rule.kind = FaultRule::Kind::spoil;
            rule.spoil.kind = spoil.kind;
            return rule;
        }
    }
    // fail always throws; the return after it is never reached.
    fail("unknown fault '" + name + "'");
    return rule;
}

// One read, or one piece of a split read, on its way back.
struct Basecaller::Piece {
    // A piece of a split read carries its own samples and sub tag, which call_key keeps apart.
    RawRead read;
    Spoil spoil;
    // The parent, handed back last: the read leaves the server with it.
    bool last = true;
};

// Everything the server holds for one client, created on first use by state_of and dropped when
// the client disconnects or on reset.
struct Basecaller::ClientState {
    // A read whose blocks are still coming in.
    struct Incoming {
        RawRead read;
        // Duration and block count come from the first block; every later block must repeat them.
        std::uint32_t duration = 0;
        std::uint32_t num_blocks = 0;
        // Also the index of the next block that will be accepted.
        std::uint32_t blocks_received = 0;
    };
    // A read taken in whole, being called.
    struct Calling {
        RawRead read;
        // How many pieces split_read makes of the read when it becomes ready, set by a matching
        // split rule.
        unsigned pieces = 1;
        Spoil spoil;
        // GET_FIRST_CALLED_BLOCK polls left before the read becomes ready; NO_MORE_DATA sets it to
        // zero.
        unsigned polls_left = 0;
    };
    // A called read whose later blocks are still to be handed back.
    struct Transfer {
        Piece piece;
        CalledRead call;
        std::size_t num_blocks = 0;
        // Starts at 1 because block 0 already went back in the poll's reply.
        std::size_t next_block = 1;
    };

    std::map<std::uint32_t, Incoming> incoming;
    std::deque<Calling> calling;
    std::deque<Piece> ready;
    std::deque<Transfer> transfers;
    std::set<std::uint32_t> tags;  // of every read held
    // Counts reads, not pieces: a read is held from its first block until its last piece is handed
    // out, and fits compares this and samples_held with the limits.
    std::size_t reads_held = 0;
    std::uint64_t samples_held = 0;
    // Set by a lose rule when a read is taken in; the next poll consumes it and drops everything
    // the client holds.
    bool lose_pending = false;
    // Once set, later reads are taken in with no polls to wait; forget_reads leaves it as it is.
    bool no_more_data = false;
    Counts counts;
};

Basecaller::Basecaller(BasecallerOptions options) : m_options(std::move(options)) {}

Basecaller::~Basecaller() = default;

namespace {

// What distinguishes two calls of the same read.
std::string call_key(const RawRead& read, const CallOptions& options) {
    // Fields are joined with newlines so neighbouring values cannot run together; only the number
    // of references enters the key, not the references themselves.
    return read.read_id + '\n' + std::to_string(read.sub_tag) + '\n' + (options.moves ? "m" : "") + '\n' +
           options.model_version_id + '\n' + options.modbase_model_version_id + '\n' + options.barcode_kit +
           (options.trim_barcodes ? "t" : "") + '\n' + std::to_string(options.references.size()) +
           (options.bed ? "b" : "") + (options.poly_tail ? "p" : "");
}

// Compares everything except read_tag, so a read resent under a new tag can reuse its earlier
// call.
bool same_read(const RawRead& a, const RawRead& b) {
    return a.sub_tag == b.sub_tag && a.read_id == b.read_id && a.strand_id == b.strand_id &&
           a.start_time == b.start_time && a.num_sequor_events == b.num_sequor_events && a.samples == b.samples;
}

}  // namespace

// With reuse_calls on and a cacheable read, a cached call is reused only when the stored read
// matches in full; otherwise the entry for the key is replaced. A reused call takes the current
// read's tag, since the cached one may carry an older tag.
CalledRead Basecaller::call_of(const RawRead& read, const CallOptions& options, bool cacheable) {
    if (!m_options.reuse_calls || !cacheable) {
        return expected_call(read, options);
    }
    const std::string key = call_key(read, options);
    auto it = m_call_cache.find(key);
    if (it == m_call_cache.end() || !same_read(it->second.first, read)) {
        CalledRead call = expected_call(read, options);
        m_call_cache[key] = {read, call};
        return call;
    }
    CalledRead call = it->second.second;
    call.read_tag = read.read_tag;
    return call;
}

BasecallerOptions Basecaller::options() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_options;
}

// The check runs before the lock, so a rejected options set leaves the current options untouched.
void Basecaller::set_options(const BasecallerOptions& options) {
    if (options.called_block_bases == 0) {
        throw std::invalid_argument("called_block_bases must be positive");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options = options;
}

// Rules apply in the order added; in take_in a later matching split or spoil rule overrides an
// earlier one for the same read.
void Basecaller::add_fault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(rule);
}

// Parsing throws before add_fault takes the lock, so bad text adds nothing.
void Basecaller::add_fault(const std::string& rule) { add_fault(parse_fault_rule(rule)); }

void Basecaller::clear_faults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// Counts every read taken in over the server's life; reset and client disconnects leave it
// unchanged, so selectors by ordinal keep counting.
std::uint64_t Basecaller::reads_taken_in() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads_taken_in;
}

// The modbase model is named only when the client's config mentions modbases, and bed is on only
// when a loaded bed file comes with references from the alignment header.
CallOptions Basecaller::call_options(const ClientSetup& client, bool moves) {
    const auto& options = client.info.options;
    CallOptions call;
    call.moves = moves;
    call.model_version_id = client.model_version_id;
    if (client.info.config.find("modbases") != std::string::npos) {
        call.modbase_model_version_id = client.model_version_id + "_modbases";
    }
    call.barcode_kit = first_kit(client.info.barcode_kits);
    call.trim_barcodes = option_or<bool>(options, "enable_trim_barcodes", false);
    call.references = references_from_header(client.alignment_header);
    call.bed = client.bed_loaded && !call.references.empty();
    call.poly_tail = option_or<bool>(options, "estimate_poly_a", false);
    return call;
}

bool Basecaller::handles(ipc_tools::MessageType type) const {
    switch (type) {
        case MessageType::PASS_FIRST_RAW_BLOCK:
        case MessageType::PASS_NEXT_RAW_BLOCK:
        case MessageType::PASS_READ_BATCH:
        case MessageType::GET_FIRST_CALLED_BLOCK:
        case MessageType::GET_NEXT_CALLED_BLOCK:
        case MessageType::NO_MORE_DATA:
            return true;
        default:
            return false;
    }
}

// The lock is held for the whole request, and state_of creates the client's state if this is its
// first traffic.
Reply Basecaller::handle(const ClientSetup& client, const Request& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClientState& state = state_of(client.client_id);
    const ipc_tools::Message& message = request.message;
    const MessageType type = request.record.type;
    // Non-read types and empty messages are refused before the message data is read.
    if (!handles(type) || message.empty()) {
        return bad_request("not read traffic: " + ipc_tools::message_type_as_string(type));
    }
    const tessel_ipc::MessageData* data = message.get_message_data();
    switch (type) {
        case MessageType::PASS_FIRST_RAW_BLOCK:
        case MessageType::PASS_NEXT_RAW_BLOCK: {
            const tessel_ipc::ReadBlockData* block = data->content_as_ReadBlockData();
            if (block == nullptr) {
                return bad_request("raw block message without its block");
            }
            return type == MessageType::PASS_FIRST_RAW_BLOCK ? push_first_block(state, *block)
                                                             : push_next_block(state, *block);
        }
        case MessageType::PASS_READ_BATCH:
            return push_batch(state, data->content_as_ReadBatchData());
        case MessageType::GET_FIRST_CALLED_BLOCK:
            // The value asks for moves (1) or not (0); there is no text.
            if (request.record.value > 1 || !request.record.text.empty()) {
                return bad_request("GET_FIRST_CALLED_BLOCK takes the value 0 or 1 and no text, not value " +
                                   std::to_string(request.record.value) + " and text '" + request.record.text +
                                   "'");
            }
            return poll(state, client, request.record.value != 0);
        case MessageType::GET_NEXT_CALLED_BLOCK:
            // The value names the read tag and the text its strand id.
            return next_block(state, request.record.value, request.record.text);
        case MessageType::NO_MORE_DATA:
            if (request.record.value != 0 || !request.record.text.empty()) {
                return bad_request("NO_MORE_DATA takes no value and no text, not value " +
                                   std::to_string(request.record.value) + " and text '" + request.record.text +
                                   "'");
            }
            // Reads already waiting lose their remaining polls, so the next poll can return them
            // all.
            state.no_more_data = true;
            for (auto& calling : state.calling) {
                calling.polls_left = 0;
            }
            return Reply::simple(MessageType::SUCCESS);
        default:
            return bad_request("not read traffic: " + ipc_tools::message_type_as_string(type));
    }
}

// Creates the client's empty state ahead of its first read traffic.
void Basecaller::client_connected(const ClientSetup& client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    state_of(client.client_id);
}

// Drops every read the client held without counting them as handed out.
void Basecaller::client_disconnected(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients.erase(client_id);
}

// Drops all clients' state; fault rules, the call cache, lifetime counts and the read ordinal are
// kept.
void Basecaller::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients.clear();
}

// An unknown client gets zero counts rather than an error.
ReadTraffic::Counts Basecaller::counts(const std::string& client_id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_clients.find(client_id);
    return it != m_clients.end() ? it->second->counts : Counts{};
}

ReadTraffic::Counts Basecaller::lifetime_counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lifetime;
}

// operator[] inserts an empty pointer for a new client id, which is filled here.
Basecaller::ClientState& Basecaller::state_of(const std::string& client_id) {
    auto& state = m_clients[client_id];
    if (!state) {
        state = std::make_unique<ClientState>();
    }
    return *state;
}

// A client holding nothing always fits, so one read larger than max_samples can still enter; a
// limit of zero means no limit. For example, with max_reads 2 and two reads held, one more does
// not fit.
bool Basecaller::fits(const ClientState& state, std::size_t reads, std::uint64_t samples) const {
    if (state.reads_held == 0) {
        return true;
    }
    if (m_options.max_reads != 0 && state.reads_held + reads > m_options.max_reads) {
        return false;
    }
    return m_options.max_samples == 0 || state.samples_held + samples <= m_options.max_samples;
}

// Validation and the duplicate-tag and limit checks all come before any state changes, so a
// refused or NOT_READY block can be sent again as it was.
Reply Basecaller::push_first_block(ClientState& state, const tessel_ipc::ReadBlockData& block) {
    const std::string fault = check_first_block(block);
    if (!fault.empty()) {
        return bad_request(fault);
    }
    const std::uint32_t tag = block.read_tag();
    if (state.tags.count(tag) != 0) {
        return bad_request("read " + std::to_string(tag) + " is already in the server");
    }
    if (!fits(state, 1, block.duration())) {
        return Reply::simple(MessageType::NOT_READY);
    }
    state.tags.insert(tag);
    ++state.reads_held;
    state.samples_held += block.duration();
    RawRead read = raw_read_of_block(block);
    // A one-block read is whole already and goes straight to calling; longer reads wait in
    // incoming, counted as held from now on.
    if (block.num_blocks() == 1) {
        take_in(state, std::move(read));
    } else {
        ClientState::Incoming& incoming = state.incoming[tag];
        incoming.read = std::move(read);
        incoming.duration = block.duration();
        incoming.num_blocks = block.num_blocks();
        incoming.blocks_received = 1;
    }
    return Reply::simple(MessageType::RAW_BLOCK_ACCEPTED);
}

Reply Basecaller::push_next_block(ClientState& state, const tessel_ipc::ReadBlockData& block) {
    const std::uint32_t tag = block.read_tag();
    const std::string name = "read " + std::to_string(tag);
    const auto it = state.incoming.find(tag);
    if (it == state.incoming.end()) {
        return bad_request("block " + std::to_string(block.block_index()) + " of " + name +
                           ", whose first block the server does not have");
    }
    ClientState::Incoming& incoming = it->second;
    // Blocks must arrive in order: block_index has to equal the count received so far.
    if (block.block_index() != incoming.blocks_received) {
        return bad_request("block " + std::to_string(block.block_index()) + " of " + name + " where block " +
                           std::to_string(incoming.blocks_received) + " was due");
    }
    if (block.num_blocks() != incoming.num_blocks || block.duration() != incoming.duration) {
        return bad_request("block " + std::to_string(block.block_index()) + " of " + name +
                           " disagrees with the first on the number of blocks or samples");
    }
    if (block.raw_data() == nullptr) {
        return bad_request("block " + std::to_string(block.block_index()) + " of " + name + " has no samples");
    }
    std::vector<std::int16_t>& samples = incoming.read.samples;
    const std::size_t total = samples.size() + block.raw_data()->size();
    const bool last = block.block_index() + 1 == incoming.num_blocks;
    // For example, duration 100 in two blocks with 60 then 30 samples makes the last total 90,
    // which is refused; the rejected block is not appended and the read stays incoming.
    if (total > incoming.duration || (last && total != incoming.duration)) {
        return bad_request(name + " has " + std::to_string(incoming.duration) + " samples but its blocks hold " +
                           std::to_string(total) + (last ? "" : " before its last block"));
    }
    samples.insert(samples.end(), block.raw_data()->begin(), block.raw_data()->end());
    ++incoming.blocks_received;
    if (last) {
        // The read is moved out before erase destroys its entry.
        RawRead read = std::move(incoming.read);
        state.incoming.erase(it);
        take_in(state, std::move(read));
    }
    return Reply::simple(MessageType::RAW_BLOCK_ACCEPTED);
}

// Two passes: the first checks every block and sums samples, so a bad block or a NOT_READY reply
// leaves the client's state unchanged; the second takes the whole batch in.
Reply Basecaller::push_batch(ClientState& state, const tessel_ipc::ReadBatchData* batch) {
    if (batch == nullptr || batch->blocks() == nullptr) {
        return bad_request("read batch without its blocks");
    }
    std::set<std::uint32_t> tags;
    std::uint64_t samples = 0;
    for (const tessel_ipc::ReadBlockData* block : *batch->blocks()) {
        std::string fault = check_first_block(*block);
        if (fault.empty() && block->num_blocks() != 1) {
            fault = "read " + std::to_string(block->read_tag()) + " of a batch is not whole";
        }
        // The local tags set catches a tag repeated inside the batch, state.tags one already held.
        if (fault.empty() && (state.tags.count(block->read_tag()) != 0 || !tags.insert(block->read_tag()).second)) {
            fault = "read " + std::to_string(block->read_tag()) + " of a batch is already in the server";
        }
        if (!fault.empty()) {
            return bad_request(fault);
        }
        samples += block->duration();
    }
    if (!fits(state, tags.size(), samples)) {
        return Reply::simple(MessageType::NOT_READY);
    }
    for (const tessel_ipc::ReadBlockData* block : *batch->blocks()) {
        state.tags.insert(block->read_tag());
        ++state.reads_held;
        state.samples_held += block->duration();
        take_in(state, raw_read_of_block(*block));
    }
    return Reply::simple(MessageType::BATCH_ACCEPTED);
}

// Ordinals count from 1 over the server's life. Each matching rule is applied in order; a lose
// rule only marks the client, and the read still goes on to calling.
void Basecaller::take_in(ClientState& state, RawRead read) {
    const std::uint64_t ordinal = ++m_reads_taken_in;
    ++state.counts.reads_in;
    ++m_lifetime.reads_in;
    ClientState::Calling calling;
    for (const FaultRule& rule : m_faults) {
        if (!rule.selector.matches(ordinal, read.read_id)) {
            continue;
        }
        switch (rule.kind) {
            case FaultRule::Kind::split: calling.pieces = rule.pieces; break;
            case FaultRule::Kind::lose: state.lose_pending = true; break;
            case FaultRule::Kind::spoil: calling.spoil = rule.spoil; break;
        }
    }
    calling.read = std::move(read);
    calling.polls_left = state.no_more_data ? 0 : m_options.polls_before_ready;
    state.calling.push_back(std::move(calling));
}

// Every poll counts down reads still waiting and readies those already at zero in the same pass.
// With polls_before_ready 2, polls one and two count down and the third poll returns the read.
void Basecaller::make_ready(ClientState& state) {
    for (auto it = state.calling.begin(); it != state.calling.end();) {
        if (it->polls_left > 0) {
            --it->polls_left;
            ++it;
            continue;
        }
        std::vector<RawRead> pieces = split_read(it->read, it->pieces);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // All pieces share the read's spoil; only the final piece is marked last, so the read
            // stays held until it goes back.
            state.ready.push_back(Piece{std::move(pieces[i]), it->spoil, i + 1 == pieces.size()});
        }
        it = state.calling.erase(it);
    }
}

// The min clamps keep the held counts from wrapping below zero. The tag is freed only with the
// last piece, so a read's tag cannot be reused while any piece of it is still out.
void Basecaller::hand_out(ClientState& state, const Piece& piece, bool counted) {
    state.samples_held -= std::min<std::uint64_t>(state.samples_held, piece.read.samples.size());
    if (piece.last) {
        state.reads_held -= std::min<std::size_t>(state.reads_held, 1);
        state.tags.erase(piece.read.read_tag);
    }
    if (counted) {
        ++state.counts.reads_out;
        ++m_lifetime.reads_out;
    }
}

// Counts, no_more_data and lose_pending are left as they are.
void Basecaller::forget_reads(ClientState& state) {
    state.incoming.clear();
    state.calling.clear();
    state.ready.clear();
    state.transfers.clear();
    state.tags.clear();
    state.reads_held = 0;
    state.samples_held = 0;
}

// NONE_PENDING with value 1 tells the client its reads were lost; value 0 below means nothing is
// ready yet.
Reply Basecaller::poll(ClientState& state, const ClientSetup& client, bool moves) {
    if (state.lose_pending) {
        state.lose_pending = false;
        forget_reads(state);
        return Reply::simple(MessageType::NONE_PENDING, "", 1);
    }
    // A read whose later blocks were never asked for goes back to the front:
    // it has not been handed back whole.
    while (!state.transfers.empty()) {
        // Taking from the back and pushing to the front keeps the transfers' order: A, B become A,
        // B ahead of the ready queue. Their calls are made again when they go out.
        state.ready.push_front(std::move(state.transfers.back().piece));
        state.transfers.pop_back();
    }
    make_ready(state);
    if (state.ready.empty()) {
        return Reply::simple(MessageType::NONE_PENDING, "", 0);
    }

    const CallOptions options = call_options(client, moves);
    const std::size_t bases = m_options.called_block_bases;
    // The calls of the reads going back, in order; a deque keeps them in
    // place while more are added.
    std::deque<ClientState::Transfer> going;
    // Only unspoiled pieces use the call cache; a duplicate_tag spoil always goes back as a single
    // block.
    const auto call_front = [&]() {
        ClientState::Transfer transfer;
        transfer.piece = std::move(state.ready.front());
        state.ready.pop_front();
        transfer.call = call_of(transfer.piece.read, options_for_spoil(options, transfer.piece.spoil),
                                transfer.piece.spoil.kind == Malformation::none);
        transfer.num_blocks = transfer.piece.spoil.kind == Malformation::duplicate_tag
                                      ? 1
                                      : num_called_blocks(transfer.call, bases);
        going.push_back(std::move(transfer));
    };
    call_front();
    const Spoil front_spoil = going.front().piece.spoil;
    // A batch grows only behind a front read that is not a whole-reply spoil, fits one block or
    // may batch long reads, and when max_batch_reads allows at least two.
    const bool batchable_front = going.front().num_blocks == 1 || m_options.batch_long_reads;
    bool batch = front_spoil.kind == Malformation::duplicate_tag || front_spoil.kind == Malformation::batch_without_blocks;
    if (!spoils_whole_reply(front_spoil) && batchable_front && m_options.max_batch_reads >= 2) {
        // For example, with max_batch_reads 3 and three one-block reads ready, all three go back
        // in one batch; a whole-reply spoil in the queue ends the batch before it.
        while (going.size() < m_options.max_batch_reads && !state.ready.empty() &&
               !spoils_whole_reply(state.ready.front().spoil)) {
            call_front();
            if (going.back().num_blocks > 1 && !m_options.batch_long_reads) {
                // Goes back on its own later.
                state.ready.push_front(std::move(going.back().piece));
                going.pop_back();
                break;
            }
        }
        // A single read gathered goes back as a plain called block, not a batch of one.
        batch = going.size() >= 2;
    }

    Reply reply;
    if (batch) {
        std::vector<BatchEntry> entries;
        for (const auto& transfer : going) {
            entries.push_back(BatchEntry{&transfer.call, transfer.num_blocks, transfer.piece.spoil});
        }
        reply = completed_batch_reply(entries, bases);
    } else {
        const auto& transfer = going.front();
        reply = called_block_reply(transfer.call, 0, transfer.num_blocks, bases, transfer.piece.spoil);
    }
    // Garbage and batch-without-blocks replies carry no usable read, so their pieces are released
    // without counting them as handed out and no transfers are kept for them.
    const bool dropped = front_spoil.kind == Malformation::garbage ||
                         front_spoil.kind == Malformation::batch_without_blocks;
    // Transfers keep the order the reads went out in, which is the order next_block serves them.
    for (auto& transfer : going) {
        if (transfer.num_blocks > 1 && !dropped) {
            state.transfers.push_back(std::move(transfer));
        } else {
            hand_out(state, transfer.piece, !dropped);
        }
    }
    return reply;
}

// Only the front transfer may be asked for; its tag and strand id must match the request.
Reply Basecaller::next_block(ClientState& state, std::uint32_t read_tag, const std::string& strand_id) {
    if (state.transfers.empty()) {
        return bad_request("no called read is being handed back");
    }
    ClientState::Transfer& transfer = state.transfers.front();
    if (transfer.call.read_tag != read_tag) {
        return bad_request("read " + std::to_string(read_tag) + " is not being handed back; read " +
                           std::to_string(transfer.call.read_tag) + " is");
    }
    // The text names the strand of the read (or sub read) being handed back.
    if (strand_id != transfer.call.strand_id) {
        return bad_request("read " + std::to_string(read_tag) + " being handed back has strand id '" +
                           transfer.call.strand_id + "', not '" + strand_id + "'");
    }
    Reply reply = called_block_reply(transfer.call, transfer.next_block, transfer.num_blocks,
                                     m_options.called_block_bases, transfer.piece.spoil);
    // With num_blocks 3, the poll sent block 0, and the requests here send blocks 1 and 2; after
    // block 2 next_block reaches 3, so the read is handed out and the next transfer moves to the
    // front.
    if (++transfer.next_block == transfer.num_blocks) {
        hand_out(state, transfer.piece, true);
        state.transfers.pop_front();
    }
    return reply;
}

}  // namespace test_server
