// The response thread's dispatch: command packets and update bodies to Python.
#include "zorvel_sdk/command/command.hpp"
#include "zorvel_sdk/handlers.hpp"
#include "zorvel_sdk/response.hpp"
#include "zorvel_talk/diagnostic.hpp"

namespace zorvel_sdk {
namespace ts = zorvel_talk::transport;
namespace packet = zorvel_command_common::packet;
using pyglue::PyClass;
using pyglue::Ref;

// Takes ownership of item. A null item or a failing put() call clears the error, so the item is
// lost without any report.
void put(const Ref& queue, PyObject* item) {
    static constinit pyglue::MethodName put_name("put");
    Ref owned = Ref::steal(item);
    if (!owned || !pyglue::call_method(queue.get(), put_name, owned.get()))
        PyErr_Clear();
}

// Takes ownership of item whatever happens. The bound put method is looked up on the first call
// and cached in put_; if that lookup fails, this item is dropped, put_ stays null, and the next
// call tries the lookup again.
void QueuePut::operator()(PyObject* item) {
    if (!item) {
        PyErr_Clear();
        return;
    }
    Ref owned = Ref::steal(item);
    if (!put_) {
        static constinit pyglue::MethodName put_name("put");
        PyObject* name = put_name.get();
        put_ = Ref::steal(name ? PyObject_GetAttr(queue_.get(), name) : nullptr);
        if (!put_) {
            PyErr_Clear();
            return;
        }
    }
    // A slot before the argument lets a bound method prepend its self without copying.
    PyObject* args[2] = {nullptr, owned.get()};
    // One positional argument follows the free slot; a failed call only clears the error, so the
    // item is dropped.
    Ref r = Ref::steal(PyObject_Vectorcall(put_.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r)
        PyErr_Clear();
}

namespace {

// Copies the UUID's bytes in order, the same form Request uses for request_id.
std::vector<std::uint8_t> id_bytes(const zorvel_talk::json::Uuid& id) {
    return std::vector<std::uint8_t>(id.bytes.begin(), id.bytes.end());
}

// Command answers are always marked as successful, and packet records which frame they came in. If
// the result data cannot be converted, this returns null with the Python error still set, and the
// caller must handle it.
PyObject* command_response(packet::ResponseMessage&& m, const char* packet) {
    Response r{id_bytes(m.id), true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, packet};
    if (m.response_data) {
        Ref data = Ref::steal(command::response_data_to_py(std::move(*m.response_data)));
        if (!data)
            return nullptr;
        r.response_data = std::move(data);
    }
    return PyClass<Response>::wrap(std::move(r));
}

// A command packet: a chat text or a Response, on response_queue.
void deliver_text(ResponseState& state, ws_response::Text& item) {
    // A chat packet becomes a plain str rather than a Response. An Error packet becomes a failed
    // Response whose failure_reason is the error's message.
    struct Visitor {
        PyObject* operator()(packet::server_message::Chat& c) { return pyglue::to_py(c.text); }
        PyObject* operator()(packet::server_message::Error& e) {
            return PyClass<Response>::wrap(Response{id_bytes(e.error.id), false, std::nullopt, std::move(e.error.msg),
                                                    std::nullopt, std::nullopt, "Error"});
        }
        PyObject* operator()(packet::server_message::Response& r) {
            return command_response(std::move(r.message), "Response");
        }
        PyObject* operator()(packet::server_message::CmdProgress& r) {
            return command_response(std::move(r.message), "CmdProgress");
        }
    };
    // The item's message is dereferenced here without a check, so it must hold a decoded packet by
    // this point.
    state.response_put(std::visit(Visitor{}, *item.message));
}

// Replacing an entry can free the previous key object. Resolved entries hold raw module_key
// pointers taken from this cache, so all of them are dropped to avoid keeping dangling pointers.
void cache_key(ResponseState& state, const std::string& text) {
    Ref key = Ref::steal(pyglue::to_py(text));
    if (!key) {
        PyErr_Clear();
        return;
    }
    state.key_cache.insert_or_assign(text, std::move(key));
    state.resolved_keys.clear();
}

// Needs the store that prepare left in prepared; when that is empty, nothing is delivered. Keys
// are resolved once per field list and reused for every later update that shares the same list.
void deliver_data(ResponseState& state, const ws_response::Data& data, Prepared& prepared) {
    const zorvel_talk::ModuleUrn& module = *data.urn;
    if (!prepared.store)
        return; // it did not decode
    const auto& fields = prepared.store->fields;
    // The map is keyed by the FieldList's address. Each entry keeps the shared_ptr to that list,
    // so the address cannot be reused by another list while the entry exists.
    auto resolved = state.resolved_keys.find(fields.get());
    if (resolved == state.resolved_keys.end()) {
        auto module_key = state.key_cache.find(module.text());
        resolved = state.resolved_keys
                       .emplace(fields.get(),
                                ResponseState::Resolved{
                                    fields, zorvel_talk_python::field_keys(state.key_cache, *fields),
                                    module_key == state.key_cache.end() ? nullptr : module_key->second.get()})
                       .first;
    }
    // The pointer is borrowed from key_cache and may be null when the module's URN was never
    // cached.
    PyObject* module_key = resolved->second.module_key;
    Ref dict = Ref::steal(zorvel_talk_python::PyAnnotatedDataStore::from_annotated_datastore(
        resolved->second.keys, std::move(*prepared.store)));
    // The store has been moved out, so it is reset to leave prepared empty for the next item.
    prepared.store.reset();
    // A conversion failure logs the exception's repr together with the module URN, drops this
    // update, and releases the fetched type, value and traceback references.
    if (!dict) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref rendering = Ref::steal(value ? PyObject_Repr(value) : nullptr);
        const char* text = rendering ? PyUnicode_AsUTF8(rendering.get()) : nullptr;
        zorvel_talk::write_line("We couldn't make a python annotated datastore for \"" + module.text() +
                                "\": " + (text ? text : "<unprintable exception>"));
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Clear();
        return;
    }
    // Uses the cached str when there is one; otherwise it builds a new one from the URN text.
    Ref urn = module_key ? Ref::borrow(module_key) : Ref::steal(pyglue::to_py(module.text()));
    // The arrival time is written into the connection's shared slot, as seconds since the clock's
    // epoch, before the tuple is queued.
    state.conn.arrival->seconds = std::chrono::duration<double>(data.arrival.time_since_epoch()).count();
    // If the URN str could not be built, data_put receives null instead of a (urn, dict) tuple.
    state.data_put(urn ? PyTuple_Pack(2, urn.get(), dict.get()) : nullptr);
}

void deliver_binary(ResponseState& state, ts::update::Body& body) {
    struct Visitor {
        ResponseState& state;
        void operator()(ts::update::Response& r) {
            state.response_put(PyClass<Response>::wrap(from_transport(std::move(r.response))));
        }
        void operator()(ts::update::Metadata& m) {
            state.metadata_put(
                PyClass<zorvel_talk_python::Metadata>::wrap(zorvel_talk_python::from_transport(std::move(m.update))));
        }
        void operator()(ts::update::Module& m) {
            ts::ModuleUpdate& u = m.update;
            // The module's URN and each field's URN are cached before the module is queued, so
            // data updates that follow can find their keys; one Module object is queued per
            // module.
            for (const ts::Module& module : u.modules) {
                cache_key(state, module.urn.text());
                for (const ts::Field& f : module.fields)
                    cache_key(state, f.urn.text());
                state.module_put(PyClass<zorvel_talk_python::Module>::wrap(
                    zorvel_talk_python::from_transport(module, u.urn.text())));
            }
            if (u.metadata)
                for (ts::MetadataUpdate& meta : *u.metadata)
                    state.metadata_put(PyClass<zorvel_talk_python::Metadata>::wrap(
                        zorvel_talk_python::from_transport(std::move(meta))));
        }
        void operator()(ts::update::Plugin& p) {
            ts::PluginUpdate& u = p.update;
            auto device = u.urn.device_urn();
            if (!device)
                return;                     // no device URN can be derived from this module URN: nothing to announce
            // Clears resolved keys, so the next data update resolves its keys again.
            cache_key(state, u.urn.text()); // its data updates are keyed by it
            Plugin plugin{u.urn.text(), std::move(u.config), zorvel_talk_python::from_transport(u.fields),
                          device->text()};
            state.module_put(PyClass<Plugin>::wrap(std::move(plugin)));
        }
        // The socket side decodes every data update itself (ws_response::Data): none comes as a body.
        void operator()(ts::update::Data&) {}
    };
    std::visit(Visitor{state}, body);
}

using zorvel_talk::store::FieldList;

// The field list of a module's data updates, or null when none was announced.
std::shared_ptr<const FieldList> fields_of(ResponseState& state, const zorvel_talk::ModuleUrn& module) {
    // A module counts as announced only if prepare has entered it into module_fields.
    auto fields = state.module_fields.find(module.text());
    return fields == state.module_fields.end() ? nullptr : fields->second;
}

// A data update's store, matched with its module's field list.
Flow prepare_data(ResponseState& state, const zorvel_talk::ModuleUrn& module, std::shared_ptr<const FieldList> fields,
                  zorvel_talk::Result<zorvel_talk::store::DeStore, zorvel_talk::ZorvelTalkError>&& wire,
                  Prepared& prepared) {
    // Data for a module that was never announced is treated as fatal: the known module names are
    // logged, and the connection is told to quit with a reason.
    if (!fields) {
        std::vector<std::string_view> known;
        for (const auto& entry : state.module_fields)
            known.push_back(entry.first);
        zorvel_talk::write_line("Could not find field " + module.text() + " in " +
                                zorvel_talk::debug::to_string(known));
        state.quit_reason = "data arrived for a module whose fields were never announced";
        return Flow::Quit;
    }
    // Annotation runs only when the wire decode succeeded; otherwise the decode error is carried
    // forward unchanged.
    auto store = wire ? zorvel_talk::store::AnnotatedDataStore::annotate(std::move(*wire), std::move(fields))
                      : zorvel_talk::Result<zorvel_talk::store::AnnotatedDataStore, zorvel_talk::ZorvelTalkError>(
                            wire.take_error());
    // A store that fails to decode is logged and skipped, and the connection keeps running.
    if (!store) {
        zorvel_talk::write_line("Failed to decode datastore message. " + zorvel_talk::debug::to_string(store.error()));
        return Flow::Continue;
    }
    prepared.store = std::move(*store);
    // The columns were written on the socket thread: fetching them into this
    // core's cache now, before the interpreter lock is taken, keeps the misses
    // out of the time the lock is held.
    for (const auto& column : prepared.store->columns)
        for (std::size_t at = 0; at < sizeof column; at += 64)
            __builtin_prefetch(reinterpret_cast<const char*>(&column) + at);
    return Flow::Continue;
}

} // namespace

// Runs for each item before deliver. For data, it remembers the last URN and field list so that a
// run of updates for the same module skips the map lookup. For module and plugin announcements, it
// records each module's field list and enforces the announcement limits.
Flow prepare(ResponseState& state, ResponseItem& item, Prepared& prepared) {
    if (auto* data = std::get_if<ws_response::Data>(&item)) {
        if (data->urn != state.last_urn) {
            state.last_fields = fields_of(state, *data->urn);
            state.last_urn = data->urn;
        }
        return prepare_data(state, *data->urn, state.last_fields, std::move(data->store), prepared);
    }
    auto* binary = std::get_if<ws_response::Binary>(&item);
    if (!binary)
        return Flow::Continue;
    auto* m = std::get_if<ts::update::Module>(&binary->body);
    auto* p = std::get_if<ts::update::Plugin>(&binary->body);
    if (!m && !p)
        return Flow::Continue;
    // The frame's size is charged to the byte budget before any module is recorded, so over may
    // already be set here.
    std::optional<std::string> over = state.announcements.take(binary->size, std::chrono::steady_clock::now());
    const auto announce = [&](const zorvel_talk::ModuleUrn& urn, const std::vector<ts::Field>& fields) {
        auto known = state.module_fields.find(urn.text());
        if (known == state.module_fields.end()) {
            // The module count is checked only while no limit has been passed. It counts the
            // modules known before this one is added, so with MAX_MODULES already known, the next
            // new module passes the limit.
            if (!over)
                over = Announcements::add_module(state.module_fields.size());
            // Once a limit is passed, new modules are not recorded, but modules already known
            // still have their field lists replaced.
            if (over)
                return;
            known = state.module_fields.emplace(urn.text(), nullptr).first;
        }
        // A new list means cached key resolutions and the last-URN shortcut may point at the old
        // list, so all three are cleared.
        known->second = std::make_shared<const FieldList>(fields);
        state.resolved_keys.clear();
        state.last_urn.reset();
        state.last_fields.reset();
    };
    if (m) {
        for (const ts::Module& module : m->update.modules)
            announce(module.urn, module.fields);
    } else {
        announce(p->update.urn, p->update.fields);
    }
    // Quitting happens only after every module in the frame has been processed.
    if (!over)
        return Flow::Continue;
    state.quit_reason = std::move(*over);
    return Flow::Quit;
}

// A token bucket measured in bytes. Each call refills the budget at MIB_PER_SECOND MiB per elapsed
// second, capped at BURST_MIB MiB, with no refill on the first call; then it subtracts bytes. For
// example, at a rate of 2 MiB/s, 0.5 s refills 1048576 bytes. The budget is charged even when it
// goes negative, so a deficit must be earned back before another frame fits.
std::optional<std::string> Announcements::take(std::size_t bytes, std::chrono::steady_clock::time_point now) {
    constexpr double MIB = 1048576.0;
    if (last_)
        budget_ = std::min(BURST_MIB * MIB,
                           budget_ + std::chrono::duration<double>(now - *last_).count() * MIB_PER_SECOND * MIB);
    last_ = now;
    budget_ -= static_cast<double>(bytes);
    if (budget_ >= 0)
        return std::nullopt;
    return "the server's module announcements passed their limit (" + std::to_string(BURST_MIB) +
           " MiB at once, then " + std::to_string(MIB_PER_SECOND) + " MiB/s)";
}

// known is the number of modules before the new one is added, so the limit is passed once known
// reaches MAX_MODULES.
std::optional<std::string> Announcements::add_module(std::size_t known) {
    if (known < MAX_MODULES)
        return std::nullopt;
    return "the server announced more than " + std::to_string(MAX_MODULES) + " modules (the limit of one connection)";
}

// Must follow prepare for the same item, since data delivery uses the store that prepare left in
// prepared; any other item kind is ignored.
void deliver(ResponseState& state, ResponseItem& item, Prepared& prepared) {
    if (auto* text = std::get_if<ws_response::Text>(&item))
        deliver_text(state, *text);
    else if (auto* binary = std::get_if<ws_response::Binary>(&item))
        deliver_binary(state, binary->body);
    else if (auto* data = std::get_if<ws_response::Data>(&item))
        deliver_data(state, *data, prepared);
}

} // namespace zorvel_sdk
