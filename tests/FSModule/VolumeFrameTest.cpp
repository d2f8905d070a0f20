// What every item operation checks before it locks or sends anything: that each item argument is
// one of the module's own items, and that the volume still has a channel. Each operation runs
// through the in-process host against a volume whose file and directory are open, so that the
// checks that come before the channel's (the handle that enumeration, read and write need) pass.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "FSModule/Service.hpp"
#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using FSKit::FSFileName;
using FSKit::FSItem;

// An item that no volume of this module made, as FSKit could pass one from elsewhere.
class StrangerItem : public FSItem {};

// Which argument of an operation the stranger takes.
enum class Argument { item, directory, sourceDirectory, destinationDirectory, replacedItem };

// One call of an operation: the volume's items, with the stranger in the argument the case names.
struct Call {
    explicit Call(FSKit::InProcessHost& host) : host(host) {}

    FSKit::InProcessHost& host;
    std::shared_ptr<Item> root;
    std::shared_ptr<Item> dir;   // open
    std::shared_ptr<Item> file;  // open
    std::shared_ptr<Item> link;
    std::shared_ptr<Item> inner; // not open
    std::optional<Argument> foreign;
    std::shared_ptr<FSItem> stranger = std::make_shared<StrangerItem>();

    std::shared_ptr<FSItem> argument(Argument role, const std::shared_ptr<Item>& item) const
    {
        return role == foreign ? stranger : item;
    }

    // The POSIX code the reply carries; -1 when it succeeded.
    template <class T>
    static int code(const FSKit::HostReply<T>& reply)
    {
        return posixCode(Concurrency::blockOn(reply.value()));
    }
};

FSFileName name(const char* text) { return FSFileName::initWithString(text); }

std::shared_ptr<FSKit::FSItemSetAttributesRequest> noAttributes()
{
    return std::make_shared<FSKit::FSItemSetAttributesRequest>();
}

using Operation = int (*)(Call&);

std::vector<Item::LockStateConstraint> writingAll(std::initializer_list<std::shared_ptr<Item>> items)
{
    std::vector<Item::LockStateConstraint> constraints;
    for (const auto& item : items) {
        constraints.push_back(Item::LockStateConstraint::writing(item));
    }
    return constraints;
}

int getAttributes(Call& call) { return Call::code(call.host.getAttributes(call.argument(Argument::item, call.file))); }

int setAttributes(Call& call)
{
    return Call::code(call.host.setAttributes(call.argument(Argument::item, call.file), noAttributes()));
}

int lookupItem(Call& call) { return Call::code(call.host.lookup(call.argument(Argument::directory, call.root), name("file"))); }

int reclaimItem(Call& call)
{
    auto item = call.argument(Argument::item, call.link);
    if (item == call.stranger) {
        // FSKit reclaims only what it holds.
        call.host.core().retain(item);
    }
    const auto reclaimed = Concurrency::blockOn(call.host.reclaim(item));
    if (!reclaimed) {
        ADD_FAILURE() << "the host sent no reclaim";
        return 0;
    }
    return posixCode(*reclaimed);
}

int readSymbolicLink(Call& call) { return Call::code(call.host.readSymbolicLink(call.argument(Argument::item, call.link))); }

int createItem(Call& call)
{
    return Call::code(call.host.createItem(call.argument(Argument::directory, call.root), name("new"), FSKit::FSItemType::file,
                                           noAttributes()));
}

int createSymbolicLink(Call& call)
{
    return Call::code(call.host.createSymbolicLink(call.argument(Argument::directory, call.root), name("newlink"), noAttributes(),
                                                   name("file")));
}

int createLink(Call& call)
{
    return Call::code(call.host.createLink(call.argument(Argument::item, call.file), call.argument(Argument::directory, call.dir),
                                           name("hard")));
}

int removeItem(Call& call)
{
    return Call::code(
        call.host.removeItem(call.argument(Argument::item, call.file), call.argument(Argument::directory, call.root), name("file")));
}

