// Extended attributes: set, get, list and delete against the in-memory tree; the size probe and
// the fetch; name lists as the process may write them; the error mapping; values too large to
// describe; and the checks made before the lock.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "FSModule/Service.hpp"
#include "Foundation/Concurrency/AsyncFuture.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/mman.h>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_getxattr_in;
using CVChannel::fuse_getxattr_out;
using CVChannel::fuse_setxattr_in;
using CVChannel::FUSE_GETXATTR;
using CVChannel::FUSE_LISTXATTR;
using CVChannel::FUSE_SETXATTR;
using CVTestSupport::Bytes;
using CVTestSupport::bytesOfText;
using FSKit::FSFileName;
using FSKit::FSSetXattrPolicy;
using Response = FUSEPeer::Response;

// Every test works on the entry "file" under the root, found once in SetUp and reused by set, get
// and list.
class XattrTest : public LoadedVolumeTest {
protected:
    void SetUp() override
    {
        LoadedVolumeTest::SetUp();
        file = lookup(root(), "file");
    }

    // The ledger check is skipped after a fatal failure, so a test cut short by an ASSERT is not
    // also charged with lookups it never settled.
    void TearDown() override
    {
        if (!HasFatalFailure()) {
            expectLedgerBalanced();
        }
        LoadedVolumeTest::TearDown();
    }

    static FSFileName name(const std::string& text) { return FSFileName::initWithString(text); }

    // A nullopt value is passed through as no bytes at all, which is distinct from an empty value;
    // the tests below rely on that difference.
    FSKit::FSResult<void> set(const std::string& attribute, std::optional<std::string> value, FSSetXattrPolicy policy)
    {
        std::optional<Bytes> bytes;
        if (value) {
            bytes = bytesOfText(*value);
        }
        return await(host->setXattr(file, name(attribute), bytes, policy));
    }

    FSKit::FSResult<std::vector<std::byte>> get(const std::string& attribute) { return await(host->xattr(file, name(attribute))); }

    // Names that do not convert to a string show up as "?", so a bad name fails the comparison
    // instead of being dropped.
    std::vector<std::string> list()
    {
        auto result = await(host->xattrs(file));
        EXPECT_TRUE(result.has_value());
        std::vector<std::string> names;
        for (const auto& each : result.value_or(std::vector<FSFileName>{})) {
            names.push_back(each.string().value_or("?"));
        }
        return names;
    }

    // Counts every request of the opcode sent since the test began, not just those of the last
    // call.
    std::size_t count(std::uint32_t opcode) { return requestsOf(peer(), opcode).size(); }

    std::shared_ptr<Item> file;
};

TEST_F(XattrTest, SetGetListAndDelete)
{
    ASSERT_TRUE(set("user.b", "two", FSSetXattrPolicy::alwaysSet).has_value());
    ASSERT_TRUE(set("user.a", "one", FSSetXattrPolicy::mustCreate).has_value());
    ASSERT_TRUE(set("user.a", "uno", FSSetXattrPolicy::mustReplace).has_value());
    EXPECT_EQ(tree.xattrs(fileNode), (std::map<std::string, std::string>{{"user.a", "uno"}, {"user.b", "two"}}));
    EXPECT_EQ(get("user.a").value_or(Bytes{}), bytesOfText("uno"));
    EXPECT_EQ(list(), (std::vector<std::string>{"user.a", "user.b"}));

    // Deleting goes out as a SETXATTR, whatever value comes with it.
    ASSERT_TRUE(set("user.a", "ignored", FSSetXattrPolicy::delete_).has_value());
    // Deleting with no value goes out as a SETXATTR as well.
    ASSERT_TRUE(set("user.b", std::nullopt, FSSetXattrPolicy::delete_).has_value());
    EXPECT_EQ(count(24), 0u) << "never REMOVEXATTR";
    EXPECT_EQ(posixCode(get("user.a")), ENODATA);
    // Taken before the call so the check below can prove that the empty list cost exactly one
    // LISTXATTR.
    const auto before = count(FUSE_LISTXATTR);
    EXPECT_EQ(list(), std::vector<std::string>{});
    EXPECT_EQ(count(FUSE_LISTXATTR), before + 1) << "an empty list is known from the probe alone";
}

