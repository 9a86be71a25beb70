#include "zorvel_sdk/handlers.hpp"
#include "zorvel_sdk/request.hpp"

namespace zorvel_sdk {
namespace {

// What the request thread does after one item.
enum class Next { More, Closed, SendFailed, Gone };

Next forward_one(pyglue::PythonThread& py, const Connection& conn, MessageChannel::Sender& messages, Ending& ending) {
    static constinit pyglue::MethodName get_name("get");
    pyglue::Gil gil(py);
    if (!gil)
        return Next::Gone; // the interpreter is finishing
    pyglue::Ref item = pyglue::call_method(conn.request_queue.get(), get_name);
    if (!item) {
        // get() raised: end at once, without end markers.
        ending.report("the request queue failed: " + pyglue::take_exception_text());
        return Next::Gone;
    }
    if (item.get() == Py_None)
        return Next::Closed;
    // Anything that is not a message (or a message being mutated) is dropped silently.
    auto message = pyglue::PyClass<ClientMessage>::copy_from(item.get());
    if (!message) {
        PyErr_Clear();
        return Next::More;
    }
    if (!messages.send(std::move(message->msg)))
        return Next::SendFailed; // the WebSocket thread has gone and reports why itself
    return Next::More;
}

} // namespace

void request_handler(pyglue::PythonThread& py, const Connection& conn, ResponseChannel::Sender& responses,
                     MessageChannel::Sender& messages, Ending& ending) {
    try {
        Next next;
        while ((next = forward_one(py, conn, messages, ending)) == Next::More) {
        }
        // A failed send means the WebSocket thread has ended or is ending: it
        // reports why and then ends the responses itself. An end marker from
        // here could overtake that reason.
        if (next == Next::Gone || next == Next::SendFailed)
            return;
        if (next == Next::Closed)
            ending.report(CLOSED_BY_CLIENT);
    } catch (const std::exception& e) {
        // Out of memory, most likely: the connection ends as if Python had closed it.
        ending.report(pyglue::native_failure_text(e));
    }
    messages.send(std::nullopt);
    responses.send(EndMarker{});
}

} // namespace zorvel_sdk
