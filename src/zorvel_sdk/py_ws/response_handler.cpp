#include "zorvel_sdk/py_ws/handlers.hpp"

namespace zorvel_sdk::py_ws {

Flow response_handler(ResponseState&, WsResponse&&) {
    return Flow::Continue;
}

} // namespace zorvel_sdk::py_ws
