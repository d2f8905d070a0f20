// DiskImage against a stand-in tool: a script that records its arguments and where its standard
// output goes, prints a chosen output and ends with a chosen status.

#include "Foundation/DiskImage.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <variant>

namespace {

namespace fs = std::filesystem;
using CVFoundation::DiskImage;
using Error = CVFoundation::DiskImage::Error;

// The script saves each argument followed by a NUL byte in "arguments" and resolves its own
// descriptor 1 through /proc into "stdout-target", which tells /dev/null apart from a pipe. It
// then prints "output" if that file exists and exits with the number in "status". The word TERM
// makes it signal itself instead, so the caller sees a death by SIGTERM rather than an exit code.
constexpr const char* fakeToolScript = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\0' "$@" > "$here/arguments"
target=$(readlink /proc/$$/fd/1)
printf '%s\n' "$target" > "$here/stdout-target"
if [ -f "$here/output" ]; then cat "$here/output"; fi
status=$(cat "$here/status")
if [ "$status" = TERM ]; then kill -TERM $$; fi
exit "$status"
)";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// the iterator over an unopened stream is already at its end.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The temporary stream is truncated, written and closed within this one statement, so the content
// is on disk before the next tool run reads it.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// One attached image for listing(): its path and the dev-entry string of each of its system
// entities.
struct Entry {
    std::string imagePath;
    std::vector<std::string> devEntries;
};

// Builds a property list shaped like "info -plist" output: a top dictionary whose "images" array
// holds one dictionary per Entry, and each of those holds a "system-entities" array with one
// dev-entry per device. Strings are pasted in without XML escaping, so paths and devices must not
// contain markup characters.
std::string listing(const std::vector<Entry>& images) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "<key>framework</key><string>ignored</string>\n<key>images</key>\n<array>\n";
    for (const auto& image : images) {
        xml += "<dict><key>image-path</key><string>" + image.imagePath +
               "</string><key>image-type</key><string>read/write</string><key>system-entities</key><array>";
        for (const auto& device : image.devEntries) {
            xml += "<dict><key>content-hint</key><string>x</string><key>dev-entry</key><string>" + device +
                   "</string></dict>";
        }
        xml += "</array></dict>\n";
    }
    return xml + "</array>\n</dict>\n</plist>\n";
}

class DiskImageTest : public ::testing::Test {
protected:
    // The static directory and script are created by the first test only and then shared. Every
    // test afterwards starts by deleting the previous output and argument record and restoring
    // status 0 with empty output.
    void SetUp() override {
        // One stand-in per test process, configured before any disk-image call runs.
        static CVTestProcess::TemporaryDirectory directory;
        // This initializer runs once. It writes the script, makes it executable, points CV_HDIUTIL
        // at it and clears CV_DEV_DIR, all before any DiskImage call can read the environment.
        static const fs::path script = [] {
            const fs::path path = directory / "hdiutil";
            writeFile(path, fakeToolScript);
            ::chmod(path.c_str(), 0755);
            ::setenv("CV_HDIUTIL", path.c_str(), 1);
            ::unsetenv("CV_DEV_DIR");
            return path;
        }();
        // Kept so that the launch-failure test can rename the script away and put it back.
        tool = script;
        here = directory.path();
        fs::remove(here / "output");
        // With no record left over, a call that never launched the tool makes arguments() return
        // an empty list instead of an earlier test's arguments.
        fs::remove(here / "arguments");
        respond("0", "");
    }

    // Both files are rewritten on every call, so each case fully decides the next tool run's
    // result, even when the output is empty.
    void respond(const std::string& status, const std::string& output) const {
        writeFile(here / "status", status);
        writeFile(here / "output", output);
    }

    // Splits the NUL-terminated record back into arguments. For example, "a\0\0b\0" gives "a", ""
    // and "b": start moves 0 to 2 to 3 and stops at the size, 5. The script ends every argument
    // with a NUL, including the last.
    std::vector<std::string> arguments() const {
        const std::string recorded = readFile(here / "arguments");
        std::vector<std::string> list;
        for (std::size_t start = 0; start < recorded.size();) {
            const auto end = recorded.find('\0', start);
            list.push_back(recorded.substr(start, end - start));
            start = end + 1;
        }
        return list;
    }

    // Keeps only the first line of what readlink printed, for example "/dev/null" or a "pipe:"
    // entry.
    std::string standardOutputTarget() const {
        std::string target = readFile(here / "stdout-target");
        return target.substr(0, target.find('\n'));
    }

