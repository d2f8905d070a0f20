// A program the XPC tests run as a separate process. Roles:
//
//   service NAME                 serves NAME (operations below); prints "ready" once listening
//   anonymous-service RELAY      makes an anonymous listener serving the same operations, hands its
//                                endpoint to the service RELAY ("stash-endpoint"), prints "ready"
//   xpc-service NAME             runs xpc_main as the XPC service NAME (same operations)
//   client NAME                  sends {"op": "echo"} to NAME and prints "reply PID" or "error TEXT"
//   release-client NAME          as client, but releases the connection without cancelling it, then
//                                exits while it is still open
//   send-then-cancel NAME COUNT  sends COUNT one-way {"op": "record", "value": i}, cancels at once,
//                                prints "cancelled", then waits for a line on standard input
//   send-then-exit NAME [patient]
//                                sends one one-way {"op": "record", "value": 1}, cancels, prints
//                                "exiting" and returns from main; prints "waiting at exit" when the
//                                layer's wait at exit starts, and "exited" from its last exit
//                                handler, which runs after that wait. "patient" lets the wait take
//                                a minute instead of its usual limit.
//
// Operations of a service (key "op"):
//   echo            reply: the request's keys plus "pid"
//   exit            the process exits at once, without replying
//   record          prints "recorded VALUE"
//   read-fd         duplicates the descriptor under "file" twice and replies "first", "second" (what
//                   each reads from offset 0) and "distinct" (the two descriptors differ)
//   make-pipe       replies "fd": the read end of a pipe holding "through the pipe"
//   stash-endpoint  keeps "endpoint" and replies
//   fetch-endpoint  replies "endpoint": the one kept
//
// Each role prints "ready" (servers) or its result on standard output, one line at a time.

#include "Platform/XPC/Internal/Lingering.hpp"
#include "Platform/XPC/xpc.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

std::mutex stashMutex;
xpc_object_t stashedEndpoint = nullptr;

std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    off_t offset = 0;
    ssize_t length;
    while ((length = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
        text.append(buffer, static_cast<std::size_t>(length));
        offset += length;
    }
    return text;
}

void handleRequest(xpc_object_t request) {
    const char* operation = xpc_dictionary_get_string(request, "op");
    if (operation == nullptr) {
        return;
    }
    std::string op = operation;
    if (op == "exit") {
        std::_Exit(0);
    }
    if (op == "record") {
        say("recorded " + std::to_string(xpc_dictionary_get_int64(request, "value")));
        return;
    }
    xpc_object_t reply = xpc_dictionary_create_reply(request);
    if (reply == nullptr) {
        return;
    }
    if (op == "echo") {
        xpc_dictionary_apply(request, [reply](const char* key, xpc_object_t value) {
            xpc_dictionary_set_value(reply, key, value);
            return true;
        });
        xpc_dictionary_set_int64(reply, "pid", ::getpid());
    } else if (op == "read-fd") {
        int first = xpc_dictionary_dup_fd(request, "file");
        int second = xpc_dictionary_dup_fd(request, "file");
        xpc_dictionary_set_bool(reply, "distinct", first >= 0 && second >= 0 && first != second);
        xpc_dictionary_set_string(reply, "first", first >= 0 ? readAll(first).c_str() : "");
        xpc_dictionary_set_string(reply, "second", second >= 0 ? readAll(second).c_str() : "");
        ::close(first);
        ::close(second);
    } else if (op == "make-pipe") {
        int ends[2];
        if (::pipe(ends) == 0) {
            const char text[] = "through the pipe";
            (void)!::write(ends[1], text, sizeof text - 1);
            ::close(ends[1]);
            xpc_dictionary_set_fd(reply, "fd", ends[0]);
            ::close(ends[0]);
        }
    } else if (op == "stash-endpoint") {
        std::lock_guard lock(stashMutex);
        xpc_release(stashedEndpoint);
        stashedEndpoint = xpc_retain(xpc_dictionary_get_value(request, "endpoint"));
    } else if (op == "fetch-endpoint") {
        std::lock_guard lock(stashMutex);
        xpc_dictionary_set_value(reply, "endpoint", stashedEndpoint);
    }
    xpc_connection_send_message(xpc_dictionary_get_remote_connection(request), reply);
    xpc_release(reply);
}

void servePeers(xpc_connection_t listener) {
    xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
        if (xpc_get_type(event) != XPC_TYPE_CONNECTION) {
            return;
        }
        xpc_connection_t peer = event;
        xpc_connection_set_event_handler(peer, [](xpc_object_t message) {
            if (xpc_get_type(message) == XPC_TYPE_DICTIONARY) {
                handleRequest(message);
            }
        });
        xpc_connection_activate(peer);
    });
    xpc_connection_activate(listener);
}

