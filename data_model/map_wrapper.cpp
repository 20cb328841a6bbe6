/*
 * Keeps a string-keyed map of std::any values behind a pointer that stays null until the first
 * write, so an empty MapWrapper allocates nothing and every reader checks for null. Each map owns
 * a NodeArena as its allocator: nodes come from chunks of equal-sized blocks and go back onto a
 * free list, and new_map and delete_map make and destroy the arena together with its map.
 * AscendingStore and the moving merge walk the map in key order with a cursor, so keys given in
 * ascending order need no search each. Values turn into text, or compare, only for twelve fixed
 * types; any other type throws on conversion and never compares equal.
 */
#include "data_model/map_wrapper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <tuple>

namespace kelp::data_wrappers::v2 {

namespace {

// Text of a value by the order of the twelve types; false when the value is
// of none of them (or the entry holds no value).
bool value_to_string(const std::any& value, std::string& text) {
    // An any holds exactly one type, so at most one branch matches. bool gives "1" or "0", and
    // float and double go through std::to_string with six decimals, so 0.5f becomes "0.500000".
    if (auto p = std::any_cast<std::string>(&value)) {
        text = *p;
    } else if (auto p = std::any_cast<bool>(&value)) {
        text = std::to_string(static_cast<int>(*p));
    } else if (auto p = std::any_cast<signed char>(&value)) {
        text = std::to_string(static_cast<int>(*p));
    } else if (auto p = std::any_cast<unsigned char>(&value)) {
        text = std::to_string(static_cast<int>(*p));
    } else if (auto p = std::any_cast<short>(&value)) {
        text = std::to_string(static_cast<int>(*p));
    } else if (auto p = std::any_cast<unsigned short>(&value)) {
        text = std::to_string(static_cast<int>(*p));
    } else if (auto p = std::any_cast<int>(&value)) {
        text = std::to_string(*p);
    } else if (auto p = std::any_cast<unsigned int>(&value)) {
        text = std::to_string(*p);
    } else if (auto p = std::any_cast<long long>(&value)) {
        text = std::to_string(*p);
    } else if (auto p = std::any_cast<unsigned long long>(&value)) {
        text = std::to_string(*p);
    } else if (auto p = std::any_cast<float>(&value)) {
        text = std::to_string(*p);
    } else if (auto p = std::any_cast<double>(&value)) {
        text = std::to_string(*p);
    } else {
        return false;
    }
    return true;
}

template <typename T>
bool same_value(const std::any& a, const std::any& b, bool& supported) {
    // A null cast means `a` is not a T, and the caller tries the next type. From here on
    // `supported` is set, so a false return means unequal rather than unknown.
    auto pa = std::any_cast<T>(&a);
    if (!pa) {
        return false;
    }
    supported = true;
    auto pb = std::any_cast<T>(&b);
    if (!pb) {
        return false;
    }
    // Floating values count as equal within an absolute 1e-6, so 0.1000004 and 0.1 match while
    // 0.100002 and 0.1 do not.
    if constexpr (std::is_same_v<T, float>) {
        return std::fabs(*pa - *pb) < 1e-6f;
    } else if constexpr (std::is_same_v<T, double>) {
        return std::fabs(*pa - *pb) < 1e-6;
    } else {
        return *pa == *pb;
    }
}

// Equality of two values known to be of the same type.
bool values_equal(const std::any& a, const std::any& b) {
    bool supported = false;
    // The || chain stops at the first type that matches and is equal. An unequal match keeps
    // `supported` set, and every later type fails its first cast, so the result is false. A value
    // of none of the twelve types leaves `supported` false and never equals anything, not even its
    // own copy.
    bool equal = same_value<std::string>(a, b, supported) || same_value<bool>(a, b, supported) ||
                 same_value<signed char>(a, b, supported) ||
                 same_value<unsigned char>(a, b, supported) || same_value<short>(a, b, supported) ||
                 same_value<unsigned short>(a, b, supported) || same_value<int>(a, b, supported) ||
                 same_value<unsigned int>(a, b, supported) ||
                 same_value<long long>(a, b, supported) ||
                 same_value<unsigned long long>(a, b, supported) ||
                 same_value<float>(a, b, supported) || same_value<double>(a, b, supported);
    return supported && equal;
}

const char* const UNSUPPORTED_TYPE_TEXT = "Unsupported type for conversion to string.";

// A map has an arena of its own, made and destroyed with it: a new empty
// map, or a copy of `from`.
MapWrapper::Map* new_map(const MapWrapper::Map* from = nullptr) {
    // The arena stays owned by the unique_ptr until the map is built, so a throwing constructor or
    // copy frees it. After release, the map's allocator is the arena's only holder.
    auto arena = std::make_unique<detail::NodeArena>();
    const MapWrapper::Map::allocator_type allocator(arena.get());
    auto* map = from ? new MapWrapper::Map(*from, allocator) : new MapWrapper::Map(allocator);
    arena.release();
    return map;
}

void delete_map(MapWrapper::Map* map) noexcept {
    if (map) {
        // The arena is read before the map goes, because the map's destructor hands its nodes back
        // to the arena. The arena must outlive the map and is freed last.
        detail::NodeArena* arena = map->get_allocator().arena();
        delete map;
        delete arena;
    }
}

}  // namespace

namespace detail {

NodeArena::~NodeArena() {
    // Frees only the chunks. Requests larger than a block were taken from operator new and go back
    // one by one through deallocate.
    while (m_chunks) {
        Chunk* next = m_chunks->next;
        ::operator delete(m_chunks);
        m_chunks = next;
    }
}

void* NodeArena::allocate(std::size_t bytes) {
    // The block size is fixed by the first request, at least a FreeBlock and rounded up to
    // max_align_t. With 16-byte alignment, a first request of 72 bytes gives 80-byte blocks, and
    // later requests of that size or less each take a whole block.
    if (m_block == 0) {
        // Room for the free list's link, and the alignment operator new gives.
        constexpr std::size_t align = alignof(std::max_align_t);
        m_block = (std::max(bytes, sizeof(FreeBlock)) + align - 1) / align * align;
    }
    // Larger requests skip the arena; deallocate applies the same size test and sends them back to
    // operator delete.
    if (bytes > m_block) {
        return ::operator new(bytes);
    }
    // Freed blocks are reused before the current chunk is cut any further.
    if (m_free) {
        FreeBlock* block = m_free;
        m_free = block->next;
        --m_free_blocks;
        return block;
    }
    // Each refill doubles the next chunk's size, up to MAX_CHUNK_BLOCKS.
    if (m_next == m_end) {
        add_chunk(m_chunk_blocks);
        m_chunk_blocks = std::min(m_chunk_blocks * 2, MAX_CHUNK_BLOCKS);
    }
    void* block = m_next;
    m_next += m_block;
    return block;
}

void NodeArena::add_chunk(std::size_t blocks) {
    // The chunk's header takes one block, so that blocks keep its alignment.
    auto* chunk = static_cast<Chunk*>(::operator new((blocks + 1) * m_block));
    chunk->next = m_chunks;
    m_chunks = chunk;
    // What is left of the chunk before goes on the free list.
    while (m_next != m_end) {
        deallocate(m_next, m_block);
        m_next += m_block;
    }
    // Serving starts at the first block after the header, and m_end marks one past the chunk's
    // last block.
    m_next = reinterpret_cast<char*>(chunk) + m_block;
    m_end = m_next + blocks * m_block;
}

void NodeArena::reserve(std::size_t blocks) {
    if (m_block == 0) {
        // Nothing served yet: the size is not known, and nothing can be kept.
        return;
    }
    // The blocks ready now are the free list plus what is left of the current chunk. Wanting 10
    // with 2 free and 3 left adds max(8, m_chunk_blocks) blocks; add_chunk moves the 3 onto the
    // free list, so at least 13 are ready.
    const std::size_t ready = m_free_blocks + static_cast<std::size_t>(m_end - m_next) / m_block;
    if (ready < blocks) {
        add_chunk(std::max(blocks - m_free_blocks, m_chunk_blocks));
    }
}

void NodeArena::deallocate(void* block, std::size_t bytes) noexcept {
    if (bytes > m_block) {
        ::operator delete(block);
        return;
    }
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = m_free;
    m_free = free_block;
    ++m_free_blocks;
}

}  // namespace detail

MapWrapper::MapWrapper(const MapWrapper& other) {
    // A null source stays null here too. Otherwise the entries are copied into a map with an arena
    // of its own, which never shares the source's.
    if (other.m_map) {
        m_map = new_map(other.m_map);
    }
}

MapWrapper::MapWrapper(MapWrapper&& other) noexcept : m_map(other.m_map) {
    other.m_map = nullptr;
}

MapWrapper& MapWrapper::operator=(const MapWrapper& other) {
    if (this != &other) {
        // The copy is made before the old map is freed, so a throw during copying leaves this map
        // as it was.
        Map* copy = other.m_map ? new_map(other.m_map) : nullptr;
        delete_map(m_map);
        m_map = copy;
    }
    return *this;
}

MapWrapper& MapWrapper::operator=(MapWrapper&& other) noexcept {
    if (this != &other) {
        delete_map(m_map);
        m_map = other.m_map;
        other.m_map = nullptr;
    }
    return *this;
}

MapWrapper::~MapWrapper() { delete_map(m_map); }

MapWrapper::Map& MapWrapper::map() {
    if (!m_map) {
        // Only writers create the map; readers test m_map for null instead.
        m_map = new_map();
    }
    return *m_map;
}

void MapWrapper::store(const std::string& key, std::any&& value) {
    // std::any's move assignment does not throw, so once the entry exists the
    // value always lands in it.
    map()[key] = std::move(value);
}

MapWrapper::AscendingStore::AscendingStore(MapWrapper& map, std::size_t new_entries)
    : m_map(&map.map()), m_next(m_map->begin()) {
    // Reserving does nothing on a map whose arena has served no node yet, since the block size is
    // still unknown.
    m_map->get_allocator().arena()->reserve(new_entries);
}

void MapWrapper::AscendingStore::store(const std::string& key, std::any&& value) {
    bool held = false;
    // A key above the previous one lets the cursor move forward from where it stopped. The first
    // key, or one not above the previous, falls back to lower_bound. Storing b then d into a map
    // holding a, c, e: b is found by lower_bound at c and inserted before it; for d the cursor
    // steps from c to e, and d goes in before e.
    if (m_last != nullptr && *m_last < key) {
        int order = -1;
        // order starts at -1, so a cursor already at the end reads as not held.
        while (m_next != m_map->end() && (order = m_next->first.compare(key)) < 0) {
            ++m_next;
        }
        held = m_next != m_map->end() && order == 0;
    } else {
        m_next = m_map->lower_bound(key);
        held = m_next != m_map->end() && m_next->first == key;
    }
    if (!held) {
        // The hint is right, so the map checks it with two comparisons and
        // does not search.
        m_next = m_map->emplace_hint(m_next, std::piecewise_construct, std::forward_as_tuple(key),
                                     std::forward_as_tuple());
    }
    // std::any's move assignment does not throw: once the entry exists the
    // value always lands in it.
    m_next->second = std::move(value);
    // m_last points at the map's own key, which stays valid while that entry lives. The cursor
    // then steps past the entry just stored.
    m_last = &m_next->first;
    ++m_next;
}

const std::any* MapWrapper::find_value(const std::string& key) const noexcept {
    if (!m_map) {
        return nullptr;
    }
    const auto it = m_map->find(key);
    return it == m_map->end() ? nullptr : &it->second;
}

bool MapWrapper::exists(const std::string& key) const {
    return m_map && m_map->count(key) > 0;
}

std::type_index MapWrapper::check_type(const std::string& key) const {
    // A missing key answers typeid(void), which is distinct from any type a stored value can have.
    const std::any* value = find_value(key);
    return std::type_index(value ? value->type() : typeid(void));
}

std::string MapWrapper::get_as_string(const std::string& key) const {
    const std::any* value = find_value(key);
    if (!value) {
        throw std::out_of_range("Key '" + key + "' not found.");
    }
    std::string text;
    if (!value_to_string(*value, text)) {
        throw std::runtime_error(UNSUPPORTED_TYPE_TEXT);
    }
    return text;
}

MapWrapper::KeyList MapWrapper::get_keys() const {
    KeyList keys;
    if (m_map) {
        for (const auto& [key, value] : *m_map) {
            keys.emplace_back(key, std::type_index(value.type()));
        }
    }
    return keys;
}

std::size_t MapWrapper::size() const noexcept { return m_map ? m_map->size() : 0; }

bool MapWrapper::empty() const noexcept { return !m_map || m_map->empty(); }

void MapWrapper::remove(const std::string& key) {
    // A missing key, or a map never created, throws rather than being ignored.
    if (!m_map || m_map->erase(key) == 0) {
        throw std::out_of_range("Key '" + key + "' not found.");
    }
}

void MapWrapper::clear() noexcept {
    if (m_map) {
        m_map->clear();
    }
}

void MapWrapper::swap(MapWrapper& other) noexcept { std::swap(m_map, other.m_map); }

void MapWrapper::merge(const MapWrapper& other) {
    // Every value of other is copied into this map; on a shared key, other's value replaces this
    // map's.
    if (this == &other || !other.m_map) {
        return;
    }
    for (const auto& [key, value] : *other.m_map) {
        store(key, std::any(value));
    }
}

void MapWrapper::merge(MapWrapper&& other) {
    if (this == &other || !other.m_map) {
        return;
    }
    // When this map has no entries, taking other's whole map is enough. Other is left with this
    // map's old map, empty or null, and then cleared.
    if (!m_map || m_map->empty()) {
        std::swap(m_map, other.m_map);
        other.clear();
        return;
    }
    // Room for every entry of other, taken before anything moves (a shared
    // key leaves its block spare). Then one walk over both maps in key
    // order: a new key and its value move into an entry made just before the
    // place found, a shared key's value over this map's.
    m_map->get_allocator().arena()->reserve(other.m_map->size());
    auto place = m_map->begin();
    for (auto it = other.m_map->begin(); it != other.m_map->end();) {
        const auto next = std::next(it);
        int order = 1;
        while (place != m_map->end() && (order = place->first.compare(it->first)) < 0) {
            ++place;
        }
        // A shared key keeps this map's node and takes other's value. The cursor moves past it
        // because other's next key is greater.
        if (place != m_map->end() && order == 0) {
            place->second = std::move(it->second);
            ++place;
        } else {
            // `next` was saved before this step because extracting the node invalidates `it`. The
            // node's key and value then move into a new node of this map.
            auto node = other.m_map->extract(it);
            m_map->emplace_hint(place, std::move(node.key()), std::move(node.mapped()));
        }
        it = next;
    }
    // Shared keys leave moved-from values behind in other, so other is emptied at the end.
    other.m_map->clear();
}

MapWrapper::Schema MapWrapper::validate(const Schema& schema, bool remove_invalid) {
    Schema invalid;
    // A key is invalid when the schema lacks it or names another type. The key list is a copy
    // taken before any erase, so removal cannot disturb the walk.
    for (const auto& [key, type] : get_keys()) {
        auto it = schema.find(key);
        if (it == schema.end() || it->second != type) {
            invalid.emplace(key, type);
        }
    }
    if (remove_invalid) {
        for (const auto& entry : invalid) {
            m_map->erase(entry.first);
        }
    }
    return invalid;
}

std::basic_ostream<char>& MapWrapper::write_to_stream(std::basic_ostream<char>& stream) const {
    stream << "{";
    if (m_map) {
        std::size_t i = 0;
        // With two entries a=1 and b=2 the output is "{ (a=1), (b=2) }"; an empty or null map
        // prints "{}".
        const std::size_t last = m_map->size() - 1;
        for (const auto& [key, value] : *m_map) {
            std::string text;
            if (!value_to_string(value, text)) {
                throw std::runtime_error(UNSUPPORTED_TYPE_TEXT);
            }
            stream << " (" << key << "=" << text << ")" << (i < last ? "," : " ");
            ++i;
        }
    }
    stream << "}";
    return stream;
}

bool MapWrapper::operator==(const MapWrapper& other) const {
    // Because keys are unique, equal sizes plus every key of this map being found in other with
    // the same type and value are enough. Two empty or null maps compare equal.
    if (size() != other.size()) {
        return false;
    }
    if (empty()) {
        return true;
    }
    for (const auto& [key, value] : *m_map) {
        auto it = other.m_map->find(key);
        if (it == other.m_map->end()) {
            return false;
        }
        if (value.type() != it->second.type()) {
            return false;
        }
        if (!values_equal(value, it->second)) {
            return false;
        }
    }
    return true;
}

}  // namespace kelp::data_wrappers::v2