int renameItem(Call& call)
{
    return Call::code(call.host.renameItem(call.argument(Argument::item, call.file), call.argument(Argument::sourceDirectory, call.root),
                                           name("file"), call.argument(Argument::destinationDirectory, call.dir), name("inner"),
                                           call.argument(Argument::replacedItem, call.inner)));
}

int enumerateDirectory(Call& call)
{
    return Call::code(call.host.enumerateDirectory(call.argument(Argument::directory, call.dir), 0,
                                                   std::make_shared<FSKit::DirectoryEntryCollector>(8)));
}

int openItem(Call& call)
{
    return Call::code(call.host.openItem(call.argument(Argument::item, call.inner), FSKit::FSVolumeOpenModes::read));
}

int closeItem(Call& call) { return Call::code(call.host.closeItem(call.argument(Argument::item, call.file))); }

int read(Call& call)
{
    return Call::code(call.host.read(call.argument(Argument::item, call.file), 0, 3, std::make_shared<FSKit::FSMutableFileDataBuffer>(3)));
}

int write(Call& call)
{
    return Call::code(call.host.write(call.argument(Argument::item, call.file), 0, std::vector<std::byte>{std::byte{'x'}}));
}

int listXattrs(Call& call) { return Call::code(call.host.xattrs(call.argument(Argument::item, call.file))); }

int getXattr(Call& call) { return Call::code(call.host.xattr(call.argument(Argument::item, call.file), name("user.a"))); }

int setXattr(Call& call)
{
    return Call::code(call.host.setXattr(call.argument(Argument::item, call.file), name("user.a"),
                                         std::vector<std::byte>{std::byte{'v'}}, FSKit::FSSetXattrPolicy::alwaysSet));
}

int checkAccess(Call& call)
{
    return Call::code(call.host.checkAccess(call.argument(Argument::item, call.file), FSKit::FSAccessMask::readData));
}

int setVolumeName(Call& call) { return Call::code(call.host.setVolumeName(name("Renamed"))); }

struct FrameCase {
    std::string name;
    Operation operation;
    // The argument that is not an Item; none: every argument is, and the volume has been
    // deactivated, so it has no channel.
    std::optional<Argument> foreign;
    int code;
};

FrameCase notAnItem(const char* operation, Operation call, Argument foreign, const char* argument, int code)
{
    return {std::string("NotAnItem_") + operation + "_" + argument, call, foreign, code};
}

FrameCase noChannel(const char* operation, Operation call) { return {std::string("NoChannel_") + operation, call, std::nullopt, ENXIO}; }

std::ostream& operator<<(std::ostream& stream, const FrameCase& frameCase) { return stream << frameCase.name; }

class VolumeFrameTest : public LoadedVolumeTest, public ::testing::WithParamInterface<FrameCase> {};

