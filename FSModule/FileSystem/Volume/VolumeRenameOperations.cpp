/*
 * Renames the volume: the new name goes to the file-system process, and only once the process
 * answers does the volume take that name and reply with it.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/RequestNamePart.hpp"

namespace CVFSModule {

using CVChannel::Request;

void Volume::setVolumeName(FSKit::FSFileName name, FSKit::FSReply<FSKit::FSFileName> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), name = std::move(name)] { return self->setVolumeName(name); });
}

Concurrency::Task<FSKit::FSFileName> Volume::setVolumeName(FSKit::FSFileName name)
{
    auto current = requireChannel();
    // The volume itself is no node: the request goes to node 0.
    co_await current->process(Request(CVChannel::FUSE_SETVOLUMENAME, 0, 0, 0, 0, namePart(name)), noTimeout);
    // A failed request throws before this line, so the volume keeps its old name.
    setName(name);
    co_return name;
}

} // namespace CVFSModule
