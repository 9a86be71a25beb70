/*
 * Decodes byte messages passed in from Python into Python values: a USB metadata message becomes a
 * dict, and a raw source metadata blob becomes the indices of module slots that hold a serial
 * number. Both functions take their input through bytes_of, which turns a failed bytes conversion
 * into a TypeError carrying the caller's message. Dict entries are written through set_item, which
 * drops failures, so a partly filled dict can still be returned.
 */
#include "zorvel_sdk/metadata_functions.hpp"

#include "pyglue/args.hpp"
#include "zorvel_device_schema/tavren/command.hpp"
#include "zorvel_talk/diagnostic.hpp"
#include "zorvel_talk/transport/metadata.hpp"

namespace zorvel_sdk {
namespace {

using pyglue::ErrorKind;
using pyglue::PyResult;
using pyglue::Ref;

constexpr std::size_t SOURCE_METADATA_SIZE = 54503;
constexpr std::size_t SERIAL_NUMBERS_OFFSET = 37899;

// The argument as bytes; any conversion failure becomes `message`.
PyResult<std::vector<std::uint8_t>> bytes_of(const Ref& msg, const char* message) {
    auto bytes = pyglue::from_py<std::vector<std::uint8_t>>(msg.get());
    if (!bytes) {
        // The conversion's own Python error is cleared so that only the TypeError below is raised.
        PyErr_Clear();
        return pyglue::fail(ErrorKind::TypeError, message);
    }
    return bytes;
}

// Sets d[key] = value; a failure is dropped and the caller goes on.
void set_item(PyObject* d, const std::string& key, PyObject* value) {
    // Both references are taken over before the check, so a null from either builder is skipped
    // and the other one is still released; `value` is consumed even when the insert fails.
    Ref v = Ref::steal(value);
    Ref k = Ref::steal(pyglue::to_py(key));
    if (!k || !v || PyDict_SetItem(d, k.get(), v.get()) < 0)
        PyErr_Clear();
}

} // namespace

PyResult<Ref> deserialize_usb_meta(Ref msg) {
    auto bytes = bytes_of(msg, "msg arg must be Vec<u8>");
    if (!bytes)
        return bytes.take_error();
    auto decoded = zorvel_talk::wire::decode<zorvel_talk::transport::metadata::UsbMetaMsg>(*bytes);
    // A decode failure is written to standard output and is also raised as a ValueError.
    if (!decoded) {
        zorvel_talk::write_line("Failed to deserialize as UsbMetaMsg", STDOUT_FILENO);
        return pyglue::fail(ErrorKind::ValueError, "Failed to deserialize as UsbMetaMsg");
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out)
        return pyglue::python_error();
    // "additional" is set only when the message carries it, so otherwise the key is absent rather
    // than None.
    set_item(out.get(), "state", pyglue::to_py(decoded->state));
    if (decoded->additional) {
        Ref additional = Ref::steal(PyDict_New());
        if (!additional)
            return pyglue::python_error();
        for (const auto& [k, v] : zorvel_talk::transport::metadata::to_map(*decoded->additional))
            set_item(additional.get(), k, pyglue::to_py(v));
        // release() hands the reference to set_item, which takes it over.
        set_item(out.get(), "additional", additional.release());
    }
    return out;
}

PyResult<std::vector<std::uint64_t>> deserialize_available_modules_from_metadata(Ref msg) {
    auto bytes = bytes_of(msg, "msg arg must be list of bytes");
    if (!bytes)
        return bytes.take_error();
    // Shorter input is rejected with a ValueError; longer input is accepted and the bytes past the
    // serial number block are ignored.
    if (bytes->size() < SOURCE_METADATA_SIZE)
        return pyglue::fail(ErrorKind::ValueError,
                            "Failed to deserialize to available module: The conversion failed because the source was "
                            "incorrectly sized to complete the conversion into the destination type.");
    using zorvel_device_schema::tavren::SerialNumbersRaw;
    const auto serials = zorvel_device_schema::tavren::from_raw({std::span<const std::uint8_t, SerialNumbersRaw::SIZE>(
        bytes->data() + SERIAL_NUMBERS_OFFSET, SerialNumbersRaw::SIZE)});
    std::vector<std::uint64_t> positions;
    // The result holds slot indices, not serials: for example ["A1", "", "NO_SERIAL_NUMBER", "B2"]
    // gives [0, 3].
    for (std::size_t i = 0; i < serials.module_serial_numbers.size(); ++i) {
        const std::string& s = serials.module_serial_numbers[i];
        if (!s.empty() && s != "NO_SERIAL_NUMBER")
            positions.push_back(i);
    }
    return positions;
}

} // namespace zorvel_sdk
