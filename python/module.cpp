// The Python module strandpy: declarations only. What each method does is in
// strandlink_py, server_queries, sample_data and the conversions.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "apps/read.h"
#include "apps/result.h"
#include "common/thread_name.h"
#include "python/align_results.h"
#include "python/docstrings.h"
#include "python/enum_objects.h"
#include "python/gil.h"
#include "python/sample_data.h"
#include "python/server_queries.h"
#include "python/strandlink_py.h"
#include "python/thread_storage.h"

namespace py = pybind11;

// Runs once per import, on the importing thread with the interpreter lock held. The order matters:
// the thread storage comes first, then the numpy record type, so that a missing numpy fails the
// import before anything is registered; the exit gate follows, then the class and its enums, and
// the enum objects are looked up only after their enums exist.
PYBIND11_MODULE(strandpy, m) {
    using apps::StrandlinkPy;
    namespace doc = apps::docstrings;

    // The importing thread's storage of the C++ runtime and the library
    // (see thread_storage.h), made now, while memory is there. Every other
    // thread makes its own at its first call into the module (the guard
    // below), and the threads the library starts as they start.
    apps::make_thread_storage();
    // Every function and method below makes the calling thread's storage
    // before its body runs.
    const py::call_guard<apps::ThreadStorage> storage;

    // Registering the record type loads numpy's array interface; without
    // numpy the import fails here, with ImportError.
    apps::register_align_results_dtype();
    // Registers an atexit handler whose capsule argument, once atexit lets go of it after every
    // handler has run, closes the gate that reacquire_gil checks. It also registers an
    // after-in-child fork hook that gives a forked child a gate of its own. Both hooks run under
    // the same thread storage guard as the methods here.
    apps::install_exit_gate();

    // Kept as a named object so that the static methods can be added in a second chain and the
    // four enums below can be nested inside the class scope.
    py::class_<StrandlinkPy> cls(m, "Strandlink");
    // num_threads defaults to 1. Every def here passes `storage` as a call guard, so the thread
    // storage is made before the bound body runs, whichever thread calls.
    cls.def(py::init<const std::string&, const std::string&, int>(), py::arg("address"), py::arg("config"),
            py::arg("num_threads") = 1, doc::init, storage)
            .def("set_params", [](StrandlinkPy& self, const py::dict& params) {
                    // The C++ Result is returned as the Python enum object that keep_enum_objects
                    // stored, not cast at call time. That object exists before any call can reach
                    // this lambda, because the lookups below finish during import.
                    return apps::enum_object(self.set_params(params)); },
                 py::arg("params"), doc::set_params, storage)
            .def("get_status", [](const StrandlinkPy& self) { return apps::enum_object(self.get_status()); },
                 doc::get_status, storage)
            .def("get_error_message", &StrandlinkPy::get_error_message, doc::get_error_message, storage)
            .def("get_internal_state", &StrandlinkPy::get_internal_state, doc::get_internal_state, storage)
            .def("connect", [](StrandlinkPy& self) { return apps::enum_object(self.connect()); }, doc::connect,
                 storage)
            .def("pass_read", [](StrandlinkPy& self, const py::dict& read, int wait_duration_ms) {
                    // wait_duration_ms defaults to 0. The PassReadResult comes back as a member of
                    // Strandlink.pass_read_result.
                    return apps::enum_object(self.pass_read(read, wait_duration_ms)); },
                 py::arg("read"), py::arg("wait_duration_ms") = 0, doc::pass_read, storage)
            .def("pass_reads", [](StrandlinkPy& self, const py::list& reads, int wait_duration_ms) {
                    // Takes a list rather than a dict. It returns one pass_read_result member for
                    // the whole call.
                    return apps::enum_object(self.pass_reads(reads, wait_duration_ms)); },
                 py::arg("reads"), py::arg("wait_duration_ms") = 0, doc::pass_reads, storage)
            .def("get_completed_reads", &StrandlinkPy::get_completed_reads, doc::get_completed_reads, storage)
            .def("finish", [](StrandlinkPy& self, int timeout) { return apps::enum_object(self.finish(timeout)); },
                 py::arg("timeout") = 0, doc::finish, storage)
            .def("disconnect", [](StrandlinkPy& self) { return apps::enum_object(self.disconnect()); },
                 doc::disconnect, storage)
            .def("get_basecalling_config", &StrandlinkPy::get_basecalling_config, doc::get_basecalling_config,
                 storage)
            .def("get_alignment_sam_header", &StrandlinkPy::get_alignment_sam_header,
                 doc::get_alignment_sam_header, storage)
            .def("__repr__", &StrandlinkPy::repr, storage);

    // Positional only: the arguments carry no names.
    cls.def_static("get_barcode_kits", &apps::get_barcode_kits, doc::get_barcode_kits, storage)
            .def_static("get_server_stats", &apps::get_server_stats, doc::get_server_stats, storage)
            .def_static("get_server_information", &apps::get_server_information, doc::get_server_information,
                        storage)
            .def_static("get_server_internal_state", &apps::get_server_internal_state,
                        doc::get_server_internal_state, storage)
            .def_static("get_software_version", &apps::get_software_version, doc::get_software_version,
                        storage)
            .def_static("get_protocol_version", &apps::get_protocol_version, doc::get_protocol_version,
                        storage);

    // export_values also copies each member onto Strandlink itself, so Strandlink.connected is the
    // same object as Strandlink.status.connected. ConnectionStatus::error is exposed as
    // error_state.
    py::enum_<apps::ConnectionStatus>(cls, "status")
            .value("disconnected", apps::ConnectionStatus::disconnected)
            .value("preparing_connection", apps::ConnectionStatus::preparing_connection)
            .value("loading_config", apps::ConnectionStatus::loading_config)
            .value("loading_alignment_index", apps::ConnectionStatus::loading_alignment_index)
            .value("loading_bed_file", apps::ConnectionStatus::loading_bed_file)
            .value("connecting", apps::ConnectionStatus::connecting)
            .value("connected", apps::ConnectionStatus::connected)
            .value("error_state", apps::ConnectionStatus::error)
            .export_values();

    // Its members are exported into the same class scope as the other three enums. Every name
    // across the four enums is distinct, so no export overwrites another.
    py::enum_<apps::Result>(cls, "result")
            .value("success", apps::Result::success)
            .value("no_connection", apps::Result::no_connection)
            .value("already_connected", apps::Result::already_connected)
            .value("not_ready", apps::Result::not_ready)
            .value("timed_out", apps::Result::timed_out)
            .value("invalid_response", apps::Result::invalid_response)
            .value("basecall_config_unavailable", apps::Result::basecall_config_unavailable)
            .value("barcode_kit_unavailable", apps::Result::barcode_kit_unavailable)
            .value("align_index_unavailable", apps::Result::align_index_unavailable)
            .value("bed_file_unavailable", apps::Result::bed_file_unavailable)
            .value("file_load_timeout", apps::Result::file_load_timeout)
            .value("failed", apps::Result::failed)
            .value("bad_request", apps::Result::bad_request)
            .value("bad_reply", apps::Result::bad_reply)
            .value("invalid_aligner_options", apps::Result::invalid_aligner_options)
            .export_values();

    // PassReadResult::success is named read_accepted here. Under the name success it would share
    // the name Strandlink.success with result.success once both enums are exported.
    py::enum_<apps::PassReadResult>(cls, "pass_read_result")
            .value("read_accepted", apps::PassReadResult::success)
            .value("not_accepting_reads", apps::PassReadResult::not_accepting_reads)
            .value("queue_full", apps::PassReadResult::queue_full)
            .value("bad_read", apps::PassReadResult::bad_read)
            .export_values();

    // params_to_metadata accepts "priority" only when the value is an instance of this registered
    // enum. A plain int such as 0 is refused, and the call returns false.
    py::enum_<apps::Read::Priority>(cls, "read_priority")
            .value("high_priority", apps::Read::Priority::HIGH_PRIORITY)
            .value("medium_priority", apps::Read::Priority::MEDIUM_PRIORITY)
            .value("low_priority", apps::Read::Priority::LOW_PRIORITY)
            .export_values();

    // Found now, while memory is there: the methods above return these
    // objects rather than casting (see enum_objects.h).
    apps::keep_enum_objects<apps::ConnectionStatus>();
    // Each call follows the registration of its enum above. Moving these lines before the
    // py::enum_ blocks would look up types that are not yet registered.
    apps::keep_enum_objects<apps::Result>();
    // These are the objects that the pass_read and pass_reads lambdas return.
    apps::keep_enum_objects<apps::PassReadResult>();
    // read_fields_to_dict in read_conversion.cpp uses these objects, through enum_object, to fill
    // a completed read's "priority" entry.
    apps::keep_enum_objects<apps::Read::Priority>();

    // The test_ functions are module-level, not members of Strandlink. Like the methods, each runs
    // under the same storage call guard.
    m.def("test_metadata_to_dict", &apps::test_metadata_to_dict, doc::test_metadata_to_dict, storage);
    m.def("test_datasets_to_dict", &apps::test_datasets_to_dict, doc::test_datasets_to_dict, storage);
    m.def("test_dict_to_readholder", &apps::test_dict_to_readholder, doc::test_dict_to_readholder, storage);
    m.def("test_readholder_to_dict", &apps::test_readholder_to_dict, doc::test_readholder_to_dict, storage);
    m.def("test_str_list_concat", &apps::test_str_list_concat, doc::test_str_list_concat, storage);
    m.def("test_config_details_to_dict", &apps::test_config_details_to_dict, doc::test_config_details_to_dict,
          storage);
}