// Both failures reach the process, which refuses them itself: each of the three calls is sent,
// with flags 2 for mustCreate, 4 for mustReplace, and 0 for the unknown value 9, which overwrites
// as a plain set does.
TEST_F(XattrTest, PoliciesReachTheProcess)
{
    tree.setXattr(fileNode, "user.a", "one");
    EXPECT_EQ(posixCode(set("user.a", "two", FSSetXattrPolicy::mustCreate)), EEXIST);
    EXPECT_EQ(posixCode(set("user.missing", "two", FSSetXattrPolicy::mustReplace)), ENODATA);
    ASSERT_TRUE(set("user.a", "three", static_cast<FSSetXattrPolicy>(9)).has_value());
    const auto sent = requestsOf(peer(), FUSE_SETXATTR);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].bodyRecord<fuse_setxattr_in>().flags, 2u);
    EXPECT_EQ(sent[1].bodyRecord<fuse_setxattr_in>().flags, 4u);
    EXPECT_EQ(sent[2].bodyRecord<fuse_setxattr_in>().flags, 0u);
    EXPECT_EQ(tree.xattrs(fileNode).at("user.a"), "three");
}

// The probe reports size 0, so no fetch follows and only one GETXATTR goes out.
TEST_F(XattrTest, AnEmptyValueIsKnownFromTheProbeAlone)
{
    tree.setXattr(fileNode, "user.empty", "");
    const auto value = get("user.empty");
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->empty());
    EXPECT_EQ(count(FUSE_GETXATTR), 1u);
}

// Both fail with EINVAL locally, before any SETXATTR is sent.
TEST_F(XattrTest, SettingWithoutAValueIsEINVALAndSendsNothing)
{
    EXPECT_EQ(posixCode(set("user.a", std::nullopt, FSSetXattrPolicy::alwaysSet)), EINVAL);
    EXPECT_EQ(posixCode(set("user.a", std::nullopt, FSSetXattrPolicy::mustCreate)), EINVAL);
    EXPECT_EQ(count(FUSE_SETXATTR), 0u);
}

// Setting an empty value, with the attribute there before or not: what FSKit gets, what is stored
// and the flags of each SETXATTR sent. An empty value with no flag is how a delete looks on the
// wire, so it is never sent for a set.
struct EmptyValueCase {
    // Row name, the value present before the call (nullopt means absent), the policy, the expected
    // POSIX code (0 for success), the value stored afterwards, and the flags of every SETXATTR in
    // the order sent.
    const char* name;
    std::optional<std::string> before;
    FSSetXattrPolicy policy;
    int code;
    std::optional<std::string> after;
    std::vector<std::uint32_t> flagsSent;
};

void PrintTo(const EmptyValueCase& value, std::ostream* out) { *out << value.name; }

class EmptyValueTest : public XattrTest, public ::testing::WithParamInterface<EmptyValueCase> {};

TEST_P(EmptyValueTest, IsSetNeverDeleted)
{
    const auto param = GetParam();
    if (param.before) {
        tree.setXattr(fileNode, "user.a", *param.before);
    }
    const auto result = set("user.a", "", param.policy);
    // Maps success to 0 so one comparison covers both outcomes.
    EXPECT_EQ(result ? 0 : posixCode(result), param.code);
    const auto stored = tree.xattrs(fileNode);
    const auto found = stored.find("user.a");
    // Absence becomes nullopt so it can be compared with `after`.
    EXPECT_EQ(found == stored.end() ? std::nullopt : std::optional(found->second), param.after);
    std::vector<std::uint32_t> flags;
    for (const auto& request : requestsOf(peer(), FUSE_SETXATTR)) {
        // Every attempt carries a size of 0, whatever its flags.
        EXPECT_EQ(request.bodyRecord<fuse_setxattr_in>().size, 0u);
        flags.push_back(request.bodyRecord<fuse_setxattr_in>().flags);
    }
    EXPECT_EQ(flags, param.flagsSent);
}

