// connect_websocket and the three worker threads of a connection.
#include "zorvel_sdk/handlers.hpp"
#include "zorvel_ws/client.hpp"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <tuple>

namespace zorvel_sdk {
namespace {

using pyglue::Gil;
using pyglue::PythonThread;
using pyglue::Ref;

// Items delivered under one acquisition of the interpreter lock at most: all
// of them are taken from the channel and prepared before the lock is asked
// for. Items that arrive while the lock is awaited join the acquisition, taken
// MAX_BATCH at a time, up to MAX_HELD in all.
constexpr std::size_t MAX_BATCH = 32;
constexpr std::size_t MAX_HELD = 256;

// What the threads of one connection share besides the channels, and what
// the exit hook needs to stop it.
struct Control {
    ResponseChannel::WeakSender responses;
    std::shared_ptr<StopHandle> socket = std::make_shared<StopHandle>();
    Ending ending;
};

struct Registry {
    std::mutex mutex;
    std::list<std::weak_ptr<Control>> live;
    bool exiting = false;
};
Registry* g_registry = new Registry; // never destroyed: detached threads outlive static destructors
Registry& registry() {
    return *g_registry;
}

// Runs a worker body, then drops the thread state; when the interpreter
// unwinds the thread, its Python thread state must not be touched again.
// The guard sees the unwind without catching it: a catch clause for the
// unwind's exception type binds a reference to an object that does not exist.
template <class F> void run_worker(PythonThread& py, F&& body) {
    struct AbandonOnUnwind {
        PythonThread& py;
        bool done = false;
        ~AbandonOnUnwind() {
            if (!done)
                py.abandon();
        }
    } guard{py};
    body();
    py.finish();
    guard.done = true;
}

// Names the calling thread as tools list it (top -H, gdb, perf); at most 15 characters.
void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// Drops a Connection copy with the lock held where that is still possible;
// the queues it may have kept alive are freed by finish().
void drop_connection(PythonThread& py, std::optional<Connection>& conn) {
    Gil gil(py);
    conn.reset();
}

void request_thread(Connection conn_in, ResponseChannel::Sender responses, MessageChannel::Sender messages,
                    std::shared_ptr<Control> control) {
    name_thread("zorvel-request");
    std::optional<Connection> conn(std::move(conn_in));
    PythonThread py;
    run_worker(py, [&] {
        request_handler(py, *conn, responses, messages, control->ending);
        drop_connection(py, conn);
    });
}

void websocket_thread(std::string url, Options options, MessageChannel::Receiver messages,
                      ResponseChannel::Sender responses, std::shared_ptr<Control> control) {
    name_thread("zorvel-socket");
    pyglue::WorkerCount counted;
    auto why = run_websocket(url, options, std::move(messages), ResponseChannel::Sender(responses), control->socket);
    control->ending.report(why);
    responses.send(Completion{std::move(why)});
}

void inform_python_of_quit(PythonThread& py, const Connection& conn, std::string reason) {
    Gil gil(py);
    if (!gil)
        return;
    conn.end_reason->text = std::move(reason); // before the end signal: whoever sees it can read why
    for (const Ref* q : {&conn.response_queue, &conn.module_queue, &conn.data_queue})
        put(*q, Ref::none().release()); // a failing put is survived; the next one is still made
}

// Response threads wait for the interpreter lock one at a time: the consumers
// meet one of them there, not all, and the others gather items meanwhile. A
// connection whose queues never make a put wait (see never_waits) keeps the turn
// while it delivers too: response threads putting on one queue at once convoy
// on its lock, each put handing the interpreter lock over. Any other connection
// gives the turn up once the lock is taken, so a put that waits (a full bounded
// queue) holds up only its own connection.
std::mutex* g_lock_turn = new std::mutex; // never destroyed: detached threads outlive static destructors

// Whether put on `queue` returns without waiting for a consumer: an unbounded
// queue.Queue or a queue.SimpleQueue, exactly (a subclass may put otherwise).
// Asked at every turn: a bound may be set at any time.
bool never_waits(PyObject* queue) {
    static PyObject* queue_type = nullptr;
    static PyObject* simple_type = nullptr;
    if (!queue_type) {
        Ref module = Ref::steal(PyImport_ImportModule("queue"));
        Ref q = Ref::steal(module ? PyObject_GetAttrString(module.get(), "Queue") : nullptr);
        Ref sq = Ref::steal(module ? PyObject_GetAttrString(module.get(), "SimpleQueue") : nullptr);
        if (!q || !sq) {
            PyErr_Clear();
            return false;
        }
        queue_type = q.release(); // kept for the life of the process
        simple_type = sq.release();
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(queue));
    if (type == simple_type)
        return true;
    if (type != queue_type)
        return false;
    static constinit pyglue::MethodName maxsize_name("maxsize");
    PyObject* name = maxsize_name.get();
    Ref maxsize = Ref::steal(name ? PyObject_GetAttr(queue, name) : nullptr);
    const long bound = maxsize && PyLong_CheckExact(maxsize.get()) ? PyLong_AsLong(maxsize.get()) : 1;
    PyErr_Clear();
    return bound <= 0;
}

// Takes the interpreter lock in turn; with the lock held, `turn` stays locked
// only for a connection whose queues never wait.
bool take_interpreter_lock(ResponseState& state, std::unique_lock<std::mutex>& turn) {
    turn = std::unique_lock(*g_lock_turn);
    if (!state.gil.ensure())
        return false;
    const Connection& c = state.conn;
    if (!(never_waits(c.response_queue.get()) && never_waits(c.module_queue.get()) && never_waits(c.data_queue.get()) &&
          never_waits(c.metadata_queue.get())))
        turn.unlock();
    return true;
}

// Prepares a batch without the lock: the number of its items to deliver, and
// whether the connection ends after them.
std::size_t prepare_batch(ResponseState& state, std::vector<ResponseItem>& batch, std::vector<Prepared>& prepared,
                          Ending& ending, bool& ended) {
    // Stores are matched with their fields without the lock (they hold no
    // Python object: they are dropped without it).
    prepared.clear();
    prepared.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // The end marker of the request side only asks the socket side to close: frames
        // go on arriving until the closing handshake is over, which Completion tells.
        if (std::holds_alternative<Completion>(batch[i])) {
            ended = true;
            return i;
        }
        if (prepare(state, batch[i], prepared[i]) == Flow::Quit) {
            ending.report(state.quit_reason);
            ended = true;
            return i;
        }
    }
    return batch.size();
}

// Delivers items in order until the end of the connection.
void dispatch_until_end(ResponseChannel::Receiver& items, ResponseState& state, Ending& ending) {
    std::vector<ResponseItem> batch;
    std::vector<Prepared> prepared;
    bool ended = false;
    while (!ended) {
        batch.clear();
        // A whole acquisition's worth is prepared without the lock. Besides
        // keeping that work off the lock, it spaces this thread's requests for
        // it. A thread waiting for the interpreter lock asks the holder to drop
        // it only after an interval in which the lock never changed hands; asked
        // for again at once, the lock came back here before a consumer woken by
        // our puts could take it, every time, and the consumer starved while the
        // data queue grew (and with it the cyclic collector's work).
        if (items.recv_batch(batch, MAX_HELD) == 0)
            break; // every sender is gone
        std::size_t end = prepare_batch(state, batch, prepared, ending, ended);
        if (end == 0)
            continue;
        std::unique_lock<std::mutex> turn;
        if (!take_interpreter_lock(state, turn))
            continue;
        // While the lock was awaited (other threads want it too), more items
        // may have come: they go out under the same acquisition, so a busy
        // interpreter is handed over fewer times, not more.
        for (std::size_t held = 0;;) {
            for (std::size_t i = 0; i < end; ++i)
                deliver(state, batch[i], prepared[i]);
            held += end;
            batch.clear();
            if (ended || held >= MAX_HELD || items.try_recv_batch(batch, MAX_BATCH) == 0)
                break;
            end = prepare_batch(state, batch, prepared, ending, ended);
        }
        // The next response thread starts waiting for the lock before it is
        // released, behind a consumer already waiting, not racing it.
        if (turn.owns_lock())
            turn.unlock();
        state.gil.release();
    }
}

void response_thread(ResponseChannel::Receiver items, Connection conn_in, std::shared_ptr<Control> control) {
    name_thread("zorvel-response");
    pyglue::WorkerCount counted;
    std::optional<Connection> conn(std::move(conn_in));
    PythonThread py;
    run_worker(py, [&] {
        Gil gil(py, std::defer_lock);
        ResponseState state(gil, *conn);
        try {
            dispatch_until_end(items, state, control->ending);
        } catch (const std::exception& e) {
            // Out of memory, most likely: what was delivered stays delivered, and the connection ends.
            control->ending.report(pyglue::native_failure_text(e));
        }
        items.close(); // later frames are dropped, not delivered
        gil.ensure();
        state.clear_python();
        gil.release();
        inform_python_of_quit(py, *conn, control->ending.reason());
        drop_connection(py, conn);
    });
}

// Starts a detached thread; a failure becomes an error value.
template <class F, class... Args> pyglue::PyResult<pyglue::Unit> spawn(F f, Args&&... args) {
    try {
        std::thread(f, std::forward<Args>(args)...).detach();
    } catch (const std::system_error& e) {
        return pyglue::fail(pyglue::ErrorKind::InternalFailure, std::string("failed to spawn thread: ") + e.what());
    }
    return pyglue::Unit{};
}

pyglue::PyResult<pyglue::Unit> start_connection(const Connection& conn, const Options& options) {
    auto [msg_tx, msg_rx] = MessageChannel::make();
    auto [resp_tx, resp_rx] = ResponseChannel::make();
    auto control = std::make_shared<Control>();
    control->responses = resp_rx.weak_sender();
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (reg.exiting)
            return pyglue::fail(pyglue::ErrorKind::InternalFailure,
                                "failed to spawn thread: the interpreter is exiting");
        reg.live.remove_if([](const std::weak_ptr<Control>& c) { return c.expired(); });
        reg.live.push_back(control);
    }

