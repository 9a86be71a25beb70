#pragma once
// The bodies of the request and response threads.
#include "pyglue/thread.hpp"
#include "zorvel_sdk/connection.hpp"
#include "zorvel_talk_python/py_annotated_store.hpp"
#include "zorvel_ws/ws_items.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvel_sdk {

// The extension's threads and classes are built on the client library's channels and items.
using namespace zorvel_ws;

// Why one connection ended: the first cause reported by any of its threads.
class Ending {
  public:
    // The first reason stays, unless a later one is the same with more said in
    // parentheses ("closed by the client (the closing handshake timed out: ...)").
    void report(std::string why) {
        std::lock_guard lock(mutex_);
        if (!reason_ || (why.size() > reason_->size() + 2 && why.starts_with(*reason_ + " (")))
            reason_ = std::move(why);
    }
    std::string reason() {
        std::lock_guard lock(mutex_);
        return reason_.value_or("the connection ended");
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> reason_;
};

inline constexpr const char* CLOSED_BY_CLIENT = "closed by the client";

// Moves ClientMessages from request_queue onto the message channel until None,
// a failed send or an exception from get(). The exception reaches Python only
// as the reason of the ending.
void request_handler(pyglue::PythonThread& py, const Connection& conn, ResponseChannel::Sender& responses,
                     MessageChannel::Sender& messages, Ending& ending);

// A queue's put method, looked up once (with the lock held) and then called
// without a lookup per item. A failed lookup is tried again at the next item.
class QueuePut {
  public:
    explicit QueuePut(const pyglue::Ref& queue) : queue_(queue) {}
    // Puts `item` (a new reference, consumed); an item that could not be built
    // (null) is never put, and a failing put is survived.
    void operator()(PyObject* item);
    // With the lock held.
    void clear() { put_.reset(); }

  private:
    const pyglue::Ref& queue_;
    pyglue::Ref put_;
};

// What one connection's server may announce: past either bound the connection
// ends, naming the bound. A server that announces without end would otherwise
// grow every table of module and field names for as long as the connection lasts.
class Announcements {
  public:
    static constexpr std::size_t MAX_MODULES = 10'000;
    static constexpr int BURST_MIB = 32;     // at once
    static constexpr int MIB_PER_SECOND = 1; // on average afterwards

    // Takes one announcement frame of `bytes`; why the connection must end, if it must.
    std::optional<std::string> take(std::size_t bytes, std::chrono::steady_clock::time_point now);
    // Why the connection must end if a module is added to `known` modules.
    static std::optional<std::string> add_module(std::size_t known);

  private:
    double budget_ = BURST_MIB * 1048576.0;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The response thread's state for the life of a connection.
struct ResponseState {
    ResponseState(pyglue::Gil& g, const Connection& c)
        : gil(g), conn(c), response_put(c.response_queue), module_put(c.module_queue), data_put(c.data_queue),
          metadata_put(c.metadata_queue) {}
    pyglue::Gil& gil; // taken per batch of items; dropped before the thread waits again
    const Connection& conn;
    QueuePut response_put, module_put, data_put, metadata_put;
    // Per module URN text: the field list its data updates are decoded with
    // (shared, so a store decoded against it keeps it while a newer list replaces it).
    std::unordered_map<std::string, std::shared_ptr<const zorvel_talk::store::FieldList>> module_fields;
    // The last data update's module URN (shared with the socket side, which
    // reuses it while the module stays the same) and its entry in module_fields:
    // a stream of one module's updates looks its fields up once. Reset whenever
    // module_fields changes.
    std::shared_ptr<const zorvel_talk::ModuleUrn> last_urn;
    std::shared_ptr<const zorvel_talk::store::FieldList> last_fields;
    Announcements announcements;
    // Why prepare() ended the connection (set with Flow::Quit).
    std::string quit_reason;
    // Per module or field URN text: the Python str used as a dictionary key.
    zorvel_talk_python::KeyCache key_cache;
    // The keys of each field list in use, resolved from key_cache once per list.
    // Emptied whenever either map changes, so it never outgrows the modules in use
    // and never holds a key the cache has let go.
    struct Resolved {
        std::shared_ptr<const zorvel_talk::store::FieldList> fields; // keeps the address unique
        zorvel_talk_python::FieldKeys keys;
        PyObject* module_key; // the module URN's str from key_cache (each list is one module's); null if none
    };
    std::unordered_map<const zorvel_talk::store::FieldList*, Resolved> resolved_keys;

    // Drops every Python reference; with the lock held.
    void clear_python() {
        for (QueuePut* p : {&response_put, &module_put, &data_put, &metadata_put})
            p->clear();
        resolved_keys.clear();
        key_cache.clear();
    }
};

enum class Flow { Continue, Quit };

// The part of an item's work done without the interpreter lock, before its delivery.
struct Prepared {
    std::optional<zorvel_talk::store::AnnotatedDataStore> store;
};

// Without the lock, in arrival order: keeps the field lists and matches data
// stores with them. Quit (with state.quit_reason) for data of a module without
// a field list, or announcements past their bounds.
Flow prepare(ResponseState& state, ResponseItem& item, Prepared& prepared);

// With the lock, in arrival order: builds the item's Python objects and puts them on their queues.
void deliver(ResponseState& state, ResponseItem& item, Prepared& prepared);

// Puts `item` (a new reference, consumed) on `queue`; an item that could not be
// built (null) is never put, and a failing put is survived.
void put(const pyglue::Ref& queue, PyObject* item);

} // namespace zorvel_sdk
