#pragma once
// The bodies of the request and response threads.
#include "pyglue/thread.hpp"
#include "zorvel_sdk/py_ws/connection.hpp"
#include "zorvel_sdk/ws_items.hpp"

namespace zorvel_sdk::py_ws {

// Moves ClientMessages from request_queue onto the message channel until None,
// a failed send or an exception from get(). The exception is discarded.
void request_handler(pyglue::PythonThread& py, const Connection& conn, ResponseChannel::Sender& responses,
                     MessageChannel::Sender& messages);

// The response thread's state for the life of a connection.
struct ResponseState {
    pyglue::PythonThread& py;
    const Connection& conn;
};

enum class Flow { Continue, Quit };

// Hands one decoded frame to Python.
Flow response_handler(ResponseState& state, ws_response::Text&& item);
Flow response_handler(ResponseState& state, ws_response::Binary&& item);

} // namespace zorvel_sdk::py_ws