    auto started =
        spawn(&request_thread, Connection(conn), ResponseChannel::Sender(resp_tx), std::move(msg_tx), control);
    if (!started)
        return started;

    pyglue::worker_started();
    started = spawn(&websocket_thread, conn.url, options, std::move(msg_rx), std::move(resp_tx), control);
    if (!started) {
        pyglue::worker_finished();
        return started;
    }

    pyglue::worker_started();
    started = spawn(&response_thread, std::move(resp_rx), Connection(conn), control);
    if (!started)
        pyglue::worker_finished();
    return started;
}

} // namespace

pyglue::PyResult<pyglue::Unit> connect_websocket(pyglue::BorrowMut<Connection> connection) {
    return start_connection(*connection, Options{});
}

namespace {

// A path given to the private entry, or a failure naming the argument.
pyglue::PyResult<std::string> path_of(const char* name, std::optional<std::string> path) {
    if (path && (path->empty() || path->find('\0') != std::string::npos))
        return pyglue::fail(pyglue::ErrorKind::ValueError, std::string(name) + " must name a file");
    return path ? std::move(*path) : std::string();
}

// A header that would change the request's framing or add one of its own: the
// package's layer refuses those with its reasons; this is the last guard.
bool unsafe_header(const std::string& name, const std::string& value) {
    const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return name.empty() ||
           std::any_of(name.begin(), name.end(), [&](char c) { return bad(c) || c == ':' || c == ' '; }) ||
           std::any_of(value.begin(), value.end(), bad);
}

} // namespace