// Traces: over an existing value, alwaysSet sends 2, is refused with EEXIST, and then sends 4,
// which stores ""; mustCreate sends only the 2 and returns EEXIST with "one" kept; mustReplace
// sends only 4, and with nothing there it returns ENODATA.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmptyValueTest,
    ::testing::Values(EmptyValueCase{"AlwaysSetNew", std::nullopt, FSSetXattrPolicy::alwaysSet, 0, "", {2}},
                      EmptyValueCase{"AlwaysSetOverAValue", "one", FSSetXattrPolicy::alwaysSet, 0, "", {2, 4}},
                      EmptyValueCase{"UnknownPolicyOverAValue", "one", static_cast<FSSetXattrPolicy>(9), 0, "", {2, 4}},
                      EmptyValueCase{"MustCreateNew", std::nullopt, FSSetXattrPolicy::mustCreate, 0, "", {2}},
                      EmptyValueCase{"MustCreateOverAValue", "one", FSSetXattrPolicy::mustCreate, EEXIST, "one", {2}},
                      EmptyValueCase{"MustReplaceAValue", "one", FSSetXattrPolicy::mustReplace, 0, "", {4}},
                      EmptyValueCase{"MustReplaceNothing", std::nullopt, FSSetXattrPolicy::mustReplace, ENODATA, std::nullopt, {4}}),
    [](const auto& info) { return std::string(info.param.name); });

// A create attempt refused with ENOSPC, rather than EEXIST, is reported as it is, with no replace
// attempt after it, so only one SETXATTR goes out.
TEST_F(XattrTest, AnEmptyValueThatCannotBeCreatedFailsWithoutAReplace)
{
    peer().setHandler(FUSE_SETXATTR, [](const FUSEPeer::ReceivedRequest&) { return Response::error(-ENOSPC); });
    EXPECT_EQ(posixCode(set("user.a", "", FSSetXattrPolicy::alwaysSet)), ENOSPC);
    EXPECT_EQ(count(FUSE_SETXATTR), 1u);
}

// A list fetch as the process may write it: the probe's size, then the payload.
struct ListCase {
    // `probed` is the size the probe reports, and `payload` is what the fetch then returns.
    const char* name;
    std::uint32_t probed;
    std::string payload;
    std::vector<std::string> names; // empty with `code` set: the call fails
    int code;
};

void PrintTo(const ListCase& value, std::ostream* out) { *out << value.name; }

class ListPayloadTest : public XattrTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListPayloadTest, NamesAreSplitAtEveryNul)
{
    const auto param = GetParam();
    // A request size of 0 marks the probe, which is answered with the probed size; any other
    // request is the fetch and gets the payload.
    peer().setHandler(FUSE_LISTXATTR, [param](const FUSEPeer::ReceivedRequest& request) {
        return request.bodyRecord<fuse_getxattr_in>().size == 0 ? Response::record(fuse_getxattr_out{param.probed, 0})
                                                                  : Response::reply(bytesOfText(param.payload));
    });
    const auto result = await(host->xattrs(file));
    if (param.code != 0) {
        EXPECT_EQ(posixCode(result), param.code);
        return;
    }
    ASSERT_TRUE(result.has_value());
    std::vector<std::string> names;
    for (const auto& each : *result) {
        names.push_back(each.string().value_or("?"));
    }
    EXPECT_EQ(names, param.names);
    const auto sent = requestsOf(peer(), FUSE_LISTXATTR);
    ASSERT_EQ(sent.size(), 2u);
    // The fetch asks for exactly the size the probe reported.
    EXPECT_EQ(sent[1].bodyRecord<fuse_getxattr_in>().size, param.probed);
}

// Traces: empty pieces between, before or after zero bytes are dropped; with a probe of 2, only
// "a\0" of "a\0b\0" is read, giving just "a"; and a payload of 4 bytes against a probe of 8 fails
// with ENXIO.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListPayloadTest,
    ::testing::Values(ListCase{"DoubledNul", 5, std::string("a\0\0b\0", 5), {"a", "b"}, 0},
                      ListCase{"NoFinalNul", 3, std::string("a\0b", 3), {"a", "b"}, 0},
                      ListCase{"LeadingNul", 3, std::string("\0a\0", 3), {"a"}, 0},
                      ListCase{"LongerThanProbed", 2, std::string("a\0b\0", 4), {"a"}, 0},
                      ListCase{"ShorterThanProbed", 8, std::string("a\0b\0", 4), {}, ENXIO}),
    [](const auto& info) { return std::string(info.param.name); });

