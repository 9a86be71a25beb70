/*
 * Turns the hub's command results into Python objects. response_data_to_py visits the alternative
 * held in ResponseData. Numbers, text and bytes go through to_py, version, serial-number and
 * digital-state records are wrapped as Python classes, acknowledgements become fixed strings such
 * as "success", and some Tavren replies become a ValueError object via unhandled. The from_packet
 * overloads rebuild version records for wrapping, and eeg_metadata builds a dict.
 */
#include "zorvel_sdk/command/command.hpp"

#include "zorvel_sdk/response.hpp"
#include "zorvel_talk/wire.hpp"

namespace zorvel_sdk::command {
namespace rd = packet::response_data;
using pyglue::to_py;

Versions from_packet(const packet::Versions& v) {
    // Follower versions are copied as given, while module versions are rebuilt entry by entry from
    // their four fields.
    Versions out{v.hub_version, v.follower_versions, {}};
    for (const auto& [k, m] : v.module_versions)
        out.module_versions.emplace(k, Version{m.id, m.version, m.commit_hash, m.serial_number});
    return out;
}

TavrenVersion from_packet(const zorvel_device_schema::tavren::VersionInformation& v) {
    // The commit hash goes through utf8_lossy to become the record's string.
    return TavrenVersion{v.major, v.minor, v.patch, zorvel_talk::wire::utf8_lossy(v.commit_hash)};
}

namespace {

PyObject* unhandled() {
    // The exception is created and returned as an ordinary value, not raised.
    return PyObject_CallFunction(PyExc_ValueError, "s", "Unhandled Python response");
}

PyObject* eeg_metadata(const zorvel_device_schema::eeg::EegSourceMetadata& m) {
    pyglue::Ref dict = pyglue::Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    pyglue::Ref fw = pyglue::Ref::steal(to_py(m.fw_version));
    // An absent config becomes None. Py_None is given an extra reference first, because steal
    // takes over the one it is handed.
    pyglue::Ref config = pyglue::Ref::steal(m.config ? json_value_to_py(*m.config) : (Py_INCREF(Py_None), Py_None));
    // On any failure null is returned with the failing call's exception left set, and the Refs
    // drop whatever was built.
    if (!fw || !config || PyDict_SetItemString(dict.get(), "fw_version", fw.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "config", config.get()) < 0)
        return nullptr;
    return dict.release();
}

} // namespace

PyObject* response_data_to_py(packet::ResponseData&& data) {
    struct Visitor {
        PyObject* operator()(rd::TestConnection&) { return to_py(std::string_view("test")); }
        PyObject* operator()(rd::Bytes& b) { return to_py(b.value); }
        PyObject* operator()(rd::Float& f) { return to_py(f.value); }
        PyObject* operator()(rd::Integer& i) { return to_py(i.value); }
        PyObject* operator()(rd::Short& s) { return to_py(s.value); }
        PyObject* operator()(rd::TavrenSerialNumbers& s) {
            return pyglue::PyClass<TavrenSerialNumbers>::wrap(std::move(s.value));
        }
        PyObject* operator()(rd::QuorVersion& v) { return pyglue::PyClass<Versions>::wrap(from_packet(v.value)); }
        PyObject* operator()(rd::TavrenVersion& v) {
            return pyglue::PyClass<TavrenVersion>::wrap(from_packet(v.value));
        }
        PyObject* operator()(rd::PulvexVersion& v) { return pyglue::PyClass<Version>::wrap(std::move(v.value)); }
        PyObject* operator()(rd::Disconnected&) { return to_py(std::string_view("disconnected")); }
        PyObject* operator()(rd::DigitalState& d) { return pyglue::PyClass<DigitalState>::wrap(d.value); }
        PyObject* operator()(rd::SendCommandSuccess&) { return to_py(std::string_view("success")); }
        PyObject* operator()(rd::SendCommandFailure&) { return to_py(std::string_view("failure")); }
        PyObject* operator()(rd::SetStateResponse& s) { return to_py(s.value.state_response); }
        PyObject* operator()(rd::TavrenAutoLaserPower&) { return unhandled(); }
        PyObject* operator()(rd::TavrenGetLogs&) { return unhandled(); }
        PyObject* operator()(rd::TavrenEmptyResponse&) { return unhandled(); }
        PyObject* operator()(rd::TavrenClientHello&) { return unhandled(); }
        PyObject* operator()(rd::TavrenClientFinish&) { return unhandled(); }
        PyObject* operator()(rd::TavrenLaserPattern&) { return to_py(std::string_view("Success")); }
        PyObject* operator()(rd::EegVersion& s) { return to_py(s.value); }
        PyObject* operator()(rd::EegMetadata& m) { return eeg_metadata(m.value); }
        PyObject* operator()(rd::DongleVersion& s) { return to_py(s.value); }
        PyObject* operator()(rd::Patch& s) { return to_py(s.value); }
        PyObject* operator()(rd::AvailableDiskSpace& d) { return to_py(d.value); }
    };
    // The result is taken by rvalue, so visitors can move serial numbers and versions into their
    // wrappers.
    return std::visit(Visitor{}, data);
}

} // namespace zorvel_sdk::command
