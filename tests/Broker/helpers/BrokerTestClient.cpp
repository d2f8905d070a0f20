// A client outside the system: asks the broker for a volume's endpoint ("volume-discover"), connects
// through it and sends one greeting. Prints what it got on standard output.
//   broker-test-client UUID
// Exit status: 0 answered, 1 not discovered, 2 bad arguments, 3 the broker refused or failed,
// 4 the endpoint did not answer.

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"
#include "tests/support/ServiceClient.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    auto volume = argc == 2 ? CVFoundation::UUID::parse(argv[1]) : std::nullopt;
    if (!volume) {
        std::fprintf(stderr, "usage: %s UUID\n", argv[0]);
        return 2;
    }
    auto reply = CVTestSupport::volumeDiscover(CVTestSupport::brokerMachService(), *volume);
    if (!reply) {
        std::printf("failed: %s\n", reply.error().description().c_str());
        return 3;
    }
    if (reply->get<bool>("Success") != true) {
        std::printf("not discovered\n");
        return 1;
    }
    xpc_object_t endpoint = reply->value("Endpoint");
    if (endpoint == nullptr || xpc_get_type(endpoint) != XPC_TYPE_ENDPOINT) {
        std::printf("no endpoint\n");
        return 4;
    }
    auto connection = XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint));
    xpc_connection_set_event_handler(connection.get(), [](xpc_object_t) {});
    xpc_connection_activate(connection.get());
    auto greeting = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(greeting.get(), "Greeting", "hello");
    auto answer = XPCObject::adopting(xpc_connection_send_message_with_reply_sync(connection.get(), greeting.get()));
    const char* text = xpc_dictionary_get_string(answer.get(), "Answer");
    xpc_connection_cancel(connection.get());
    if (text == nullptr) {
        std::printf("no answer\n");
        return 4;
    }
    std::printf("answer: %s\n", text);
    return 0;
}
