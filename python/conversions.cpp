/*
 * Converts the read data model to Python objects under the interpreter lock: metadata values
 * become Python scalars and str, and datasets become str or numpy arrays. Tolerant conversions
 * catch each entry's or dataset's exception and record one line in ConversionProblems, but a want
 * of memory (is_memory_error) is always rethrown. array_layout checks a dataset's element size,
 * shape and storage before copied_array copies it or StorageTakes::array_over wraps it. A wrapping
 * array's capsule base points at g_not_yet_taken until commit installs the dataset's owner, so
 * arrays dropped before commit free nothing. Metadata keys reuse the str objects of the thread's
 * innermost MetadataKeyScope, and dataset names are interned once by name_str.
 */
#include "python/conversions.h"

#include <any>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "python/align_results.h"

namespace apps {

namespace {

using kelp::data_wrappers::v2::DataSetData;
using kelp::data_wrappers::v2::DataSetType;
using kelp::data_wrappers::v2::Metadata;

// Identifiers not listed here yield nullptr, and convert_datasets skips those datasets rather than
// failing.
const char* dataset_name(dataset id) {
    switch (id) {
        case dataset::raw_data:
            return "raw_data";
        case dataset::sequence:
            return "sequence";
        case dataset::qstring:
            return "qstring";
        case dataset::movement:
            return "movement";
        case dataset::base_mod_probs:
            return "base_mod_probs";
        case dataset::align_results:
            return "align_results";
    }
    return nullptr;
}

// Only reached after is_numeric, so the default case throws only if the ten types listed here and
// the codes is_numeric accepts ever disagree.
py::dtype numeric_dtype(DataSetType type) {
    switch (type) {
        case DataSetType::int8:
            return py::dtype::of<std::int8_t>();
        case DataSetType::int16:
            return py::dtype::of<std::int16_t>();
        case DataSetType::int32:
            return py::dtype::of<std::int32_t>();
        case DataSetType::int64:
            return py::dtype::of<std::int64_t>();
        case DataSetType::uint8:
            return py::dtype::of<std::uint8_t>();
        case DataSetType::uint16:
            return py::dtype::of<std::uint16_t>();
        case DataSetType::uint32:
            return py::dtype::of<std::uint32_t>();
        case DataSetType::uint64:
            return py::dtype::of<std::uint64_t>();
        case DataSetType::float32:
            return py::dtype::of<float>();
        case DataSetType::float64:
            return py::dtype::of<double>();
        default:
            throw std::logic_error("not a numeric dataset type");
    }
}

// The code also indexes DATA_SET_TYPE_SIZES in array_layout, so this range check keeps that index
// within 0 to 9.
bool is_numeric(DataSetType type) {
    const auto code = static_cast<std::int32_t>(type);
    return code >= 0 && code <= 9;
}

// An alignment-results table is recognised only by its first field being named "Genome"; any other
// table becomes the empty float64 array.
bool is_alignment_table(const DataSetData& data) {
    return data.info.type == DataSetType::table && !data.info.fields.empty() &&
           data.info.fields.front().name == "Genome";
}

}  // namespace

py::str decode_text(const std::string& text, ConversionProblems* problems, const char* kind,
                    std::string_view name) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    // The strict decode either succeeds or leaves a Python error set; only a UnicodeDecodeError
    // with a problems list is retried below, so a MemoryError is thrown as is.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), size, "strict");
    if (!decoded && problems && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        // Valid text pays for one decode; only broken text is decoded twice.
        PyErr_Clear();
        decoded = PyUnicode_DecodeUTF8(text.data(), size, "replace");
        if (decoded) {
            problems->lines.push_back(std::string(kind) + " \"" + std::string(name) +
                                      "\": text is not UTF-8; undecodable bytes replaced");
        }
    }
    if (!decoded) {
        // Reached on a non-UTF-8 text with no problems list, on any other decode error, or when
        // the replacing decode itself fails; the pending Python error is what is thrown.
        throw py::error_already_set();
    }
    // Steals the new reference that PyUnicode_DecodeUTF8 returned, so no extra reference is left
    // behind.
    return py::reinterpret_steal<py::str>(decoded);
}

py::str external_text(const std::string& text) {
    // Decoding with "replace" cannot fail on content, so only a failure such as a want of memory
    // reaches the throw.
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!decoded) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

