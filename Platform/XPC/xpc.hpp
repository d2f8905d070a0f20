#pragma once

// The XPC C interface, over AF_UNIX SOCK_SEQPACKET sockets.
//
// Objects are reference counted: every *_create and every connection handed out by the layer is
// owned by the caller (release it with xpc_release); getters return borrowed pointers that live as
// long as the object they were taken from. All object kinds share one pointer type, so a
// connection, an endpoint or a dictionary can be passed wherever an xpc_object_t is expected.
//
// Handlers run on the layer's own threads: the events of one connection one after another, the
// events of different connections concurrently. Reply handlers run on the queue given, or without
// one in the order of the connection's events.

#include <cstddef>
#include <cstdint>
#include <functional>

struct xpc_object_s;
struct xpc_type_s;

using xpc_object_t = xpc_object_s*;
using xpc_connection_t = xpc_object_t;
using xpc_endpoint_t = xpc_object_t;
using xpc_type_t = const xpc_type_s*;

// A serial target queue: the handlers of every connection that targets it run one at a time.
using xpc_queue_t = xpc_object_t;

using xpc_handler_t = std::function<void(xpc_object_t object)>;
using xpc_connection_handler_t = void (*)(xpc_connection_t peer);
using xpc_dictionary_applier_t = std::function<bool(const char* key, xpc_object_t value)>;
using xpc_array_applier_t = std::function<bool(std::size_t index, xpc_object_t value)>;

// Types, compared by identity with xpc_get_type().
extern const xpc_type_t XPC_TYPE_CONNECTION;
extern const xpc_type_t XPC_TYPE_ENDPOINT;
extern const xpc_type_t XPC_TYPE_NULL;
extern const xpc_type_t XPC_TYPE_BOOL;
extern const xpc_type_t XPC_TYPE_INT64;
extern const xpc_type_t XPC_TYPE_DATA;
extern const xpc_type_t XPC_TYPE_STRING;
extern const xpc_type_t XPC_TYPE_UUID;
extern const xpc_type_t XPC_TYPE_FD;
extern const xpc_type_t XPC_TYPE_ARRAY;
extern const xpc_type_t XPC_TYPE_DICTIONARY;
extern const xpc_type_t XPC_TYPE_ERROR;
extern const xpc_type_t XPC_TYPE_QUEUE;

// Error singletons (type XPC_TYPE_ERROR), compared by identity. Retain and release are no-ops on them.
extern const xpc_object_t XPC_ERROR_CONNECTION_INTERRUPTED;
extern const xpc_object_t XPC_ERROR_CONNECTION_INVALID;
extern const xpc_object_t XPC_ERROR_TERMINATION_IMMINENT;
extern const xpc_object_t XPC_ERROR_PEER_CODE_SIGNING_REQUIREMENT;

// Boolean singletons; xpc_bool_create returns one of them.
extern const xpc_object_t XPC_BOOL_TRUE;
extern const xpc_object_t XPC_BOOL_FALSE;

inline constexpr std::uint64_t XPC_CONNECTION_MACH_SERVICE_LISTENER = 1;

// Generic object calls.
xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);
xpc_type_t xpc_get_type(xpc_object_t object);
// A printable description of any object; the caller frees it with free().
char* xpc_copy_description(xpc_object_t object);

// Scalars. Getters given an object of another type return the zero value (nullptr, 0, false, -1).
xpc_object_t xpc_null_create();
xpc_object_t xpc_bool_create(bool value);
bool xpc_bool_get_value(xpc_object_t object);
xpc_object_t xpc_int64_create(std::int64_t value);
std::int64_t xpc_int64_get_value(xpc_object_t object);
// nullptr is refused: a string object always holds a C string.
xpc_object_t xpc_string_create(const char* string);
const char* xpc_string_get_string_ptr(xpc_object_t object);
std::size_t xpc_string_get_length(xpc_object_t object);
xpc_object_t xpc_uuid_create(const std::uint8_t* bytes16);
const std::uint8_t* xpc_uuid_get_bytes(xpc_object_t object);
xpc_object_t xpc_data_create(const void* bytes, std::size_t length);
const void* xpc_data_get_bytes_ptr(xpc_object_t object);
std::size_t xpc_data_get_length(xpc_object_t object);
// The object holds its own duplicate of fd (close-on-exec); nullptr if it cannot be duplicated.
xpc_object_t xpc_fd_create(int fd);
// A fresh close-on-exec duplicate for the caller on every call; -1 if object is not a descriptor.
int xpc_fd_dup(xpc_object_t object);

