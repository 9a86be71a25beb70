#pragma once
#include "pyglue/class.hpp"
#include "zorvel_talk/describe.hpp"

#include <string>

namespace zorvel_sdk::py_ws {

// The server's URL and the six Python queues of one connection.
struct Connection {
    std::string url;
    pyglue::Ref request_queue;
    pyglue::Ref response_queue;
    pyglue::Ref control_queue;
    pyglue::Ref module_queue;
    pyglue::Ref data_queue;
    pyglue::Ref metadata_queue;
};
ZT_RECORD(Connection, (url, request_queue, response_queue, control_queue, module_queue, data_queue, metadata_queue));

// connect_websocket(connection): starts the connection's threads and returns at once.
pyglue::PyResult<pyglue::Unit> connect_websocket(pyglue::BorrowMut<Connection> connection);

// Stops every live connection and waits briefly for its threads; run at interpreter exit.
void stop_all_connections();

} // namespace zorvel_sdk::py_ws

template <>
struct pyglue::ClassTraits<zorvel_sdk::py_ws::Connection> : Record<zorvel_sdk::py_ws::Connection, New::Fieldwise> {};