struct GetCase {
    const char* name;
    std::uint32_t probed;
    std::string payload;
    int code;
};

void PrintTo(const GetCase& value, std::ostream* out) { *out << value.name; }

class GetPayloadTest : public XattrTest, public ::testing::WithParamInterface<GetCase> {};

// Only the probed number of bytes is kept: with a probe of 3, "abcdef" yields "abc", while a
// payload shorter than the probe fails with ENXIO.
TEST_P(GetPayloadTest, TheValueIsExactlyTheProbedSize)
{
    const auto param = GetParam();
    peer().setHandler(FUSE_GETXATTR, [param](const FUSEPeer::ReceivedRequest& request) {
        return request.bodyRecord<fuse_getxattr_in>().size == 0 ? Response::record(fuse_getxattr_out{param.probed, 0})
                                                                  : Response::reply(bytesOfText(param.payload));
    });
    const auto result = get("user.a");
    if (param.code != 0) {
        EXPECT_EQ(posixCode(result), param.code);
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, bytesOfText(param.payload.substr(0, param.probed)));
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPayloadTest,
                         ::testing::Values(GetCase{"Exact", 3, "abc", 0}, GetCase{"LongerThanProbed", 3, "abcdef", 0},
                                           GetCase{"ShorterThanProbed", 4, "abc", ENXIO}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the process answers to one of the requests, and what FSKit gets.
struct MappingCase {
    const char* name;
    std::uint32_t opcode;
    // When false, `response` answers the probe itself, or the only request in the case of
    // SETXATTR.
    bool atFetch; // the probe succeeds and the fetch gets `response`
    Response response;
    int code;
};

void PrintTo(const MappingCase& value, std::ostream* out) { *out << value.name; }

class ErrorMappingTest : public XattrTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(ErrorMappingTest, ErrorsAreMapped)
{
    const auto param = GetParam();
    tree.setXattr(fileNode, "user.a", "one");
    // When atFetch is set, the probe goes to the tree, which holds user.a, so it succeeds and the
    // row's response meets the fetch; SETXATTR has no probe, so it always gets the response.
    peer().setHandler(param.opcode, [this, param](const FUSEPeer::ReceivedRequest& request) {
        const bool probe = request.header.opcode != FUSE_SETXATTR && request.bodyRecord<fuse_getxattr_in>().size == 0;
        return probe && param.atFetch ? tree.answer(request) : param.response;
    });
    int code = 0;
    switch (param.opcode) {
    case FUSE_LISTXATTR: code = posixCode(await(host->xattrs(file))); break;
    case FUSE_GETXATTR: code = posixCode(get("user.a")); break;
    default: code = posixCode(set("user.a", "two", FSSetXattrPolicy::alwaysSet)); break;
    }
    EXPECT_EQ(code, param.code);
}

// ENOSYS becomes ENOTSUP at any step, other POSIX codes pass through unchanged, and a 7-byte probe
// reply or a code outside POSIX becomes ENXIO.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorMappingTest,
    ::testing::Values(MappingCase{"ListProbeENOSYS", FUSE_LISTXATTR, false, Response::error(-ENOSYS), ENOTSUP},
                      MappingCase{"ListFetchENOSYS", FUSE_LISTXATTR, true, Response::error(-ENOSYS), ENOTSUP},
                      MappingCase{"ListFetchERANGE", FUSE_LISTXATTR, true, Response::error(-ERANGE), ERANGE},
                      MappingCase{"ListProbeShort", FUSE_LISTXATTR, false, Response::reply(Bytes(7)), ENXIO},
                      MappingCase{"GetProbeENOSYS", FUSE_GETXATTR, false, Response::error(-ENOSYS), ENOTSUP},
                      MappingCase{"GetProbeENODATA", FUSE_GETXATTR, false, Response::error(-ENODATA), ENODATA},
                      MappingCase{"GetFetchENOSYS", FUSE_GETXATTR, true, Response::error(-ENOSYS), ENOTSUP},
                      MappingCase{"GetProbeShort", FUSE_GETXATTR, false, Response::reply(Bytes(7)), ENXIO},
                      MappingCase{"GetNotAPOSIXCode", FUSE_GETXATTR, false, Response::error(-100000), ENXIO},
                      MappingCase{"SetENOSYS", FUSE_SETXATTR, false, Response::error(-ENOSYS), ENOTSUP},
                      MappingCase{"SetEACCES", FUSE_SETXATTR, false, Response::error(-EACCES), EACCES}),
    [](const auto& info) { return std::string(info.param.name); });

// A value as long as `length` whose bytes are never touched: reserved address space only.
class UntouchedBytes {
public:
    // PROT_NONE with MAP_NORESERVE reserves address space without committing memory, so any read
    // of the value would fault, and the test shows the size alone is rejected.
    explicit UntouchedBytes(std::size_t length)
        : length(length), start(::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {
    }
    // Unmaps only a mapping that succeeded.
    ~UntouchedBytes()
    {
        if (start != MAP_FAILED) {
            ::munmap(start, length);
        }
    }
    bool valid() const { return start != MAP_FAILED; }
    // The no-op deleter leaves ownership with this object, which unmaps in its destructor.
    CVChannel::DiscontiguousData data() const
    {
        return CVChannel::DiscontiguousData::adopting(std::span<std::byte>(static_cast<std::byte*>(start), length),
                                                      [](std::byte*, std::size_t) {});
    }

private:
    std::size_t length;
    void* start;
};

class TooLargeValueTest : public XattrTest, public ::testing::WithParamInterface<std::uint64_t> {};

// Calls the volume directly with the mapped data; the rejection arrives as a thrown FSError, and
// the count check confirms no SETXATTR was sent.
TEST_P(TooLargeValueTest, IsE2BIGAndNothingIsSent)
{
    UntouchedBytes value(GetParam());
    ASSERT_TRUE(value.valid());
    auto setting = volume->setXattr(name("user.big"), value.data(), file, FSSetXattrPolicy::alwaysSet);
    try {
        Concurrency::blockOn(std::move(setting));
        ADD_FAILURE() << "a value the header cannot describe was accepted";
    } catch (const FSKit::FSError& error) {
        EXPECT_EQ(error.posixCode(), E2BIG);
    }
    EXPECT_EQ(count(FUSE_SETXATTR), 0u);
}

// Both sizes lie beyond what a 32-bit size field holds: exactly 2^32, and 2^32 plus one page.
INSTANTIATE_TEST_SUITE_P(Sizes, TooLargeValueTest, ::testing::Values(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 4096),
                         [](const auto& info) { return std::to_string(info.param); });

// With the channel gone, all three calls fail before they would wait for the item's lock.
TEST_F(XattrTest, WithoutAChannelAllFailBeforeTheLock)
{
    // The daemon's Mach service is played by this process, answering every message with an empty
    // reply, while the volume deactivates and drops its channel.
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
    ASSERT_TRUE(await(host->deactivate()).has_value());
    // The holder task takes the item's writing lock and keeps it until the gate resolves, which
    // happens only after the three calls; a call that waited for the lock would stall until the
    // host's hang guard failed the test.
    auto made = CVFoundation::AsyncFuture<void>::makeFuture();
    const auto gate = made.first;
    auto holder = Concurrency::spawn([item = file, gate]() -> Concurrency::Task<void> {
        std::vector<Item::LockStateConstraint> exclusive{Item::LockStateConstraint::writing(item)};
        auto held = Item::withLocks(std::move(exclusive), [gate]() -> Concurrency::Task<void> { co_await gate->wait(); });
        co_await held;
    });
    // Lets the holder take the lock before any call is made.
    Concurrency::waitForIdle();
    EXPECT_EQ(posixCode(await(host->xattrs(file))), ENXIO);
    EXPECT_EQ(posixCode(get("user.a")), ENXIO);
    EXPECT_EQ(posixCode(set("user.a", "one", FSSetXattrPolicy::alwaysSet)), ENXIO);
    // Releases the lock, then waits for the holder to finish so no task outlives the test.
    made.second.resolve();
    Concurrency::blockOn(holder.value());
}

} // namespace
} // namespace CVFSModuleTest
