// The disk-image tool for Linux, run as a real program against a private device directory.

#include "tests/system/ChildProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <plist/plist.h>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using CVTestProcess::ChildProcess;
using CVTestProcess::Outcome;
using CVTestProcess::TemporaryDirectory;
using ::testing::HasSubstr;

// Holds one entry of the "info -plist" output: the image path and the dev-entry strings of its
// system entities. Entries are compared as a whole.
struct ListedImage {
    std::string imagePath;
    std::vector<std::string> devEntries;
    bool operator==(const ListedImage&) const = default;
};

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because the
// failed stream produces no characters.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

class HdiutilTest : public ::testing::Test {
protected:
    // Every run here passes the test's own device directory through CV_DEV_DIR, so the tool
    // creates and removes nodes only inside the temporary folder.
    Outcome run(const std::vector<std::string>& arguments) const {
        return CVTestProcess::runProgram(CV_HDIUTIL_PROGRAM, arguments, environment());
    }

    std::map<std::string, std::string> environment() const { return {{"CV_DEV_DIR", devices.string()}}; }

    // Creates a 4096-byte image with no partition layout. A failure is recorded, but the path is
    // returned anyway.
    fs::path makeImage(const std::string& name) const {
        const fs::path image = root / name;
        const auto outcome = run({"create", "-size", "4096", "-layout", "NONE", image.string()});
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
        return image;
    }

    // Attaches and returns the printed device path, trimmed.
    std::string attach(const fs::path& image) const {
        const auto outcome = run({"attach", "-nomount", image.string()});
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
        EXPECT_EQ(outcome.output.back(), '\n');
        // The tool prints the device path followed by a tab and a newline. Cutting at the first
        // tab or newline leaves just the path, so ".../dev/disk0\t\n" becomes ".../dev/disk0".
        return outcome.output.substr(0, outcome.output.find_first_of("\t\n"));
    }

    std::string node(const std::string& name) const { return (devices / name).string(); }

    // Directory iteration order is unspecified, so the names are sorted before they are compared
    // with fixed lists.
    std::vector<std::string> deviceNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(devices)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Parses the XML plist with libplist. A missing root or a missing images array is recorded as
    // a failure and yields an empty list rather than a null dereference.
    std::vector<ListedImage> listing() const {
        const auto outcome = run({"info", "-plist"});
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
        plist_t root = nullptr;
        plist_from_xml(outcome.output.data(), static_cast<uint32_t>(outcome.output.size()), &root);
        EXPECT_NE(root, nullptr) << outcome.output;
        std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
        std::vector<ListedImage> images;
        plist_t array = root ? plist_dict_get_item(root, "images") : nullptr;
        EXPECT_TRUE(PLIST_IS_ARRAY(array));
        for (uint32_t i = 0; array && i < plist_array_get_size(array); ++i) {
            plist_t image = plist_array_get_item(array, i);
            // plist_get_string_ptr points into the tree, so each string is copied into a
            // std::string here, before owner frees the tree on return.
            ListedImage listed{plist_get_string_ptr(plist_dict_get_item(image, "image-path"), nullptr), {}};
            plist_t entities = plist_dict_get_item(image, "system-entities");
            for (uint32_t j = 0; j < plist_array_get_size(entities); ++j) {
                plist_t entity = plist_array_get_item(entities, j);
                listed.devEntries.emplace_back(plist_get_string_ptr(plist_dict_get_item(entity, "dev-entry"), nullptr));
            }
            images.push_back(std::move(listed));
        }
        return images;
    }

    TemporaryDirectory directory;
    // Members initialise in declaration order, so the temporary directory exists before root is
    // resolved. canonical resolves symlinks in its path, so root matches the absolute image paths
    // the tool links and prints.
    fs::path root = fs::canonical(directory.path());
    // The dev folder is created before any test body runs, so attach and info have a device
    // directory unless a test removes it.
    fs::path devices = [this] {
        fs::create_directory(root / "dev");
        return root / "dev";
    }();
};