namespace {

// The Python value of one stored value, or a null object for an empty value
// or one of none of the twelve types, which is left out.
py::object metadata_value_to_python(const std::string& key, const std::any& value, ConversionProblems* problems) {
    // std::any_cast with a pointer matches the exact stored type only: a value held as long, or
    // any other type, falls through to the null object, and so does an empty std::any.
    if (const auto* v = std::any_cast<std::string>(&value)) {
        return decode_text(*v, problems, "metadata", key);
    }
    if (const auto* v = std::any_cast<float>(&value)) {
        // float is widened to double, because Python has only one float type.
        return python_float(static_cast<double>(*v));
    }
    if (const auto* v = std::any_cast<unsigned long long>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<int>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<unsigned int>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<double>(&value)) {
        return python_float(*v);
    }
    if (const auto* v = std::any_cast<long long>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<bool>(&value)) {
        return py::bool_(*v);
    }
    if (const auto* v = std::any_cast<signed char>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<unsigned char>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<short>(&value)) {
        return python_int(*v);
    }
    if (const auto* v = std::any_cast<unsigned short>(&value)) {
        return python_int(*v);
    }
    return py::object();
}

}  // namespace

void metadata_entry_to_python(py::dict& out, const Metadata& metadata, const std::string& key,
                              ConversionProblems* problems) {
    // An absent key adds nothing; with no problems list, a decode failure of a text value
    // propagates to the caller.
    const std::any* stored = metadata.find_value(key);
    if (stored == nullptr) {
        return;
    }
    py::object value = metadata_value_to_python(key, *stored, problems);
    if (value) {
        set_dict_item(out, py::str(key), value);
    }
}