[[noreturn]] void waitForever() {
    while (true) {
        ::pause();
    }
}

std::string describe(xpc_object_t object) {
    char* text = xpc_copy_description(object);
    std::string description = text;
    std::free(text);
    return description;
}

int usage() {
    std::fputs("usage: xpc-test-helper service NAME | anonymous-service RELAY | client NAME | release-client NAME | "
               "send-then-cancel NAME COUNT | send-then-exit NAME [patient]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    std::string role = argv[1];
    const char* name = argv[2];
    if (role == "service") {
        servePeers(xpc_connection_create_mach_service(name, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER));
        say("ready");
        waitForever();
    }
    if (role == "xpc-service") {
        ::setenv("CV_XPC_SERVICE_NAME", name, 1);
        xpc_main([](xpc_connection_t peer) {
            xpc_connection_set_event_handler(peer, [](xpc_object_t message) {
                if (xpc_get_type(message) == XPC_TYPE_DICTIONARY) {
                    handleRequest(message);
                }
            });
            xpc_connection_resume(peer);
        });
    }
    if (role == "anonymous-service") {
        xpc_connection_t listener = xpc_connection_create(nullptr, nullptr);
        servePeers(listener);
        xpc_object_t endpoint = xpc_endpoint_create(listener);
        xpc_connection_t relay = xpc_connection_create_mach_service(name, nullptr, 0);
        xpc_connection_set_event_handler(relay, [](xpc_object_t) {});
        xpc_connection_activate(relay);
        xpc_object_t message = xpc_dictionary_create_empty();
        xpc_dictionary_set_string(message, "op", "stash-endpoint");
        xpc_dictionary_set_value(message, "endpoint", endpoint);
        xpc_object_t reply = xpc_connection_send_message_with_reply_sync(relay, message);
        if (xpc_get_type(reply) != XPC_TYPE_DICTIONARY) {
            say("error " + describe(reply));
            return 1;
        }
        say("ready");
        waitForever();
    }
    if (role == "client" || role == "release-client") {
        xpc_connection_t connection = xpc_connection_create_mach_service(name, nullptr, 0);
        xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
        xpc_object_t message = xpc_dictionary_create_empty();
        xpc_dictionary_set_string(message, "op", "echo");
        // Queued before the connection is made, so that the request is already waiting when the
        // service decides about us: a refusal then always fails it the same way.
        std::promise<std::string> outcome;
        xpc_connection_send_message_with_reply(connection, message, nullptr, [&outcome](xpc_object_t reply) {
            outcome.set_value(xpc_get_type(reply) == XPC_TYPE_DICTIONARY
                                  ? "reply " + std::to_string(xpc_dictionary_get_int64(reply, "pid"))
                                  : "error " + describe(reply));
        });
        xpc_connection_activate(connection);
        say(outcome.get_future().get());
        xpc_release(message);
        if (role == "client") {
            xpc_connection_cancel(connection);
        }
        xpc_release(connection);
        return 0;
    }
    if (role == "send-then-cancel" && argc == 4) {
        int count = std::atoi(argv[3]);
        xpc_connection_t connection = xpc_connection_create_mach_service(name, nullptr, 0);
        xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
        xpc_connection_activate(connection);
        for (int value = 0; value < count; ++value) {
            xpc_object_t message = xpc_dictionary_create_empty();
            xpc_dictionary_set_string(message, "op", "record");
            xpc_dictionary_set_int64(message, "value", value);
            xpc_connection_send_message(connection, message);
            xpc_release(message);
        }
        xpc_connection_cancel(connection);
        say("cancelled");
        // Stay alive until the test has seen the messages: leaving would close what is still queued.
        std::string line;
        std::getline(std::cin, line);
        xpc_release(connection);
        return 0;
    }
    if (role == "send-then-exit" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "patient"))) {
        // Registered before any connection, so it runs after the layer's own exit handler.
        std::atexit([] { say("exited"); });
        std::chrono::milliseconds limit = argc == 4 ? std::chrono::minutes(1) : CVPlatformXPC::Lingering::exitWaitLimit;
        CVPlatformXPC::Lingering::setExitWaitForTesting(limit, [] { say("waiting at exit"); });
        xpc_connection_t connection = xpc_connection_create_mach_service(name, nullptr, 0);
        xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
        xpc_connection_activate(connection);
        xpc_object_t message = xpc_dictionary_create_empty();
        xpc_dictionary_set_string(message, "op", "record");
        xpc_dictionary_set_int64(message, "value", 1);
        xpc_connection_send_message(connection, message);
        xpc_release(message);
        xpc_connection_cancel(connection);
        xpc_release(connection);
        say("exiting");
        return 0;
    }
    return usage();
}
