#pragma once
// The bodies of the request and response threads.
#include "pyglue/thread.hpp"
#include "zorvel_sdk/py_ws/connection.hpp"
#include "zorvel_sdk/ws_items.hpp"
#include "zorvel_talk_python/py_annotated_store.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvel_sdk::py_ws {

// Why one connection ended: the first cause reported by any of its threads.
class Ending {
  public:
    void report(std::string why) {
        std::lock_guard lock(mutex_);
        if (!reason_)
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

// The response thread's state for the life of a connection.
struct ResponseState {
    pyglue::Gil& gil; // taken per batch of items; dropped before the thread waits again
    const Connection& conn;
    // Per module URN text: the field list its data updates are decoded with
    // (shared, so a store decoded against it keeps it while a newer list replaces it).
    std::unordered_map<std::string, std::shared_ptr<const std::vector<zorvel_talk::transport::Field>>> module_fields;
    // Per module or field URN text: the Python str used as a dictionary key.
    zorvel_talk_python::KeyCache key_cache;
};

enum class Flow { Continue, Quit };

// The part of an item's work done without the interpreter lock, before its delivery.
struct Prepared {
    std::shared_ptr<const std::vector<zorvel_talk::transport::Field>> fields;
    std::optional<zorvel_talk::store::AnnotatedDataStore> store;
};

// Without the lock, in arrival order: keeps the field lists and decodes data
// stores. Quit for data of a module without a field list.
Flow prepare(ResponseState& state, ResponseItem& item, Prepared& prepared);

// With the lock, in arrival order: builds the item's Python objects and puts them on their queues.
void deliver(ResponseState& state, ResponseItem& item, Prepared& prepared);

// Puts `item` (a new reference, consumed) on `queue`; an item that could not be
// built (null) is never put, and a failing put is survived.
void put(const pyglue::Ref& queue, PyObject* item);

} // namespace zorvel_sdk::py_ws