    fs::path tool;
    fs::path here;
};

// Each path must reach the tool as exactly one argument, with shell metacharacters left alone.
// Only a percent sign followed by two hex digits, in either case, is decoded, and only once:
// "%2541" becomes "%41", not "A". Truncated or non-hex sequences stay literal, and per the table
// "%ff" and "%00" also pass through undecoded.
TEST_F(DiskImageTest, ImagePathsReachTheToolAsOneArgumentWithPercentSequencesDecodedOnce) {
    const struct {
        std::string path;
        std::string argument;
    } cases[] = {
        {"/tmp/images/with space.dmg", "/tmp/images/with space.dmg"},
        {"/tmp/$(touch x);`id`|&'\" *.dmg", "/tmp/$(touch x);`id`|&'\" *.dmg"},
        {"/tmp/%41%62c.dmg", "/tmp/Abc.dmg"},
        {"/tmp/a%20b.dmg", "/tmp/a b.dmg"},
        {"/tmp/%e2%82%AC.dmg", "/tmp/\xE2\x82\xAC.dmg"},
        {"/tmp/%2541.dmg", "/tmp/%41.dmg"},
        {"/tmp/100%.dmg", "/tmp/100%.dmg"},
        {"/tmp/%zz%41.dmg", "/tmp/%zz%41.dmg"},
        {"/tmp/a%4.dmg", "/tmp/a%4.dmg"},
        {"/tmp/end%4", "/tmp/end%4"},
        {"/tmp/%ff.dmg", "/tmp/%ff.dmg"},
        {"/tmp/%00.dmg", "/tmp/%00.dmg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // create is expected to put its size and "-layout NONE" before the path, in that order.
        Concurrency::blockOn(DiskImage::create(c.path, 4096));
        EXPECT_EQ(arguments(), (std::vector<std::string>{"create", "-size", "4096", "-layout", "NONE", c.argument}));

        // attach needs a device line in the tool's output. Without one it throws
        // attachDeviceLookupFailed, as the results test shows.
        respond("0", "/dev/disk4\n");
        Concurrency::blockOn(DiskImage::attach(c.path));
        EXPECT_EQ(arguments(), (std::vector<std::string>{"attach", "-nomount", c.argument}));
        // Clears the device line before the next case's create, which expects empty output.
        respond("0", "");
    }
}

// create and detach send the tool's output to /dev/null, while attach and url read it through a
// pipe. detach passes its name verbatim, even with a "/dev/" prefix and a space. The 8 GiB size
// checks that the size is not cut to 32 bits. url runs "info -plist" without the device name and
// does its matching on the listing.
TEST_F(DiskImageTest, CommandLinesAndWhereTheToolsOutputGoes) {
    const struct {
        std::string name;
        std::function<void()> call;
        std::vector<std::string> arguments;
        std::string standardOutput;
    } cases[] = {
        {"create", [] { Concurrency::blockOn(DiskImage::create("/tmp/a.dmg", 4096)); },
         {"create", "-size", "4096", "-layout", "NONE", "/tmp/a.dmg"}, "/dev/null"},
        {"large create", [] { Concurrency::blockOn(DiskImage::create("/tmp/a.dmg", 8589934592)); },
         {"create", "-size", "8589934592", "-layout", "NONE", "/tmp/a.dmg"}, "/dev/null"},
        {"attach", [] { Concurrency::blockOn(DiskImage::attach("/tmp/a.dmg")); },
         {"attach", "-nomount", "/tmp/a.dmg"}, "pipe:"},
        {"detach", [] { Concurrency::blockOn(DiskImage::detach("disk4")); }, {"detach", "disk4"}, "/dev/null"},
        {"detach as given", [] { Concurrency::blockOn(DiskImage::detach("/dev/disk4 x")); },
         {"detach", "/dev/disk4 x"}, "/dev/null"},
        {"url", [] { Concurrency::blockOn(DiskImage::url("disk4")); }, {"info", "-plist"}, "pipe:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only attach needs output here; the listing that url reads may be empty, and url then
        // yields no path.
        respond("0", c.name == "attach" ? "/dev/disk4\n" : "");
        c.call();
        EXPECT_EQ(arguments(), c.arguments);
        EXPECT_THAT(standardOutputTarget(), ::testing::StartsWith(c.standardOutput));
    }
}

// The Outcome is monostate for operations that return nothing, an optional path for attach and
// url, and the Error when one is thrown. An exit status and a signal number both land in the same
// Error code. attach returns the first non-blank line with surrounding spaces, tabs and CRs
// trimmed, and it fails on a nonzero status even if a device was printed. url yields an empty
// optional, not an error, for a failed or empty listing.
TEST_F(DiskImageTest, StatusesAndOutputsBecomeResultsOrErrors) {
    using Outcome = std::variant<std::monostate, std::optional<fs::path>, Error>;
    const std::string attached = listing({{"/tmp/a.dmg", {"/dev/disk4"}}});
    const struct {
        std::string name;
        std::function<Outcome()> call;
        std::string status;
        std::string output;
        Outcome expected;
    } cases[] = {
        {"create done", [] { Concurrency::blockOn(DiskImage::create("/a", 1)); return Outcome{}; }, "0", "", {}},
        {"create failed", [] { Concurrency::blockOn(DiskImage::create("/a", 1)); return Outcome{}; }, "1", "",
         Error::createFailed(1)},
        {"create killed", [] { Concurrency::blockOn(DiskImage::create("/a", 1)); return Outcome{}; }, "TERM", "",
         Error::createFailed(SIGTERM)},
        {"attach device", [] { return Outcome{Concurrency::blockOn(DiskImage::attach("/a"))}; }, "0",
         "/dev/disk4\t\t\t\n", std::optional<fs::path>("/dev/disk4")},
        {"attach padded", [] { return Outcome{Concurrency::blockOn(DiskImage::attach("/a"))}; }, "0",
         " \r\n/dev/disk5 \n\n", std::optional<fs::path>("/dev/disk5")},
        {"attach ill-formed", [] { return Outcome{Concurrency::blockOn(DiskImage::attach("/a"))}; }, "0",
         "/dev/disk\xFF" "6\n", std::optional<fs::path>("/dev/disk\xEF\xBF\xBD" "6")},
        {"attach failed", [] { return Outcome{Concurrency::blockOn(DiskImage::attach("/a"))}; }, "2",
         "/dev/disk4\n", Error::attachFailed(2)},
        {"attach silent", [] { return Outcome{Concurrency::blockOn(DiskImage::attach("/a"))}; }, "0", "",
         Error::attachDeviceLookupFailed()},
        {"detach done", [] { Concurrency::blockOn(DiskImage::detach("disk4")); return Outcome{}; }, "0", "", {}},
        {"detach failed", [] { Concurrency::blockOn(DiskImage::detach("disk4")); return Outcome{}; }, "1", "",
         Error::detachFailed(1)},
        {"url found", [] { return Outcome{Concurrency::blockOn(DiskImage::url("disk4"))}; }, "0", attached,
         std::optional<fs::path>("/tmp/a.dmg")},
        {"url of a failed listing", [] { return Outcome{Concurrency::blockOn(DiskImage::url("disk4"))}; }, "1",
         attached, std::optional<fs::path>()},
        {"url of an empty listing", [] { return Outcome{Concurrency::blockOn(DiskImage::url("disk4"))}; }, "0", "",
         std::optional<fs::path>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        respond(c.status, c.output);
        // Catching into the same variant lets one EXPECT_EQ compare results and errors alike.
        Outcome outcome;
        try {
            outcome = c.call();
        } catch (const Error& error) {
            outcome = error;
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// A dev-entry matches only when it is exactly "/dev/" followed by the name, so "disk4" matches
// neither "disk4s1" nor "disk44". Images are searched in listing order, and the first match wins
// even when a later image also matches.
TEST_F(DiskImageTest, UrlMatchesOnlyTheWholeDeviceNameAndTakesTheFirstMatch) {
    const struct {
        std::string name;
        std::vector<Entry> images;
        std::string bsdName;
        std::optional<fs::path> expected;
    } cases[] = {
        {"nothing attached", {}, "disk4", std::nullopt},
        {"another device", {{"/i/a.dmg", {"/dev/disk3"}}}, "disk4", std::nullopt},
        {"a slice of the disk", {{"/i/a.dmg", {"/dev/disk4s1"}}}, "disk4", std::nullopt},
        {"the slice itself", {{"/i/a.dmg", {"/dev/disk4s1"}}}, "disk4s1", fs::path("/i/a.dmg")},
        {"a longer number", {{"/i/a.dmg", {"/dev/disk44"}}}, "disk4", std::nullopt},
        {"an image without devices", {{"/i/a.dmg", {}}}, "disk4", std::nullopt},
        {"second entity of second image", {{"/i/a.dmg", {"/dev/disk3"}}, {"/i/b c.dmg", {"/dev/disk4s1", "/dev/disk4"}}},
         "disk4", fs::path("/i/b c.dmg")},
        {"first of two matches", {{"/i/a.dmg", {"/dev/disk4"}}, {"/i/b.dmg", {"/dev/disk4"}}}, "disk4",
         fs::path("/i/a.dmg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        respond("0", listing(c.images));
        EXPECT_EQ(Concurrency::blockOn(DiskImage::url(c.bsdName)), c.expected);
    }
}

// 20000 images make a listing well over 4 MiB, far beyond a pipe's capacity. url must keep reading
// while the tool writes; a reader that waited for the tool to exit first would never finish.
TEST_F(DiskImageTest, UrlReadsAListingFarLargerThanAPipeBuffer) {
    std::vector<Entry> images;
    for (int i = 0; i < 20000; ++i) {
        images.push_back({"/images/image-" + std::to_string(i) + ".dmg", {"/dev/disk" + std::to_string(i)}});
    }
    const std::string text = listing(images);
    // Guards the premise: if the listing were smaller, the test would not exercise a full pipe.
    ASSERT_GT(text.size(), 4u << 20);
    respond("0", text);
    EXPECT_EQ(Concurrency::blockOn(DiskImage::url("disk19999")), fs::path("/images/image-19999.dmg"));
}

// Each case breaks one part of the expected shape: no plist at all, a top-level array, no images
// key, images not an array, an image that is not a dictionary, a missing image-path or
// system-entities, an image-path that is not a string, or an entity without a dev-entry. The
// shared image omits image-type and content-hint, so those keys are not required.
TEST_F(DiskImageTest, AListingOfTheWrongShapeIsADecodingError) {
    const std::string image = "<dict><key>image-path</key><string>/a</string><key>system-entities</key>"
                              "<array><dict><key>dev-entry</key><string>/dev/disk4</string></dict></array></dict>";
    auto wrap = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
    };
    const std::string cases[] = {
        "not a property list",
        wrap("<array>" + image + "</array>"),
        wrap("<dict><key>volumes</key><array/></dict>"),
        wrap("<dict><key>images</key><string>none</string></dict>"),
        wrap("<dict><key>images</key><array><string>x</string></array></dict>"),
        wrap("<dict><key>images</key><array><dict><key>system-entities</key><array/></dict></array></dict>"),
        wrap("<dict><key>images</key><array><dict><key>image-path</key><string>/a</string></dict></array></dict>"),
        wrap("<dict><key>images</key><array><dict><key>image-path</key><integer>1</integer>"
             "<key>system-entities</key><array/></dict></array></dict>"),
        // A malformed image after the one that matches still fails the whole listing.
        wrap("<dict><key>images</key><array>" + image +
             "<dict><key>image-path</key><string>/b</string><key>system-entities</key>"
             "<array><dict><key>content-hint</key><string>x</string></dict></array></dict></array></dict>"),
    };
    for (const auto& output : cases) {
        SCOPED_TRACE(output);
        respond("0", output);
        EXPECT_THROW(Concurrency::blockOn(DiskImage::url("disk4")), DiskImage::DecodingError);
    }
    // The same image alone decodes and matches, so each failure above comes from the part that was
    // altered.
    respond("0", wrap("<dict><key>images</key><array>" + image + "</array></dict>"));
    EXPECT_EQ(Concurrency::blockOn(DiskImage::url("disk4")), fs::path("/a"));
}

// With the script renamed away, launching fails. Each operation must pass on the ENOENT from the
// launch as a system_error instead of reporting a tool failure.
TEST_F(DiskImageTest, AToolThatCannotBeLaunchedFailsEveryOperation) {
    const fs::path away = here / "hdiutil.away";
    fs::rename(tool, away);
    const std::function<void()> calls[] = {
        [] { Concurrency::blockOn(DiskImage::create("/a", 1)); },
        [] { Concurrency::blockOn(DiskImage::attach("/a")); },
        [] { Concurrency::blockOn(DiskImage::detach("disk4")); },
        [] { Concurrency::blockOn(DiskImage::url("disk4")); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no launch error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ENOENT);
        }
    }
    // Later tests reuse the static script path, so the script must be put back.
    fs::rename(away, tool);
}

} // namespace
