#pragma once

// What the file-system module's benchmarks share: a volume loaded through the in-process host
// against the FUSE peer double's in-memory tree over a socket pair, kept for the whole run.

#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Channel/Channel/SocketTransportMedium.hpp"
#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"
#include "tests/support/FUSE/MemoryTree.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace CVFSModuleBench {

// A device whose every block is zero.
class ZeroDevice : public FSKit::FSBlockDeviceResource {
public:
    ZeroDevice() : FSBlockDeviceResource("disk0", 512, nullptr) {}
    std::size_t read(std::span<std::byte> into, off_t, std::size_t length) override
    {
        std::fill_n(into.begin(), length, std::byte{0});
        return length;
    }
};

// A benchmark that cannot set up what it measures stops the run.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The peer serves from construction; fill `tree`, then `load` the volume.
struct LoadedVolume {
    LoadedVolume()
    {
        auto [system, peerEnd] = CVTestSupport::makeSocketPair();
        systemEnd = system;
        peer = std::make_unique<CVTestSupport::FUSEPeer>(peerEnd);
    }

    // Serves the tree, loads the volume on the socket and activates it; returns the root.
    std::shared_ptr<FSKit::FSItem> load()
    {
        tree.serve(*peer);
        auto channel = std::make_shared<CVChannel::Channel>(
            std::make_shared<CVChannel::SocketTransportMedium>(CVChannel::FileHandle(systemEnd)));
        volume = Concurrency::blockOn(CVFSModule::Volume::init(
            std::make_shared<ZeroDevice>(),
            [channel](CVFoundation::UUID) -> Concurrency::Task<std::shared_ptr<CVChannel::Channel>> { co_return channel; }));
        host = std::make_unique<FSKit::InProcessHost>(std::shared_ptr<FSKit::FSVolume>(volume));
        auto root = Concurrency::blockOn(host->activate().value());
        if (!root) {
            fail("activation failed");
        }
        return *root;
    }

    // The item named `name` in `directory`.
    std::shared_ptr<FSKit::FSItem> lookup(const std::shared_ptr<FSKit::FSItem>& directory, const std::string& name)
    {
        auto entry = Concurrency::blockOn(host->lookup(directory, FSKit::FSFileName::initWithString(name)).value());
        if (!entry) {
            fail("lookup failed");
        }
        return entry->item;
    }

    void open(const std::shared_ptr<FSKit::FSItem>& item, FSKit::FSVolumeOpenModes modes)
    {
        if (!Concurrency::blockOn(host->openItem(item, modes).value())) {
            fail("open failed");
        }
    }

    CVTestSupport::MemoryTree tree;
    int systemEnd = -1;
    std::unique_ptr<CVTestSupport::FUSEPeer> peer;
    std::shared_ptr<CVFSModule::Volume> volume;
    std::unique_ptr<FSKit::InProcessHost> host;
};

} // namespace CVFSModuleBench
