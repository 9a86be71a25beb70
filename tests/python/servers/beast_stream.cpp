// A WebSocket server built on Boost.Beast, for the client's interop tests: it
// accepts one connection on a free loopback port (printed on the first line),
// streams text messages until the client closes, then prints the upgrade
// request's Host and target and the close code, and exits.
#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <functional>
#include <iostream>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;
    websocket::stream<tcp::socket> ws(acceptor.accept());
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    ws.accept(request);
    const std::string chat = R"({"Chat": ")" + std::string(1000, 'x') + R"("})";
    ws.text(true);
    bool closed = false;
    beast::flat_buffer incoming;
    // Reads until the client's Close (the echo of which Beast sends), writing all the while.
    std::function<void()> read = [&] {
        ws.async_read(incoming, [&](beast::error_code e, std::size_t) {
            if (e) {
                closed = true;
                return;
            }
            incoming.clear();
            read();
        });
    };
    std::function<void()> write = [&] {
        ws.async_write(asio::buffer(chat), [&](beast::error_code e, std::size_t) {
            if (!e && !closed)
                write();
        });
    };
    read();
    write();
    ioc.run();
    std::cout << "host=" << request[http::field::host] << " target=" << request.target() << " code=" << ws.reason().code
              << std::endl;
}
