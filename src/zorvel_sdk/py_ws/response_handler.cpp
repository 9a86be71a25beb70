// The response thread's dispatch: command packets and update bodies to Python.
#include "zorvel_sdk/py_ws/command/command.hpp"
#include "zorvel_sdk/py_ws/handlers.hpp"
#include "zorvel_sdk/py_ws/response.hpp"

#include <unistd.h>

namespace zorvel_sdk::py_ws {
namespace ts = zorvel_talk::transport;
namespace packet = zorvel_command_common::packet;
using pyglue::PyClass;
using pyglue::Ref;

// The queue's put() is called with the item. The item reference is released afterwards, whether or
// not put() succeeded.
void put(const Ref& queue, PyObject* item) {
    // A null item means its construction failed with an exception set. That exception is cleared,
    // so the response thread keeps running.
    if (!item) {
        PyErr_Clear();
        return;
    }
    // The method name is interned once, on first use. If interning fails, each later call passes
    // null to the steal below, and the error is cleared.
    static PyObject* put_name = PyUnicode_InternFromString("put");
    // Owning the item here releases its reference on every return path, while the queue keeps its
    // own.
    Ref owned = Ref::steal(item);
    Ref r = Ref::steal(put_name ? PyObject_CallMethodOneArg(queue.get(), put_name, owned.get()) : nullptr);
    if (!r)
        PyErr_Clear();
}

namespace {

// Copies the UUID's bytes one by one into the byte vector that Response uses as its request_id.
std::vector<std::uint8_t> id_bytes(const zorvel_command_common::json::Uuid& id) {
    return std::vector<std::uint8_t>(id.bytes.begin(), id.bytes.end());
}

PyObject* command_response(packet::ResponseMessage&& m) {
    // A command response counts as a success; only the server's Error message produces success
    // false.
    Response r{id_bytes(m.id), true, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (m.response_data) {
        Ref data = Ref::steal(command::response_data_to_py(std::move(*m.response_data)));
        // A failed conversion returns null with the exception still set. put() then clears it, so
        // nothing is queued for this response.
        if (!data)
            return nullptr;
        r.response_data = std::move(data);
    }
    return PyClass<Response>::wrap(std::move(r));
}

} // namespace

Flow response_handler(ResponseState& state, ws_response::Text&& item) {
    // If the lock cannot be taken, the text item is dropped, yet the thread continues.
    if (!state.gil.ensure())
        return Flow::Continue;
    struct Visitor {
        // Chat text reaches the response queue as a plain Python str, not as a Response.
        PyObject* operator()(packet::server_message::Chat& c) { return pyglue::to_py(c.text); }
        // Error becomes a failed Response whose failure_reason is the server's message.
        PyObject* operator()(packet::server_message::Error& e) {
            return PyClass<Response>::wrap(Response{id_bytes(e.error.id), false, std::nullopt, std::move(e.error.msg),
                                                    std::nullopt, std::nullopt});
        }
        PyObject* operator()(packet::server_message::Response& r) { return command_response(std::move(r.message)); }
        // Progress reports are built exactly like final responses, so Python tells them apart only
        // by their content.
        PyObject* operator()(packet::server_message::CmdProgress& r) { return command_response(std::move(r.message)); }
    };
    put(state.conn.response_queue, std::visit(Visitor{}, *item.message));
    return Flow::Continue;
}

Flow response_handler(ResponseState& state, ws_response::Binary&& item) {
    return update_handler(state, std::move(item.body));
}

Flow update_handler(ResponseState& state, ts::update::Body&& body) {
    // Data is sent to handle_data before the lock is taken; every other body needs the lock.
    if (auto* data = std::get_if<ts::update::Data>(&body))
        return handle_data(state, std::move(data->update));
    if (!state.gil.ensure())
        return Flow::Continue;
    struct Visitor {
        ResponseState& state;
        void operator()(ts::update::Response& r) {
            put(state.conn.response_queue, PyClass<Response>::wrap(from_transport(std::move(r.response))));
        }
        void operator()(ts::update::Metadata& m) {
            put(state.conn.metadata_queue,
                PyClass<zorvel_talk_python::Metadata>::wrap(zorvel_talk_python::from_transport(std::move(m.update))));
        }
        // For each module, its field list is kept and its keys are cached before the Module object
        // is queued. Metadata goes out only after all modules.
        void operator()(ts::update::Module& m) {
            ts::ModuleUpdate& u = m.update;
            for (const ts::Module& module : u.modules) {
                // A module announced again replaces its earlier field list. Stores already decoded
                // keep the old list through the shared_ptr.
                state.module_fields.insert_or_assign(module.urn.text(), module.fields);
                cache_key(module.urn.text());
                for (const ts::Field& f : module.fields)
                    cache_key(f.urn.text());
                put(state.conn.module_queue, PyClass<zorvel_talk_python::Module>::wrap(
                                                 zorvel_talk_python::from_transport(module, u.urn.text())));
            }
            if (u.metadata)
                for (ts::MetadataUpdate& meta : *u.metadata)
                    put(state.conn.metadata_queue, PyClass<zorvel_talk_python::Metadata>::wrap(
                                                       zorvel_talk_python::from_transport(std::move(meta))));
        }
        void operator()(ts::update::Plugin& p) {
            ts::PluginUpdate& u = p.update;
            // The field list is kept even when no device URN follows, so data for this module can
            // still be decoded.
            state.module_fields.insert_or_assign(u.urn.text(), u.fields);
            auto device = u.urn.device_urn();
            if (!device)
                return; // no device URN can be derived from this module URN: nothing to announce
            Plugin plugin{u.urn.text(), std::move(u.config), zorvel_talk_python::from_transport(u.fields),
                          device->text()};
            put(state.conn.module_queue, PyClass<Plugin>::wrap(std::move(plugin)));
        }
        // Never reached, because Data returns earlier. It exists so that std::visit covers every
        // alternative.
        void operator()(ts::update::Data&) {}
        // Caches one Python str per URN text. A failed conversion is cleared and simply not
        // cached.
        void cache_key(const std::string& text) {
            Ref key = Ref::steal(pyglue::to_py(text));
            if (!key) {
                PyErr_Clear();
                return;
            }
            state.key_cache.insert_or_assign(text, std::move(key));
        }
    };
    std::visit(Visitor{state}, body);
    return Flow::Continue;
}

Flow handle_data(ResponseState& state, ts::DataUpdate&& update) {
    auto fields = state.module_fields.find(update.urn.text());
    if (fields == state.module_fields.end()) {
        // Collects every URN that does have a field list, so the message shows what was known.
        std::vector<std::string_view> known;
        for (const auto& [k, v] : state.module_fields)
            known.push_back(k);
        std::string line =
            "Could not find field " + update.urn.text() + " in " + zorvel_talk::debug::to_string(known) + "\n";
        // Writes straight to the stderr descriptor. The byte count is ignored.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
        // Quit stops the response thread, since data for an unknown module cannot be decoded.
        return Flow::Quit;
    }
    return Flow::Continue;
}

} // namespace zorvel_sdk::py_ws
