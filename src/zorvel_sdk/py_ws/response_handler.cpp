#include "zorvel_sdk/py_ws/handlers.hpp"

namespace zorvel_sdk::py_ws {

Flow response_handler(ResponseState&, ws_response::Text&&) {
    return Flow::Continue;
}
Flow response_handler(ResponseState&, ws_response::Binary&&) {
    return Flow::Continue;
}

} // namespace zorvel_sdk::py_ws