void set_dict_item(py::dict& dict, py::handle key, py::handle value) {
    // Unlike pybind11's item assignment, this turns a failed insertion into py::error_already_set
    // instead of leaving it unchecked.
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::handle name_str(const char* text) {
    // A few texts, found by their address, which is fixed for a literal.
    // The strs are never freed: a reference dropped at the process's exit
    // could outlive the interpreter. The list is never destroyed either, as
    // the keys of a read dict (read_conversion.cpp).
    static auto& made = *new std::vector<std::pair<const char*, PyObject*>>;
    // The comparison is by pointer, not by content: two equal texts at different addresses get two
    // entries, and a text built at runtime would add an entry on every call.
    for (const auto& [made_text, str] : made) {
        if (made_text == text) {
            return str;
        }
    }
    PyObject* str = PyUnicode_InternFromString(text);
    if (str == nullptr) {
        throw py::error_already_set();
    }
    try {
        made.emplace_back(text, str);
    } catch (...) {
        // If keeping the pair fails, the new reference is released so that nothing leaks, and the
        // exception continues.
        Py_DECREF(str);
        throw;
    }
    return str;
}

namespace {

// The scope whose keys the conversions of this thread use, if any.
thread_local MetadataKeyScope* t_key_scope = nullptr;

}  // namespace

// Scopes form a per-thread chain: each new scope saves the current one, and its destructor
// restores it, so scopes must end in reverse order of creation.
MetadataKeyScope::MetadataKeyScope() : m_outer(t_key_scope) { t_key_scope = this; }

MetadataKeyScope::~MetadataKeyScope() { t_key_scope = m_outer; }

py::str MetadataKeyScope::key(std::size_t position, const std::string& key) {
    // A hit needs the same key at the same position. For example, after {"a","b"}, a read of
    // {"a","c","b"} reuses "a", replaces position 1 with "c" and stores "b" anew at position 2.
    if (position < m_keys.size() && m_keys[position].first == key) {
        return m_keys[position].second;
    }
    // Made before anything is kept: a key that is no text keeps nothing.
    py::str made(key);
    // Positions of 128 or more are converted but not kept, which bounds the memory a scope holds.
    if (position < MAX_KEPT) {
        if (position >= m_keys.size()) {
            m_keys.resize(position + 1);
        }
        m_keys[position] = {key, made};
    }
    return made;
}

py::dict metadata_to_dict(const Metadata& metadata, ConversionProblems* problems) {
    // One walk over the entries: no list of the keys, no look-up per key.
    auto result = checked<py::dict>(PyDict_New());
    // The scope is read once per call, so a scope made during the walk does not change which keys
    // are used.
    MetadataKeyScope* const scope = t_key_scope;
    const auto key_of = [scope](std::size_t position, const std::string& key) {
        return scope ? scope->key(position, key) : py::str(key);
    };
    std::size_t position = 0;
    metadata.for_each_entry([&](const std::string& key, const std::any& value) {
        // The position counts every entry, including ones left out or not convertible, so that a
        // kept key stays aligned with its place in key order from read to read.
        const std::size_t this_position = position++;
        if (!problems) {
            py::object converted = metadata_value_to_python(key, value, nullptr);
            if (converted) {
                set_dict_item(result, key_of(this_position, key), converted);
            }
            return;
        }
        // key_of sits inside the try, so a key that cannot be made into a str also leaves its
        // entry out with a line, unless it is a want of memory.
        try {
            py::object converted = metadata_value_to_python(key, value, problems);
            if (converted) {
                set_dict_item(result, key_of(this_position, key), converted);
            }
        } catch (const std::exception& e) {
            if (is_memory_error(e)) {
                throw;
            }
            problems->lines.push_back("metadata \"" + key + "\" left out: " + e.what());
        }
    });
    return result;
}

py::dict config_details_to_dict(const Metadata& config) {
    // The collected lines are dropped: configuration details never raise for their content and
    // report nothing.
    ConversionProblems ignored;
    return metadata_to_dict(config, &ignored);
}

namespace {

// Converts every dataset with a Python name by `convert`, in dataset order.
template <typename Map, typename Convert>
py::dict convert_datasets(Map& datasets, ConversionProblems* problems, Convert convert) {
    auto result = checked<py::dict>(PyDict_New());
    // The map is ordered by dataset identifier, which gives the order of the dict.
    for (auto& [id, data] : datasets) {
        const char* name = dataset_name(id);
        if (!name) {
            continue;
        }
        try {
            // String datasets take this path for both the copying and the taking conversion;
            // decode_text then decodes strictly or tolerantly, depending on problems.
            if (data.info.type == DataSetType::string) {
                if (!data.str) {
                    throw std::runtime_error("String dataset holds no string.");
                }
                set_dict_item(result, name_str(name), decode_text(*data.str, problems, "dataset", name));
            } else {
                set_dict_item(result, name_str(name), convert(data));
            }
        } catch (const std::exception& e) {
            // Without a problems list, every failure propagates; with one, only a want of memory
            // does.
            if (!problems || is_memory_error(e)) {
                throw;
            }
            problems->lines.push_back(std::string("dataset \"") + name + "\" left out: " + e.what());
        }
    }
    return result;
}

// What an array of a dataset looks like, checked before anything is read.
struct ArrayLayout {
    py::dtype dtype;
    std::vector<py::ssize_t> shape;
    // element_size times count, checked against overflow and PTRDIFF_MAX in array_layout.
    std::uint64_t bytes = 0;
    bool convertible = false;  // false: the empty float64 array stands in
};

ArrayLayout array_layout(const DataSetData& data) {
    const auto& info = data.info;
    const auto type_code = static_cast<std::int32_t>(info.type);
    ArrayLayout layout;
    std::uint64_t expected_size = 0;
    if (is_numeric(info.type)) {
        layout.dtype = numeric_dtype(info.type);
        expected_size = kelp::data_wrappers::v2::DATA_SET_TYPE_SIZES[type_code];
    } else if (is_alignment_table(data)) {
        layout.dtype = py::dtype::of<AlignResults>();
        expected_size = sizeof(AlignResults);
    } else {
        // Types that are neither numeric nor an alignment table return here, before any check, so
        // they never throw and become the empty array.
        return layout;
    }
    layout.convertible = true;
    if (info.element_size != expected_size) {
        throw std::runtime_error("Python data type size (" + std::to_string(expected_size) +
                                 ") for DataType " + std::to_string(type_code) +
                                 " does not match input data size (" +
                                 std::to_string(info.element_size) + ")");
    }
    // The element count and the shape come from the same producer but are
    // stored apart; a dataset where they disagree would make the copy below
    // read past its storage, so it is refused instead.
    const bool matrix = info.rows != 0 && is_numeric(info.type);
    if (matrix) {
        std::uint64_t cells = 0;
        if (__builtin_mul_overflow(info.rows, info.cols, &cells) || cells != info.count) {
            throw std::runtime_error("Dataset of DataType " + std::to_string(type_code) + " holds " +
                                     std::to_string(info.count) + " elements, not the " +
                                     std::to_string(info.rows) + " x " + std::to_string(info.cols) +
                                     " its shape needs");
        }
        layout.shape = {static_cast<py::ssize_t>(info.rows), static_cast<py::ssize_t>(info.cols)};
    } else {
        layout.shape = {static_cast<py::ssize_t>(info.count)};
    }
    // For example, an element size of 8 and a count of 2^62 overflows 64 bits, and the dataset is
    // refused before any allocation.
    if (__builtin_mul_overflow(info.element_size, info.count, &layout.bytes) ||
        layout.bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
        throw std::runtime_error("Dataset of DataType " + std::to_string(type_code) + " claims " +
                                 std::to_string(info.count) + " elements, more than memory holds");
    }
    // Empty datasets may have null storage; they become zero-length arrays with no read.
    if (layout.bytes > 0 && data.data == nullptr) {
        throw std::runtime_error("Dataset of DataType " + std::to_string(type_code) + " has " +
                                 std::to_string(info.count) + " elements but no storage");
    }
    return layout;
}

py::array copied_array(const DataSetData& data, const ArrayLayout& layout) {
    if (!layout.convertible) {
        return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{0});
    }
    py::array result(layout.dtype, layout.shape);
    // Skipping memcpy for zero bytes avoids passing a null source pointer when an empty dataset
    // has no storage.
    if (layout.bytes > 0) {
        std::memcpy(result.mutable_data(), data.data, layout.bytes);
    }
    return result;
}

// What an array's base points to until its storage is committed to it: a
// base dropped before then frees nothing.
char g_not_yet_taken;

void delete_owner(void* owner) {
    // The sentinel means the array was dropped before commit; the dataset still owns its storage
    // then, so nothing is deleted.
    if (owner != &g_not_yet_taken) {
        delete static_cast<DataSetData::OwnerBase*>(owner);
    }
}

}  // namespace

