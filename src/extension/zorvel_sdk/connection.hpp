#pragma once
#include "pyglue/class.hpp"
#include "zorvel_talk/describe.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zorvel_sdk {

// Why the latest connection of a Connection ended, in plain words; read and
// written with the interpreter lock held.
struct EndReason {
    std::optional<std::string> text;
};

// When the data update being put on the data queue came off the socket, in
// seconds of the system clock (time.time()); read and written with the
// interpreter lock held, so a data queue's put can read its own update's.
struct Arrival {
    double seconds = 0.0;
};

// Whether the server has answered the connection's upgrade (101): set by the
// WebSocket thread, read with the interpreter lock held.
struct Opened {
    std::atomic<bool> yes{false};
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
    std::shared_ptr<Arrival> arrival = std::make_shared<Arrival>();
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
};
ZT_RECORD(Connection, (url, request_queue, response_queue, control_queue, module_queue, data_queue, metadata_queue));

// connect_websocket(connection): starts the connection's threads and returns at once.
pyglue::PyResult<pyglue::Unit> connect_websocket(pyglue::BorrowMut<Connection> connection);
// _connect_websocket(connection, keepalive=None, cafile=None, verify=None, certfile=None,
// keyfile=None, password=None, headers=None): the same, with the package's own options
// (private; see zorvel_ws::Options).
pyglue::PyResult<pyglue::Unit>
connect_websocket_with(pyglue::BorrowMut<Connection> connection, std::optional<pyglue::Ref> keepalive,
                       std::optional<std::string> cafile, std::optional<bool> verify,
                       std::optional<std::string> certfile, std::optional<std::string> keyfile,
                       std::optional<std::string> password, std::optional<std::map<std::string, std::string>> headers);

// Stops every live connection and waits briefly for its threads; run at interpreter exit.
void stop_all_connections();

// In a child process after fork(): it has no connections (their threads stayed in the parent).
void forget_connections_after_fork();

} // namespace zorvel_sdk

template <> struct pyglue::ClassTraits<zorvel_sdk::Connection> : Record<zorvel_sdk::Connection, New::Fieldwise> {
    static PyObject* end_reason_of(const zorvel_sdk::Connection& c) { return to_py(c.end_reason->text); }
    static PyObject* arrival_of(const zorvel_sdk::Connection& c) { return PyFloat_FromDouble(c.arrival->seconds); }
    static PyObject* opened_of(const zorvel_sdk::Connection& c) { return PyBool_FromLong(c.opened->yes.load()); }
    static constexpr std::array extra{computed<zorvel_sdk::Connection, &end_reason_of>("_end_reason"),
                                      computed<zorvel_sdk::Connection, &arrival_of>("_arrival"),
                                      computed<zorvel_sdk::Connection, &opened_of>("_opened")};
};