// Arrays.
xpc_object_t xpc_array_create_empty();
xpc_object_t xpc_array_create(const xpc_object_t* objects, std::size_t count);
void xpc_array_append_value(xpc_object_t array, xpc_object_t value);
std::size_t xpc_array_get_count(xpc_object_t array);
xpc_object_t xpc_array_get_value(xpc_object_t array, std::size_t index);
bool xpc_array_apply(xpc_object_t array, const xpc_array_applier_t& applier);

// Dictionaries. Getters return nothing for a missing key or a value of another type; setting
// nullptr removes the key.
xpc_object_t xpc_dictionary_create_empty();
// A reply bound to a received request that expects one; nullptr for any other dictionary.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t request);
// The connection a received request or a reply made for one belongs to; nullptr otherwise.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t dictionary);
std::size_t xpc_dictionary_get_count(xpc_object_t dictionary);
bool xpc_dictionary_apply(xpc_object_t dictionary, const xpc_dictionary_applier_t& applier);
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* value);
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
std::int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, std::int64_t value);
const std::uint8_t* xpc_dictionary_get_uuid(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_uuid(xpc_object_t dictionary, const char* key, const std::uint8_t* bytes16);
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, std::size_t* length);
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, std::size_t length);
int xpc_dictionary_dup_fd(xpc_object_t dictionary, const char* key);
void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd);

// Serial target queues (labels are for descriptions only).
xpc_queue_t xpc_queue_create(const char* label);

// Connections.
//   name == nullptr: an anonymous listener; hand out its endpoint with xpc_endpoint_create.
//   name != nullptr: a connection to the XPC service of that name (see xpc_main).
xpc_connection_t xpc_connection_create(const char* name, xpc_queue_t targetQueue);
// flags == XPC_CONNECTION_MACH_SERVICE_LISTENER: a listener serving the name; each client becomes a
// peer connection given to the listener's event handler. Otherwise: a client of the name.
xpc_connection_t xpc_connection_create_mach_service(const char* name, xpc_queue_t targetQueue, std::uint64_t flags);
xpc_connection_t xpc_connection_create_from_endpoint(xpc_endpoint_t endpoint);
// Only before activation; later calls are ignored.
void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
void xpc_connection_set_target_queue(xpc_connection_t connection, xpc_queue_t targetQueue);
// Parses the requirement and checks every peer against it before any of its messages is delivered.
// 0 on success; non-zero when the text does not parse or the connection is already active
// (EINVAL), or for a connection made from an endpoint, whose server cannot be identified (ENOTSUP).
int xpc_connection_set_peer_code_signing_requirement(xpc_connection_t connection, const char* requirement);
// Starts delivering events. Messages sent before activation wait for it.
void xpc_connection_activate(xpc_connection_t connection);
void xpc_connection_resume(xpc_connection_t connection);
// No event reaches the handler afterwards; pending reply handlers get XPC_ERROR_CONNECTION_INVALID;
// messages sent before the cancel are still delivered.
void xpc_connection_cancel(xpc_connection_t connection);
void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// The handler runs exactly once: with the reply, or with an error object when the peer goes away,
// the message cannot be sent or the connection is cancelled.
void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            xpc_queue_t replyQueue, xpc_handler_t handler);
// Blocks the caller until the reply (or error) arrives; never call it from the connection's own
// handlers. The result is owned by the caller.
xpc_object_t xpc_connection_send_message_with_reply_sync(xpc_connection_t connection, xpc_object_t message);
const char* xpc_connection_get_name(xpc_connection_t connection);
// The peer's process id (from the kernel), 0 when not connected.
int xpc_connection_get_pid(xpc_connection_t connection);

// Endpoints of anonymous listeners; nullptr for any other connection and once cancelled.
xpc_endpoint_t xpc_endpoint_create(xpc_connection_t listener);

// Transactions: a process-wide counter (no idle exit is stood in, so it only counts).
void xpc_transaction_begin();
void xpc_transaction_end();

// Serves the XPC service named by $CV_XPC_SERVICE_NAME; never returns.
[[noreturn]] void xpc_main(xpc_connection_handler_t handler);

namespace CVPlatformXPC {

// The open transactions of this process (tests observe the counter through it).
long transactionCount();

} // namespace CVPlatformXPC
