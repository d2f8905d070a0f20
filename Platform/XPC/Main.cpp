// The main function of an XPC service: its name comes from the environment, as the bundle would
// give it on the platform.

#include "Platform/XPC/xpc.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void xpc_main(xpc_connection_handler_t handler) {
    const char* name = std::getenv("CV_XPC_SERVICE_NAME");
    if (name == nullptr || *name == '\0') {
        std::fputs("xpc_main: CV_XPC_SERVICE_NAME names no service\n", stderr);
        std::abort();
    }
    xpc_connection_t listener = xpc_connection_create_mach_service(name, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
    xpc_connection_set_event_handler(listener, [handler](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_CONNECTION) {
            handler(event);
        } else if (event == XPC_ERROR_CONNECTION_INVALID) {
            std::fputs("xpc_main: cannot serve the service name\n", stderr);
            std::abort();
        }
    });
    xpc_connection_activate(listener);
    while (true) {
        ::pause();
    }
}