// The check fails the call with its own code, before any lock is taken or request sent, and the
// lookup counts stay as they were.
TEST_P(VolumeFrameTest, ArgumentAndChannelChecksAnswerBeforeAnythingIsLockedOrSent)
{
    const FrameCase& frameCase = GetParam();
    Call call(*host);
    call.root = root();
    call.dir = lookup(call.root, "dir");
    call.file = lookup(call.root, "file");
    call.link = lookup(call.root, "link");
    call.inner = lookup(call.dir, "inner");
    call.foreign = frameCase.foreign;
    ASSERT_TRUE(await(host->openItem(call.dir, FSKit::FSVolumeOpenModes::read)).has_value());
    ASSERT_TRUE(await(host->openItem(call.file, FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write)).has_value());
    std::optional<FakeService> daemon;
    if (!frameCase.foreign) {
        daemon.emplace(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
        ASSERT_TRUE(await(host->deactivate()).has_value());
        ASSERT_EQ(volume->channel(), nullptr);
    }
    const auto sentBefore = peer().requests().size();

    EXPECT_EQ(frameCase.operation(call), frameCase.code);

    EXPECT_EQ(peer().requests().size(), sentBefore) << "requests sent by the failed call";
    EXPECT_TRUE(Item::withLocks(Item::tryLocking,
                                writingAll({call.root, call.dir, call.file, call.link, call.inner}), [] {}))
        << "an item is still locked";
    expectLedgerBalanced();
}

INSTANTIATE_TEST_SUITE_P(
    Operations, VolumeFrameTest,
    ::testing::Values(
        notAnItem("GetAttributes", getAttributes, Argument::item, "Item", EIO),
        notAnItem("SetAttributes", setAttributes, Argument::item, "Item", EIO),
        notAnItem("LookupItem", lookupItem, Argument::directory, "Directory", EIO),
        notAnItem("ReclaimItem", reclaimItem, Argument::item, "Item", EIO),
        notAnItem("ReadSymbolicLink", readSymbolicLink, Argument::item, "Item", EIO),
        notAnItem("CreateItem", createItem, Argument::directory, "Directory", EIO),
        notAnItem("CreateSymbolicLink", createSymbolicLink, Argument::directory, "Directory", EIO),
        notAnItem("CreateLink", createLink, Argument::item, "Item", EIO),
        notAnItem("CreateLink", createLink, Argument::directory, "Directory", EIO),
        // Removing answers as if the name were gone.
        notAnItem("RemoveItem", removeItem, Argument::item, "Item", ENOENT),
        notAnItem("RemoveItem", removeItem, Argument::directory, "Directory", ENOENT),
        notAnItem("RenameItem", renameItem, Argument::item, "Item", EIO),
        notAnItem("RenameItem", renameItem, Argument::sourceDirectory, "SourceDirectory", EIO),
        notAnItem("RenameItem", renameItem, Argument::destinationDirectory, "DestinationDirectory", EIO),
        notAnItem("RenameItem", renameItem, Argument::replacedItem, "ReplacedItem", EIO),
        notAnItem("EnumerateDirectory", enumerateDirectory, Argument::directory, "Directory", ENOENT),
        notAnItem("OpenItem", openItem, Argument::item, "Item", EIO),
        notAnItem("CloseItem", closeItem, Argument::item, "Item", EIO),
        notAnItem("Read", read, Argument::item, "Item", EIO),
        notAnItem("Write", write, Argument::item, "Item", EIO),
        notAnItem("ListXattrs", listXattrs, Argument::item, "Item", EIO),
        notAnItem("GetXattr", getXattr, Argument::item, "Item", EIO),
        notAnItem("SetXattr", setXattr, Argument::item, "Item", EIO),
        notAnItem("CheckAccess", checkAccess, Argument::item, "Item", EIO),
        noChannel("GetAttributes", getAttributes),
        noChannel("SetAttributes", setAttributes),
        noChannel("LookupItem", lookupItem),
        noChannel("ReclaimItem", reclaimItem),
        noChannel("ReadSymbolicLink", readSymbolicLink),
        noChannel("CreateItem", createItem),
        noChannel("CreateSymbolicLink", createSymbolicLink),
        noChannel("CreateLink", createLink),
        noChannel("RemoveItem", removeItem),
        noChannel("RenameItem", renameItem),
        noChannel("EnumerateDirectory", enumerateDirectory),
        // The item has no handle yet: an open that would share one needs no channel.
        noChannel("OpenItem", openItem),
        // The last close of the open file: one that is not the last sends nothing.
        noChannel("CloseItem", closeItem),
        noChannel("Read", read),
        noChannel("Write", write),
        noChannel("ListXattrs", listXattrs),
        noChannel("GetXattr", getXattr),
        noChannel("SetXattr", setXattr),
        noChannel("CheckAccess", checkAccess),
        noChannel("SetVolumeName", setVolumeName)),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace CVFSModuleTest