TEST_F(HdiutilTest, CreateMakesZeroFilledImageOfTheGivenSize) {
    const struct {
        std::string size;
        std::uintmax_t bytes;
    } cases[] = {{"4096", 4096}, {"1", 1}, {"8k", 8192}, {"2m", 2 << 20}, {"512b", 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path image = root / ("image " + c.size + ".dmg");
        const auto outcome = run({"create", "-size", c.size, "-layout", "NONE", image.string()});
        ASSERT_EQ(outcome.status, 0) << outcome.errorOutput;
        ASSERT_EQ(fs::file_size(image), c.bytes);
        const std::string content = readFile(image);
        EXPECT_TRUE(std::all_of(content.begin(), content.end(), [](char b) { return b == 0; }));
    }
}

TEST_F(HdiutilTest, CreateRejectsBadCommandLinesWithoutMakingAFile) {
    const fs::path image = root / "x.dmg";
    // Each case is expected to fail with usage status 2. The cases cover a zero, non-numeric or
    // negative size, an unknown or doubled suffix, sizes that overflow, an unsupported layout, the
    // -fs option, a missing size or path, an extra path, an unknown verb and no arguments at all.
    const std::vector<std::vector<std::string>> cases = {
        {"create", "-size", "0", "-layout", "NONE", image},
        {"create", "-size", "abc", "-layout", "NONE", image},
        {"create", "-size", "-4096", "-layout", "NONE", image},
        {"create", "-size", "12q", "-layout", "NONE", image},
        {"create", "-size", "8kk", "-layout", "NONE", image},
        {"create", "-size", "99999999999999999999", "-layout", "NONE", image},
        {"create", "-size", "17179869184g", "-layout", "NONE", image},
        {"create", "-size", "4096", "-layout", "GPTSPUD", image},
        {"create", "-layout", "NONE", image},
        {"create", "-size", "4096", "-layout", "NONE"},
        {"create", "-size", "4096", "-layout", "NONE", image, image},
        {"create", "-size", "4096", "-fs", "HFS+", image},
        {"create", "-size"},
        {"format", image},
        {},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_THAT(outcome.errorOutput, HasSubstr("usage"));
        // Every case uses the same path, so checking after each one also shows that no earlier
        // failure left a file behind.
        EXPECT_FALSE(fs::exists(image));
    }
}

// Creating over an existing file fails with status 1 and the system's "File exists" message, and
// the file keeps its bytes.
TEST_F(HdiutilTest, CreateNeverOverwritesAnExistingFile) {
    const fs::path image = root / "mine.dmg";
    writeFile(image, "user data");
    const auto outcome = run({"create", "-size", "4096", "-layout", "NONE", image.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.errorOutput, HasSubstr("File exists"));
    EXPECT_EQ(readFile(image), "user data");
}

TEST_F(HdiutilTest, AttachTakesTheLowestFreeNameAndLinksBothNodesToTheImage) {
    const fs::path first = makeImage("first.dmg");
    const fs::path second = makeImage("second one.dmg");
    const fs::path third = makeImage("third.dmg");

    EXPECT_EQ(attach(first), node("disk0"));
    EXPECT_EQ(attach(second), node("disk1"));
    EXPECT_EQ(fs::read_symlink(devices / "disk1"), second);
    EXPECT_EQ(fs::read_symlink(devices / "rdisk1"), second);

    // Names are taken lowest-free-first. After disk0 is detached, the third image reuses disk0
    // rather than taking disk2, and both of its links point at the absolute image path.
    ASSERT_EQ(run({"detach", "disk0"}).status, 0);
    EXPECT_EQ(attach(third), node("disk0"));
    EXPECT_EQ(fs::read_symlink(devices / "disk0"), third);
    EXPECT_EQ(fs::read_symlink(devices / "rdisk0"), third);
    // Only the two pairs remain, which shows that detach removed both disk0 and rdisk0 before the
    // reattach created them again.
    EXPECT_EQ(deviceNames(), (std::vector<std::string>{"disk0", "disk1", "rdisk0", "rdisk1"}));
}

TEST_F(HdiutilTest, AttachPrintsTheDevicePathThenATabAndALineEnd) {
    const auto outcome = run({"attach", "-nomount", makeImage("a.dmg").string()});
    ASSERT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, node("disk0") + "\t\n");
}

TEST_F(HdiutilTest, AttachOfARelativePathLinksTheResolvedImage) {
    const fs::path image = makeImage("relative.dmg");
    // env -C runs the tool from root. The relative "./relative.dmg" must therefore be resolved to
    // the absolute image path before it is linked.
    const auto outcome = CVTestProcess::runProgram(
        "/usr/bin/env", {"-C", root.string(), CV_HDIUTIL_PROGRAM, "attach", "-nomount", "./relative.dmg"},
        environment());
    ASSERT_EQ(outcome.status, 0) << outcome.errorOutput;
    EXPECT_EQ(fs::read_symlink(devices / "disk0"), image);
}

// The device nodes are symlinks. Bytes written through disk0 land in the image file and can be
// read back through rdisk0, and chmod follows the link, so it changes the image's own mode.
TEST_F(HdiutilTest, BytesAndModesGoThroughTheDeviceNodesToTheImage) {
    const fs::path image = makeImage("data.dmg");
    attach(image);
    {
        // The stream closes at the end of this block, which flushes the bytes before the image is
        // read.
        std::fstream device(devices / "disk0", std::ios::in | std::ios::out | std::ios::binary);
        device.write("0123456789abcdef", 16);
    }
    const std::string content = readFile(image);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content.substr(0, 16), "0123456789abcdef");
    EXPECT_EQ(readFile(devices / "rdisk0").substr(0, 16), "0123456789abcdef");

    ASSERT_EQ(::chmod((devices / "rdisk0").c_str(), 0666), 0);
    struct stat info {};
    ASSERT_EQ(::stat(image.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

TEST_F(HdiutilTest, AttachFailsForWhatIsNotAnImageAndMakesNoNode) {
    fs::create_directory(root / "folder");
    // A missing file or a directory fails with status 1. Attaching without -nomount, with no path,
    // or with -readonly is a usage error with status 2. No case prints anything or leaves a node.
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"attach", "-nomount", (root / "missing.dmg").string()}, 1},
        {{"attach", "-nomount", (root / "folder").string()}, 1},
        {{"attach", makeImage("unmountable.dmg").string()}, 2},
        {{"attach", "-nomount"}, 2},
        {{"attach", "-nomount", "-readonly", makeImage("other.dmg").string()}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_TRUE(outcome.output.empty());
        EXPECT_TRUE(deviceNames().empty());
    }
}

TEST_F(HdiutilTest, AttachFailsWithoutADeviceDirectory) {
    const fs::path image = makeImage("a.dmg");
    // With the dev folder removed, attach fails with status 1, names the device directory in its
    // error, and prints no path.
    fs::remove(devices);
    const auto outcome = run({"attach", "-nomount", image.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.errorOutput, HasSubstr("device directory"));
    EXPECT_TRUE(outcome.output.empty());
}

TEST_F(HdiutilTest, DetachRemovesBothNodesAndKeepsTheImage) {
    // Detach accepts either a bare name or the full node path, for disk and rdisk alike. Each form
    // removes both links and leaves the image file in place.
    const std::vector<std::string> names = {"disk0", "rdisk0", (devices / "disk0").string(),
                                            (devices / "rdisk0").string()};
    const fs::path image = makeImage("kept.dmg");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        attach(image);
        const auto outcome = run({"detach", name});
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
        EXPECT_TRUE(deviceNames().empty());
        EXPECT_TRUE(fs::is_regular_file(image));
    }
}

TEST_F(HdiutilTest, DetachRefusesWhatIsNotOneOfItsDevicesAndRemovesNothing) {
    attach(makeImage("attached.dmg"));
    // A look-alike device in another folder and a plain file named like a device here.
    fs::create_directory(root / "elsewhere");
    fs::create_symlink(root / "attached.dmg", root / "elsewhere" / "disk0");
    writeFile(devices / "disk7", "not a link");

    // Non-existent, plain-file, partition, bare-prefix, zero-padded, foreign-named, path-escaping
    // and outside-directory devices all fail with status 1. An option or an empty name is a usage
    // error. Every case leaves all three nodes, and the look-alike outside the directory, in
    // place.
    const struct {
        std::string device;
        int status;
    } cases[] = {
        {"disk5", 1}, {"disk7", 1}, {"disk0s1", 1}, {"disk", 1}, {"disk00", 1}, {"rdisk", 1},
        {"sda", 1}, {"../disk0", 1}, {(root / "elsewhere" / "disk0").string(), 1},
        {(root / "missing" / "disk0").string(), 1}, {"-force", 2}, {"", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(run({"detach", c.device}).status, c.status);
        EXPECT_EQ(deviceNames(), (std::vector<std::string>{"disk0", "disk7", "rdisk0"}));
        EXPECT_TRUE(fs::is_symlink(root / "elsewhere" / "disk0"));
    }
    // Naming two devices is a usage error.
    EXPECT_EQ(run({"detach", "disk0", "disk1"}).status, 2);
}

TEST_F(HdiutilTest, InfoListsEachDeviceWithItsImageInNumberOrder) {
    EXPECT_TRUE(listing().empty());

    std::vector<fs::path> images;
    // Eleven images create disk0 to disk10, so number order must place disk10 after disk9, where a
    // string sort would put it after disk1. disk3 is then detached to leave a gap, and the plain
    // file named disk42 must not be listed.
    for (int i = 0; i < 11; ++i) {
        images.push_back(makeImage("image " + std::to_string(i) + ".dmg"));
        attach(images.back());
    }
    ASSERT_EQ(run({"detach", "disk3"}).status, 0);
    writeFile(devices / "disk42", "a plain file is no device");

    std::vector<ListedImage> expected;
    for (int i = 0; i < 11; ++i) {
        if (i != 3) {
            expected.push_back({images[i].string(), {node("disk" + std::to_string(i))}});
        }
    }
    EXPECT_EQ(listing(), expected);

    const auto text = run({"info"});
    EXPECT_EQ(text.status, 0);
    // In the text form, the image-path line is followed directly by a line holding the device
    // path.
    EXPECT_THAT(text.output, HasSubstr("image-path      : " + images[10].string() + "\n" + node("disk10")));
}

TEST_F(HdiutilTest, InfoFailsWithoutADeviceDirectory) {
    // Without the device directory, info fails with status 1 and prints nothing, not even an empty
    // plist.
    fs::remove(devices);
    const auto outcome = run({"info", "-plist"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.output.empty());
}

TEST_F(HdiutilTest, ConcurrentAttachesNeverShareAName) {
    constexpr int count = 24;
    std::vector<fs::path> images;
    for (int i = 0; i < count; ++i) {
        images.push_back(makeImage("concurrent-" + std::to_string(i) + ".dmg"));
    }
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& image : images) {
        // All 24 attaches run at once as separate processes. Distinct printed paths show that no
        // two of them claimed the same name, and because names fill lowest-first, together they
        // occupy exactly disk0 to disk23.
        children.push_back(std::make_unique<ChildProcess>(
            CV_HDIUTIL_PROGRAM, std::vector<std::string>{"attach", "-nomount", image.string()}, environment()));
    }
    std::set<std::string> printed;
    for (auto& child : children) {
        const auto outcome = child->wait();
        ASSERT_EQ(outcome.status, 0) << outcome.errorOutput;
        printed.insert(outcome.output.substr(0, outcome.output.find('\t')));
    }
    ASSERT_EQ(printed.size(), static_cast<std::size_t>(count));

    std::set<fs::path> linked;
    for (int i = 0; i < count; ++i) {
        const std::string name = "disk" + std::to_string(i);
        EXPECT_TRUE(printed.contains(node(name))) << name;
        // Each disk and its rdisk link to the same image. The set of link targets must equal the
        // set of images, so no image was linked twice and none was left out.
        EXPECT_EQ(fs::read_symlink(devices / name), fs::read_symlink(devices / ("r" + name)));
        linked.insert(fs::read_symlink(devices / name));
    }
    EXPECT_EQ(linked, std::set<fs::path>(images.begin(), images.end()));
}

} // namespace