pyglue::PyResult<pyglue::Unit>
connect_websocket_with(pyglue::BorrowMut<Connection> connection, std::optional<pyglue::Ref> keepalive,
                       std::optional<std::string> cafile, std::optional<bool> verify,
                       std::optional<std::string> certfile, std::optional<std::string> keyfile,
                       std::optional<std::string> password, std::optional<std::map<std::string, std::string>> headers) {
    Options options;
    if (keepalive) {
        if (!PyFloat_Check(keepalive->get()) && !PyLong_Check(keepalive->get()))
            return pyglue::fail(pyglue::ErrorKind::TypeError, "keepalive must be a number of seconds");
        const double k = PyFloat_AsDouble(keepalive->get());
        if (k == -1.0 && PyErr_Occurred())
            return pyglue::python_error();
        if (!std::isfinite(k) || k < 0)
            return pyglue::fail(pyglue::ErrorKind::ValueError,
                                "keepalive must be a finite number of seconds, 0 or more");
        options.keepalive = k;
    }
    for (auto [name, given, to] :
         {std::tuple{"cafile", &cafile, &options.tls.cafile}, std::tuple{"certfile", &certfile, &options.tls.certfile},
          std::tuple{"keyfile", &keyfile, &options.tls.keyfile}}) {
        auto path = path_of(name, std::move(*given));
        if (!path)
            return zorvel_talk::err(std::move(path.error()));
        *to = std::move(*path);
    }
    if (!options.tls.keyfile.empty() && options.tls.certfile.empty())
        return pyglue::fail(pyglue::ErrorKind::ValueError, "keyfile needs a certfile");
    options.tls.password = password.value_or(std::string());
    options.tls.verify = verify.value_or(true);
    for (auto& [name, value] : headers.value_or(std::map<std::string, std::string>{})) {
        if (unsafe_header(name, value))
            return pyglue::fail(pyglue::ErrorKind::ValueError,
                                "a header's name must be a token and its value one line: " + name);
        options.headers.emplace_back(name, value);
    }
    options.on_open = [opened = (*connection).opened] { opened->yes = true; };
    return start_connection(*connection, options);
}

void forget_connections_after_fork() {
    // The parent's may be locked for good; its connections are not ours.
    g_registry = new Registry;
    g_lock_turn = new std::mutex;
}

void stop_all_connections() {
    std::list<std::weak_ptr<Control>> live;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.exiting = true;
        live.swap(reg.live);
    }
    for (auto& weak : live) {
        if (auto c = weak.lock()) {
            const std::string why = "the interpreter is exiting";
            c->ending.report(why);
            c->socket->stop(why);
            c->responses.send(Completion{why});
        }
    }
}

} // namespace zorvel_sdk
