#include "zorvel_sdk/py_ws/handlers.hpp"
#include "zorvel_sdk/py_ws/request.hpp"

namespace zorvel_sdk::py_ws {

void request_handler(pyglue::PythonThread& py, const Connection& conn, ResponseChannel::Sender& responses,
                     MessageChannel::Sender& messages) {
    static constinit pyglue::MethodName get_name("get");
    for (;;) {
        pyglue::Gil gil(py);
        if (!gil)
            return; // the interpreter is finishing
        pyglue::Ref item = pyglue::call_method(conn.request_queue.get(), get_name);
        if (!item) {
            PyErr_Clear(); // get() raised: end at once, without end markers
            return;
        }
        if (item.get() == Py_None)
            break;
        // Anything that is not a message (or a message being mutated) is dropped silently.
        auto message = pyglue::PyClass<ClientMessage>::copy_from(item.get());
        if (!message) {
            PyErr_Clear();
            continue;
        }
        if (!messages.send(std::move(message->msg)))
            break; // the WebSocket thread has gone
    }
    messages.send(std::nullopt);
    responses.send(EndMarker{});
}

} // namespace zorvel_sdk::py_ws