py::dict datasets_to_dict(const DataSetMap& datasets, ConversionProblems* problems) {
    return convert_datasets(datasets, problems, [](const DataSetData& data) { return dataset_to_array(data); });
}

py::array dataset_to_array(const DataSetData& data) { return copied_array(data, array_layout(data)); }

py::array StorageTakes::array_over(DataSetData& data, const py::dtype& dtype, const std::vector<py::ssize_t>& shape) {
    // The array is made before anything is noted: if making it throws, m_takes is unchanged. If
    // noting fails afterwards, the array and capsule are dropped, and the sentinel frees nothing.
    py::capsule base(&g_not_yet_taken, &delete_owner);
    py::array result(dtype, shape, std::vector<py::ssize_t>{}, data.data, base);
    m_takes.emplace_back(std::move(base), &data);
    return result;
}

void StorageTakes::commit() noexcept {
    for (auto& [base, data] : m_takes) {
        // Cannot fail: the capsule is one, and the pointer is not null.
        static_cast<void>(PyCapsule_SetPointer(base.ptr(), data->owner.get()));
        // The base now frees the storage; the dataset lets go of it.
        static_cast<void>(data->owner.release());
        // Emptying the dataset keeps it from using or freeing the storage that the array now owns.
        data->reset();
    }
    m_takes.clear();
}

bool is_memory_error(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return true;
    }
    const auto* python = dynamic_cast<const py::error_already_set*>(&e);
    // A Python MemoryError reaches here as py::error_already_set; matches() checks the stored
    // exception type.
    return python != nullptr && python->matches(PyExc_MemoryError);
}

py::dict take_datasets_to_dict(DataSetMap& datasets, ConversionProblems* problems, StorageTakes& takes) {
    return convert_datasets(datasets, problems,
                            [&takes](DataSetData& data) { return take_dataset_as_array(data, takes); });
}

py::array take_dataset_as_array(DataSetData& data, StorageTakes& takes) {
    const ArrayLayout layout = array_layout(data);
    // Only numbers in storage of the dataset's own: a table's records and a
    // view of someone else's memory are copied.
    if (!layout.convertible || layout.bytes == 0 || !is_numeric(data.info.type) || !data.owner ||
        data.data == nullptr) {
        return copied_array(data, layout);
    }
    return takes.array_over(data, layout.dtype, layout.shape);
}

}  // namespace apps
