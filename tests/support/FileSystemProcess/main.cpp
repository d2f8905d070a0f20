// The file-system process double: what a user's FUSE file system does to be mounted as a volume.
// It asks broker-service for the volume's endpoint ("volume-discover"), connects through it, sends
// the channel setup request and serves FUSE on the socket it gets back: with a DIRECTORY, the
// files below it (a passthrough), otherwise an in-memory tree (a directory "dir", a file "file"
// of 5 bytes and a link "link" to "file" under the root). With --corrupt-once, one reply is
// corrupted when the control file CONTROL asks for it (see ReplyCorruption).
//   filesystem-process [--init-flags N] [--option TEXT]... [--corrupt-once CONTROL] UUID [DIRECTORY]
// Prints one line per step on standard output ("discovered", "channel", "served"), so that a test
// can follow it. Exit status: 0 served until the system closed the channel, 1 not discovered,
// 2 bad arguments (a directory that cannot be served among them), 3 the broker refused or failed,
// 4 the endpoint did not give a channel.

#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"
#include "tests/support/FUSE/MemoryTree.hpp"
#include "tests/support/FUSE/Passthrough.hpp"
#include "tests/support/FileSystemProcess/ReplyCorruption.hpp"
#include "tests/support/ServiceClient.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t servingThreads = 4;

struct Arguments {
    CVFoundation::UUID volume;
    std::uint32_t initFlags = 0;
    std::vector<std::string> options;
    std::optional<std::string> corruptionControl;
    std::optional<std::string> directory;
};

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments arguments;
    std::optional<CVFoundation::UUID> volume;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--init-flags" && index + 1 < argc) {
            arguments.initFlags = static_cast<std::uint32_t>(std::strtoul(argv[++index], nullptr, 0));
        } else if (argument == "--option" && index + 1 < argc) {
            arguments.options.emplace_back(argv[++index]);
        } else if (argument == "--corrupt-once" && index + 1 < argc) {
            arguments.corruptionControl.emplace(argv[++index]);
        } else if (!volume) {
            volume = CVFoundation::UUID::parse(argument);
            if (!volume) {
                return std::nullopt;
            }
        } else if (!arguments.directory) {
            arguments.directory.emplace(argument);
        } else {
            return std::nullopt;
        }
    }
    if (!volume) {
        return std::nullopt;
    }
    arguments.volume = *volume;
    return arguments;
}

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fprintf(stderr, "usage: %s [--init-flags N] [--option TEXT]... [--corrupt-once CONTROL] UUID [DIRECTORY]\n",
                     argv[0]);
        return 2;
    }
    // The directory is opened before anything else, so that a wrong one fails at once.
    std::unique_ptr<CVTestSupport::Passthrough> passthrough;
    if (arguments->directory) {
        // Every node the system holds keeps a descriptor open until it is forgotten: a listing of
        // a large directory needs many more than the usual soft limit.
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
            descriptors.rlim_cur = descriptors.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
        }
        try {
            passthrough = std::make_unique<CVTestSupport::Passthrough>(*arguments->directory, arguments->initFlags);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 2;
        }
    }
    auto reply = CVTestSupport::volumeDiscover(CVTestSupport::brokerMachService(), arguments->volume);
    if (!reply) {
        std::printf("failed: %s\n", reply.error().description().c_str());
        return 3;
    }
    if (reply->get<bool>("Success") != true) {
        say("not discovered");
        return 1;
    }
    xpc_object_t endpoint = reply->value("Endpoint");
    if (endpoint == nullptr || xpc_get_type(endpoint) != XPC_TYPE_ENDPOINT) {
        say("no endpoint");
        return 4;
    }
    say("discovered");

    auto connection = XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint));
    xpc_connection_set_event_handler(connection.get(), [](xpc_object_t) {});
    xpc_connection_activate(connection.get());
    auto options = XPCObject::adopting(xpc_array_create_empty());
    for (const auto& option : arguments->options) {
        auto text = XPCObject::adopting(xpc_string_create(option.c_str()));
        xpc_array_append_value(options.get(), text.get());
    }
    auto setup = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_value(setup.get(), "Options", options.get());
    xpc_dictionary_set_string(setup.get(), "ChannelType", "Socket");
    auto answer = XPCObject::adopting(xpc_connection_send_message_with_reply_sync(connection.get(), setup.get()));
    xpc_connection_cancel(connection.get());
    const int socket = xpc_get_type(answer.get()) == XPC_TYPE_DICTIONARY ? xpc_dictionary_dup_fd(answer.get(), "FileHandle") : -1;
    if (socket == -1) {
        say("no channel");
        return 4;
    }
    say("channel");

    CVTestSupport::MemoryTree tree;
    CVTestSupport::FileSystemDouble* served = passthrough.get();
    if (!passthrough) {
        tree.setInitReply({7, 19, arguments->initFlags});
        const auto directory = tree.add(1, "dir", CVTestSupport::MemoryTree::Kind::directory);
        tree.add(directory, "inner", CVTestSupport::MemoryTree::Kind::file, "inner");
        tree.add(1, "file", CVTestSupport::MemoryTree::Kind::file, "hello");
        tree.add(1, "link", CVTestSupport::MemoryTree::Kind::symlink, "file");
        served = &tree;
    }
    std::optional<CVTestSupport::ReplyCorruption> corruption;
    if (arguments->corruptionControl) {
        corruption.emplace(*arguments->corruptionControl);
    }
    const auto install = [served, &corruption](CVTestSupport::FUSEPeer& peer) {
        served->serve(peer);
        if (corruption) {
            corruption->install(*served, peer);
        }
    };
    {
        // The handlers are in place before the first request is read: the volume sends INIT as
        // soon as it has answered the setup request.
        // Several requests at once, as a real file system serves them (readahead sends a few);
        // the requests are not kept: a long run would hold every byte it was sent.
        CVTestSupport::FUSEPeer peer(socket, install, {.threads = servingThreads, .keepLog = false});
        // Serves until the system closes its end of the channel, however long that takes.
        while (!peer.waitUntilStopped()) {
        }
        for (const auto& fault : peer.violations()) {
            std::printf("violation: %s\n", fault.c_str());
        }
    }
    say("served");
    return 0;
}
