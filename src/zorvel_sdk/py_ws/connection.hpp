#pragma once
#include "pyglue/class.hpp"
#include "zorvel_talk/describe.hpp"

#include <memory>
#include <optional>
#include <string>

namespace zorvel_sdk::py_ws {

// Why the latest connection of a Connection ended, in plain words; read and
// written with the interpreter lock held.
struct EndReason {
    std::optional<std::string> text;
};

// The server's URL and the six Python queues of one connection.
struct Connection {
    std::string url;
    pyglue::Ref request_queue;
    pyglue::Ref response_queue;
    pyglue::Ref control_queue;
    pyglue::Ref module_queue;
    pyglue::Ref data_queue;
    pyglue::Ref metadata_queue;
    // Not a field of the record: shared by every copy, so the threads can report to the Python object.
    std::shared_ptr<EndReason> end_reason = std::make_shared<EndReason>();
};
ZT_RECORD(Connection, (url, request_queue, response_queue, control_queue, module_queue, data_queue, metadata_queue));

// connect_websocket(connection): starts the connection's threads and returns at once.
PyObject* connect_websocket(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Stops every live connection and waits briefly for its threads; run at interpreter exit.
void stop_all_connections();

// In a child process after fork(): it has no connections (their threads stayed in the parent).
void forget_connections_after_fork();

} // namespace zorvel_sdk::py_ws

template <> struct pyglue::ClassTraits<zorvel_sdk::py_ws::Connection> {
    using C = zorvel_sdk::py_ws::Connection;
    static constexpr const char* name = "Connection";
    static PyObject* end_reason_of(const C& c) { return to_py(c.end_reason->text); }
    static constexpr std::array properties{
        prop<&C::url>("url"),
        prop<&C::request_queue>("request_queue"),
        prop<&C::response_queue>("response_queue"),
        prop<&C::control_queue>("control_queue"),
        prop<&C::module_queue>("module_queue"),
        prop<&C::data_queue>("data_queue"),
        prop<&C::metadata_queue>("metadata_queue"),
        computed<C, &end_reason_of>("_end_reason"),
    };

    static PyObject* construct(const ArgView& args) {
        return construct_with<C, std::string, Ref, Ref, Ref, Ref, Ref, Ref>(
            args,
            {"url", "request_queue", "response_queue", "control_queue", "module_queue", "data_queue", "metadata_queue"},
            [](std::string url, Ref req, Ref resp, Ref control, Ref module, Ref data, Ref meta) {
                return C{std::move(url),    std::move(req),  std::move(resp), std::move(control),
                         std::move(module), std::move(data), std::move(meta)};
            });
    }
};
