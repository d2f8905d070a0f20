// The other process of the round-trip benchmark.
//   xpc NAME   serves NAME: replies to each request with its "value"; prints "ready"
//   raw FD     echoes every packet read from the SOCK_SEQPACKET socket FD until it closes

#include "Platform/XPC/xpc.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: xpc-bench-server xpc NAME | raw FD\n", stderr);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "raw") {
        int fd = std::atoi(argv[2]);
        char buffer[65536];
        ssize_t length;
        while ((length = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            if (::send(fd, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL) != length) {
                return 1;
            }
        }
        return 0;
    }
    xpc_connection_t listener = xpc_connection_create_mach_service(argv[2], nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
        if (xpc_get_type(event) != XPC_TYPE_CONNECTION) {
            return;
        }
        xpc_connection_t peer = event;
        xpc_connection_set_event_handler(peer, [peer](xpc_object_t message) {
            xpc_object_t reply = xpc_dictionary_create_reply(message);
            if (reply == nullptr) {
                return;
            }
            xpc_dictionary_set_int64(reply, "value", xpc_dictionary_get_int64(message, "value"));
            xpc_connection_send_message(peer, reply);
            xpc_release(reply);
        });
        xpc_connection_activate(peer);
    });
    xpc_connection_activate(listener);
    std::puts("ready");
    std::fflush(stdout);
    while (true) {
        ::pause();
    }
}
