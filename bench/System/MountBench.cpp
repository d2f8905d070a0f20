// The whole stack's speed on a real mount (kernel -> fsmodule-ext -> volume -> socket -> the
// file-system process double passing a tmpfs directory through), beside the same directory
// mounted by bindfs and beside direct access to it, in one run.
//
//   MountBench [--passes N] [--reads N] [--iterations N] [--only GROUP,...] [--perf DIRECTORY]
//
// --only measures these groups alone: stat, random, sequential, single (one operation at a time),
// everyday (work on a tree), hop (the least two hops can cost here, below).
// With --perf, each measurement on our mount is recorded by `perf record -g` and counted by
// `perf stat -e context-switches` on fsmodule-ext and the file-system process, into DIRECTORY,
// and the CPU time and context switches of fsmodule-ext per round trip the file-system process
// served (its replies, counted as its sendmsg calls) are printed for each measurement.
//
// How each measurement keeps the kernel's caches from answering, the same way on every path:
// - stat: each pass is a fresh mount, so every stat of the 10,000 files is a lookup the file
//   system answers (direct access to tmpfs has no other cache than its own dentries);
// - 4 KiB random reads: O_DIRECT, so every read goes to the file system;
// - 1 MiB sequential reads: buffered, so readahead works as for any reader, after the written
//   file's pages are dropped (POSIX_FADV_DONTNEED) and checked gone (mincore);
// - 1 MiB sequential writes: buffered, fsync before the clock stops;
// - one operation at a time (chmod, utime, 4 KiB pwrite, open+close, create+unlink, mkdir+rmdir):
//   each of these reaches the file system on every call (no writeback cache); the mean of
//   --iterations calls;
// - everyday work on a tree of a few hundred header files (extracting its tarball, git init, add
//   and commit, git status, grep -r, find | xargs stat, rm -rf), each as a shell command; what the
//   kernel caches between the steps it caches alike on every path.
// - hop: chmod, which each path answers in two hops in series (kernel to the forwarding process,
//   that process to the one doing the work), on our stack and on the bare forwarder (one thread,
//   blocking reads, no other code): the latency, and the forwarding process's CPU time and context
//   switches per chmod, from /proc. What the bare forwarder spends is this machine's floor.
// Each figure is the best of the passes (the least disturbed by the other work on the machine).
// Needs /dev/fuse; skips bindfs with a message when it is not installed.

#include "tests/system/MountedVolume.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int statFiles = 10'000;
constexpr std::size_t randomFileSize = std::size_t{256} << 20;
constexpr std::size_t sequentialFileSize = std::size_t{1} << 30;
constexpr std::size_t smallBlock = 4096;
constexpr std::size_t largeBlock = std::size_t{1} << 20;

std::atomic<bool> stopping{false};

void checkStopping()
{
    if (stopping.load()) throw std::runtime_error("interrupted");
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

class File {
public:
    File(const fs::path& path, int flags, mode_t mode = 0644) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode))
    {
        if (fd_ < 0) fail("open " + path.string());
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// A buffer aligned for O_DIRECT.
struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t size) : bytes(static_cast<char*>(std::aligned_alloc(4096, size)))
    {
        if (!bytes) throw std::bad_alloc();
        std::memset(bytes.get(), 0x5a, size);
    }
    struct Free {
        void operator()(char* pointer) const { std::free(pointer); }
    };
    std::unique_ptr<char, Free> bytes;
};

// A fresh directory on tmpfs, removed with everything in it.
class TmpfsDirectory {
public:
    TmpfsDirectory()
    {
        std::string pattern = "/dev/shm/corvane-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp on /dev/shm");
        path_ = pattern;
        struct statfs info {};
        if (::statfs(path_.c_str(), &info) != 0 || info.f_type != TMPFS_MAGIC) {
            fs::remove_all(path_);
            throw std::runtime_error("/dev/shm is not a tmpfs here");
        }
    }
    TmpfsDirectory(const TmpfsDirectory&) = delete;
    TmpfsDirectory& operator=(const TmpfsDirectory&) = delete;
    ~TmpfsDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Operations per second.
double statAll(const fs::path& root)
{
    const auto start = Clock::now();
    struct stat info {};
    for (int index = 0; index < statFiles; ++index) {
        const auto path = root / "many" / std::to_string(index);
        if (::stat(path.c_str(), &info) != 0) fail("stat " + path.string());
    }
    return statFiles / secondsSince(start);
}

// Operations per second.
double randomReads(const fs::path& root, int count)
{
    const File file(root / "random", O_RDONLY | O_DIRECT);
    AlignedBuffer buffer(smallBlock);
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> block(0, randomFileSize / smallBlock - 1);
    const auto start = Clock::now();
    for (int index = 0; index < count; ++index) {
        const auto offset = static_cast<off_t>(block(random) * smallBlock);
        if (::pread(file.get(), buffer.bytes.get(), smallBlock, offset) != static_cast<ssize_t>(smallBlock)) {
            fail("pread of 4 KiB at " + std::to_string(offset));
        }
    }
    return count / secondsSince(start);
}

// GiB per second.
double sequentialWrite(const fs::path& path)
{
    const File file(path, O_WRONLY | O_CREAT | O_TRUNC);
    AlignedBuffer buffer(largeBlock);
    const auto start = Clock::now();
    for (std::size_t written = 0; written < sequentialFileSize; written += largeBlock) {
        checkStopping();
        if (::write(file.get(), buffer.bytes.get(), largeBlock) != static_cast<ssize_t>(largeBlock)) fail("write");
    }
    if (::fsync(file.get()) != 0) fail("fsync");
    return 1.0 / secondsSince(start);
}

// Pages of `path` in the page cache.
std::size_t residentPages(const fs::path& path)
{
    const File file(path, O_RDONLY);
    void* mapped = ::mmap(nullptr, sequentialFileSize, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) fail("mmap " + path.string());
    const std::size_t pages = sequentialFileSize / 4096;
    std::vector<unsigned char> resident(pages);
    const int checked = ::mincore(mapped, sequentialFileSize, resident.data());
    ::munmap(mapped, sequentialFileSize);
    if (checked != 0) fail("mincore");
    return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; }));
}

// GiB per second; the file's cached pages are dropped first unless it lives on tmpfs itself.
double sequentialRead(const fs::path& path, bool dropCache)
{
    if (dropCache) {
        const File file(path, O_RDONLY);
        if (::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) fail("posix_fadvise");
        if (const auto left = residentPages(path); left != 0) {
            throw std::runtime_error(std::to_string(left) + " pages of " + path.string() + " stay cached");
        }
    }
    const File file(path, O_RDONLY);
    AlignedBuffer buffer(largeBlock);
    std::size_t total = 0;
    const auto start = Clock::now();
    while (true) {
        const ssize_t count = ::read(file.get(), buffer.bytes.get(), largeBlock);
        if (count < 0) fail("read");
        if (count == 0) break;
        total += static_cast<std::size_t>(count);
    }
    const double seconds = secondsSince(start);
    if (total != sequentialFileSize) throw std::runtime_error("read " + std::to_string(total) + " bytes back");
    return static_cast<double>(total) / (1 << 30) / seconds;
}

// Microseconds per call, the mean over `count` calls of `step(index)`.
template <class Step>
double meanMicroseconds(int count, Step step)
{
    const auto start = Clock::now();
    for (int index = 0; index < count; ++index) step(index);
    return secondsSince(start) * 1e6 / count;
}

void check(int result, const std::string& what)
{
    if (result != 0) fail(what);
}

// One file-system operation at a time, on a file or name of its own in `root`.
struct SingleOperation {
    const char* name;
    double (*run)(const fs::path& root, int count);
};

const SingleOperation singleOperations[] = {
    {"chmod",
     [](const fs::path& root, int count) {
         const auto path = root / "single";
         { const File made(path, O_WRONLY | O_CREAT); }
         const double result = meanMicroseconds(count, [&](int index) {
             check(::chmod(path.c_str(), index % 2 ? 0600 : 0644), "chmod " + path.string());
         });
         fs::remove(path);
         return result;
     }},
    {"utime",
     [](const fs::path& root, int count) {
         const auto path = root / "single";
         { const File made(path, O_WRONLY | O_CREAT); }
         const double result = meanMicroseconds(count, [&](int index) {
             const timespec times[2] = {{index, 0}, {index, 0}};
             check(::utimensat(AT_FDCWD, path.c_str(), times, 0), "utimensat " + path.string());
         });
         fs::remove(path);
         return result;
     }},
    {"pwrite 4 KiB",
     [](const fs::path& root, int count) {
         const auto path = root / "single";
         double result = 0;
         {
             const File file(path, O_WRONLY | O_CREAT);
             const AlignedBuffer buffer(smallBlock);
             result = meanMicroseconds(count, [&](int index) {
                 const auto offset = static_cast<off_t>((index % 256) * smallBlock);
                 if (::pwrite(file.get(), buffer.bytes.get(), smallBlock, offset) != static_cast<ssize_t>(smallBlock)) {
                     fail("pwrite of 4 KiB");
                 }
             });
         }
         fs::remove(path);
         return result;
     }},
    {"open + close",
     [](const fs::path& root, int count) {
         const auto path = root / "single";
         { const File made(path, O_WRONLY | O_CREAT); }
         const double result = meanMicroseconds(count, [&](int) { const File opened(path, O_RDONLY); });
         fs::remove(path);
         return result;
     }},
    {"create + unlink",
     [](const fs::path& root, int count) {
         const auto path = root / "single";
         return meanMicroseconds(count, [&](int) {
             { const File made(path, O_WRONLY | O_CREAT | O_EXCL); }
             check(::unlink(path.c_str()), "unlink " + path.string());
         });
     }},
    {"mkdir + rmdir",
     [](const fs::path& root, int count) {
         const auto path = root / "single";
         return meanMicroseconds(count, [&](int) {
             check(::mkdir(path.c_str(), 0755), "mkdir " + path.string());
             check(::rmdir(path.c_str()), "rmdir " + path.string());
         });
     }},
};
constexpr std::size_t singleOperationCount = std::size(singleOperations);

// A shell command run in `directory`; seconds.
double timedShell(const fs::path& directory, const std::string& command, bool anyExitStatus = false)
{
    const std::map<std::string, std::string> environment{
        {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"LC_ALL", "C"}};
    const auto start = Clock::now();
    const auto outcome = CVTestProcess::runProgram("/bin/sh", {"-c", "cd '" + directory.string() + "' && " + command}, environment);
    const double seconds = secondsSince(start);
    // grep's 1 (nothing found) is a result, not a failure; 2 or more is.
    if (outcome.status != 0 && !(anyExitStatus && outcome.status == 1)) {
        throw std::runtime_error("`" + command + "` in " + directory.string() + " ended with " +
                                 std::to_string(outcome.status) + ": " + outcome.errorOutput);
    }
    return seconds;
}

// One step of everyday work on the tree at `root`/tree, made from the tarball at `tarball`.
struct EverydayStep {
    const char* name;
    std::string command; // run in `root`; TARBALL stands for the tarball's path
    bool anyExitStatus = false;
};

const std::vector<EverydayStep>& everydaySteps()
{
    static const std::vector<EverydayStep> steps{
        {"extract the tarball", "mkdir tree && tar -xf TARBALL -C tree"},
        {"git init, add -A, commit",
         "cd tree && git init -q && git add -A && git -c user.name=bench -c user.email=bench@localhost commit -q -m tree"},
        {"git status", "cd tree && git status --porcelain >/dev/null"},
        {"grep -r", "grep -r -c ioctl tree >/dev/null", true},
        {"find | xargs stat", "find tree -print0 | xargs -0 stat >/dev/null"},
        {"rm -rf", "rm -rf tree"},
    };
    return steps;
}

// A tarball of the first few hundred header files of the machine's kernel headers, in a tmpfs
// directory of its own; the tree every path extracts.
class SourceTarball {
public:
    static constexpr std::size_t fileCount = 480;

    SourceTarball()
    {
        const fs::path headers = "/usr/include/linux";
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(headers)) {
            if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), "/usr/include").string());
        }
        if (files.size() < fileCount) throw std::runtime_error("fewer than " + std::to_string(fileCount) + " files in " + headers.string());
        std::sort(files.begin(), files.end());
        files.resize(fileCount);
        std::ofstream list(directory_.path() / "files");
        for (const auto& file : files) list << file << '\n';
        list.close();
        const auto outcome = CVTestProcess::runProgram(
            "/usr/bin/tar", {"-cf", path().string(), "-C", "/usr/include", "-T", (directory_.path() / "files").string()});
        if (outcome.status != 0) throw std::runtime_error("tar: " + outcome.errorOutput);
    }
    fs::path path() const { return directory_.path() / "tree.tar"; }

private:
    TmpfsDirectory directory_;
};

// Counts from `perf stat -x,` output, by event name.
std::map<std::string, double> perfCounts(const fs::path& file)
{
    std::map<std::string, double> counts;
    std::ifstream input(file);
    std::string line;
    while (std::getline(input, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::stringstream splitting(line);
        for (std::string field; std::getline(splitting, field, ',');) fields.push_back(field);
        if (fields.size() < 3) continue;
        try {
            counts[fields[2]] = std::stod(fields[0]);
        } catch (const std::exception&) {
            // "<not counted>" and the like: the event is left out.
        }
    }
    return counts;
}

// perf attached to our programs for one measurement; nothing without a directory. Besides the
// profile it prints fsmodule-ext's CPU time and context switches per round trip the file-system
// process served.
class Profiler {
public:
    Profiler(std::optional<fs::path> directory, pid_t extension, pid_t fileSystemProcess)
        : directory_(std::move(directory)), extension_(std::to_string(extension)), fileSystemProcess_(std::to_string(fileSystemProcess)) {}

    template <class Step>
    double operator()(const std::string& name, Step step)
    {
        if (!directory_) return step();
        const auto output = [&](const std::string& kind) { return (*directory_ / (name + "." + kind)).string(); };
        const auto both = extension_ + "," + fileSystemProcess_;
        CVTestProcess::ChildProcess record("/usr/bin/perf", {"record", "-g", "-o", output("data"), "-p", both});
        CVTestProcess::ChildProcess count("/usr/bin/perf", {"stat", "--per-thread", "-e", "context-switches,task-clock", "-o", output("stat"), "-p", both});
        CVTestProcess::ChildProcess extension("/usr/bin/perf", {"stat", "-x,", "-e", "task-clock,context-switches", "-o", output("extension.csv"), "-p", extension_});
        CVTestProcess::ChildProcess replies("/usr/bin/perf", {"stat", "-x,", "-e", "syscalls:sys_enter_sendmsg", "-o", output("replies.csv"), "-p", fileSystemProcess_});
        // perf says nothing when it has attached; what it misses of the start is a small part of the step.
        const double result = step();
        for (auto* perf : {&record, &count, &extension, &replies}) perf->signal(SIGINT);
        for (auto* perf : {&record, &count, &extension, &replies}) perf->wait();
        auto spent = perfCounts(output("extension.csv"));
        const double roundTrips = perfCounts(output("replies.csv"))["syscalls:sys_enter_sendmsg"];
        if (roundTrips > 0) {
            std::printf("  %-28s fsmodule-ext per round trip: %7.1f us CPU, %5.2f context switches (%.0f round trips)\n",
                        name.c_str(), spent["task-clock"] * 1000 / roundTrips, spent["context-switches"] / roundTrips, roundTrips);
            std::fflush(stdout);
        }
        return result;
    }

private:
    std::optional<fs::path> directory_;
    std::string extension_;
    std::string fileSystemProcess_;
};

struct Figures {
    double stats = 0;
    double reads = 0;
    double writeGiB = 0;
    double readGiB = 0;
    std::array<double, singleOperationCount> microseconds{}; // per single operation, as listed
    std::vector<double> everydaySeconds = std::vector<double>(everydaySteps().size());

    void keepBest(const Figures& other)
    {
        stats = std::max(stats, other.stats);
        reads = std::max(reads, other.reads);
        writeGiB = std::max(writeGiB, other.writeGiB);
        readGiB = std::max(readGiB, other.readGiB);
        const auto least = [](double kept, double next) { return kept == 0 ? next : std::min(kept, next); };
        for (std::size_t index = 0; index < microseconds.size(); ++index) {
            microseconds[index] = least(microseconds[index], other.microseconds[index]);
        }
        for (std::size_t index = 0; index < everydaySeconds.size(); ++index) {
            everydaySeconds[index] = least(everydaySeconds[index], other.everydaySeconds[index]);
        }
    }
};

// The groups of measurements, as --only names them.
const std::vector<std::string> measurementGroups{"stat", "random", "sequential", "single", "everyday", "hop"};

struct Workload {
    int reads;
    int iterations;
    fs::path tarball;
    std::vector<std::string> groups = measurementGroups; // the groups measured

    bool includes(const std::string& group) const { return std::find(groups.begin(), groups.end(), group) != groups.end(); }
};

std::string fileNamed(const char* name)
{
    std::string file = name;
    for (auto& character : file) {
        if (!std::isalnum(static_cast<unsigned char>(character))) character = '-';
    }
    return file;
}

Figures measure(const fs::path& root, const Workload& workload, bool viaFUSE, Profiler profile = {std::nullopt, 0, 0})
{
    Figures figures;
    if (workload.includes("stat")) {
        checkStopping();
        figures.stats = profile("stat", [&] { return statAll(root); });
    }
    if (workload.includes("random")) {
        checkStopping();
        figures.reads = profile("random-read", [&] { return randomReads(root, workload.reads); });
    }
    if (workload.includes("sequential")) {
        checkStopping();
        const auto sequential = root / "sequential";
        figures.writeGiB = profile("sequential-write", [&] { return sequentialWrite(sequential); });
        checkStopping();
        figures.readGiB = profile("sequential-read", [&] { return sequentialRead(sequential, viaFUSE); });
        fs::remove(sequential);
    }
    for (std::size_t index = 0; index < singleOperationCount && workload.includes("single"); ++index) {
        checkStopping();
        const auto& operation = singleOperations[index];
        figures.microseconds[index] = profile(fileNamed(operation.name), [&] { return operation.run(root, workload.iterations); });
    }
    const auto& steps = everydaySteps();
    for (std::size_t index = 0; index < steps.size() && workload.includes("everyday"); ++index) {
        checkStopping();
        auto command = steps[index].command;
        if (const auto at = command.find("TARBALL"); at != std::string::npos) {
            command.replace(at, 7, "'" + workload.tarball.string() + "'");
        }
        figures.everydaySeconds[index] =
            profile(fileNamed(steps[index].name), [&] { return timedShell(root, command, steps[index].anyExitStatus); });
    }
    return figures;
}

void prepare(const fs::path& served)
{
    fs::create_directory(served / "many");
    for (int index = 0; index < statFiles; ++index) {
        const File touched(served / "many" / std::to_string(index), O_WRONLY | O_CREAT);
    }
    const File file(served / "random", O_WRONLY | O_CREAT);
    std::vector<std::uint64_t> bytes(largeBlock / sizeof(std::uint64_t));
    std::mt19937_64 random(7);
    for (std::size_t written = 0; written < randomFileSize; written += largeBlock) {
        for (auto& word : bytes) word = random();
        if (::write(file.get(), bytes.data(), largeBlock) != static_cast<ssize_t>(largeBlock)) fail("write random");
    }
}

// A FUSE server other than ours (bindfs, the bare forwarder) in the foreground on a mount point
// of its own, named `name`, unmounted and ended with its owner. The mount point follows
// `arguments` on its command line.
class OtherMount {
public:
    OtherMount(const CVTestProcess::SystemEnvironment& environment, const std::string& name, const std::string& program,
               std::vector<std::string> arguments)
    {
        fs::create_directory(environment.root() / name);
        mountPoint_ = fs::canonical(environment.root() / name);
        arguments.push_back(mountPoint_.string());
        process_.emplace(program, std::map<std::string, std::string>{}, arguments);
        if (!CVTestProcess::waitForMount(mountPoint_, true, process_->process())) {
            process_->stop();
            throw std::runtime_error(program + " did not mount: " + process_->errorOutput());
        }
    }
    OtherMount(const OtherMount&) = delete;
    OtherMount& operator=(const OtherMount&) = delete;
    ~OtherMount()
    {
        if (CVTestProcess::isMounted(mountPoint_)) {
            CVTestProcess::runProgram("/usr/bin/fusermount3", {"-u", "-z", mountPoint_.string()});
        }
        if (!process_->waitForExit()) process_->stop();
    }
    const fs::path& mountPoint() const { return mountPoint_; }
    pid_t pid() const { return process_->pid(); }

private:
    fs::path mountPoint_;
    std::optional<CVTestProcess::ServiceProcess> process_;
};

// CPU time and context switches of every thread a process has now.
struct ProcessUsage {
    double cpuMicroseconds = 0;
    double contextSwitches = 0;

    static ProcessUsage of(pid_t pid)
    {
        ProcessUsage usage;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::ifstream schedule(task.path() / "schedstat");
            double nanoseconds = 0;
            if (schedule >> nanoseconds) usage.cpuMicroseconds += nanoseconds / 1000;
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.find("ctxt_switches:") != std::string::npos) {
                    usage.contextSwitches += std::stod(line.substr(line.find(':') + 1));
                }
            }
        }
        return usage;
    }
};

// One chmod's latency, and what the forwarding process spent on it.
struct HopCost {
    double microseconds = 0;
    ProcessUsage forwarder;

    void keepLeast(const HopCost& other)
    {
        if (microseconds == 0 || other.microseconds < microseconds) *this = other;
    }
};

// chmod of `file`, `count` times, as the single operation does, with what `forwarder` spent.
HopCost chmodCost(const fs::path& file, pid_t forwarder, int count)
{
    const auto before = ProcessUsage::of(forwarder);
    HopCost cost;
    cost.microseconds = meanMicroseconds(count, [&](int index) {
        check(::chmod(file.c_str(), index % 2 ? 0600 : 0644), "chmod " + file.string());
    });
    const auto after = ProcessUsage::of(forwarder);
    cost.forwarder.cpuMicroseconds = (after.cpuMicroseconds - before.cpuMicroseconds) / count;
    cost.forwarder.contextSwitches = (after.contextSwitches - before.contextSwitches) / count;
    return cost;
}

// The least two hops can cost on this machine: chmod through the bare forwarder, which serves one
// file, made here in `served`.
HopCost bareHop(const CVTestProcess::SystemEnvironment& environment, const fs::path& served, int pass, int count)
{
    const auto file = served / "hop";
    { const File made(file, O_WRONLY | O_CREAT); }
    HopCost cost;
    {
        const OtherMount bare(environment, "bare-" + std::to_string(pass), CV_BARE_FORWARDER_PROGRAM, {file.string()});
        cost = chmodCost(bare.mountPoint() / "file", bare.pid(), count);
    }
    fs::remove(file);
    return cost;
}

// Our stack on a fresh device, unmounted and ended with its owner.
class OurMount {
public:
    OurMount(const CVTestProcess::SystemEnvironment& environment, const CVTestProcess::StackPrograms& programs,
             const fs::path& served)
    {
        const auto failure = volume_.mount(environment, programs, served);
        if (!failure.empty()) throw std::runtime_error(failure);
    }
    OurMount(const OurMount&) = delete;
    OurMount& operator=(const OurMount&) = delete;
    ~OurMount()
    {
        if (CVTestProcess::isMounted(volume_.mountPoint)) {
            CVTestProcess::runProgram("/usr/bin/fusermount3", {"-u", volume_.mountPoint.string()});
        }
        // Both end by themselves once the mount is gone; tearDown ends what does not.
        volume_.fileSystemProcess->waitForExit();
        volume_.extension->waitForExit();
        volume_.tearDown();
    }
    const fs::path& mountPoint() const { return volume_.mountPoint; }
    pid_t extension() const { return volume_.extension->pid(); }
    Profiler profiler(const std::optional<fs::path>& directory) const
    {
        return Profiler(directory, volume_.extension->pid(), volume_.fileSystemProcess->pid());
    }

private:
    CVTestProcess::MountedVolume volume_;
};

// The same two hops through our stack: chmod of a file made on `mount`.
HopCost ourHop(const OurMount& mount, int count)
{
    const auto file = mount.mountPoint() / "hop";
    { const File made(file, O_WRONLY | O_CREAT); }
    const auto cost = chmodCost(file, mount.extension(), count);
    fs::remove(file);
    return cost;
}

std::string formatted(std::optional<double> value, const char* format)
{
    if (!value) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

void print(const char* what, const char* unit, double direct, std::optional<double> bindfs, double ours)
{
    std::printf("%-32s %-6s %12.2f %12s %12.2f %12s\n", what, unit, direct, formatted(bindfs, "%.2f").c_str(), ours,
                formatted(bindfs ? std::optional(ours / *bindfs) : std::nullopt, "%.2fx").c_str());
}

void printLoad(const char* when)
{
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

int run(int passes, Workload workload, const std::optional<fs::path>& perfDirectory)
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "MountBench: /dev/fuse is not usable here (%s)\n", std::strerror(errno));
        return 1;
    }
    const bool haveBindfs = fs::exists("/usr/bin/bindfs");
    if (!haveBindfs) std::printf("bindfs is not installed (scripts/bootstrap installs it): its column is left out\n");

    const TmpfsDirectory served;
    std::printf("preparing %d files and a 256 MiB file in %s\n", statFiles, served.path().c_str());
    prepare(served.path());
    const SourceTarball tarball;
    workload.tarball = tarball.path();

    const CVTestProcess::StackPrograms programs{CV_FSMODULE_PROGRAM, CV_FILESYSTEM_PROCESS_PROGRAM,
                                                CV_BROKER_SERVICE_PROGRAM, CV_DEVICE_DAEMON_PROGRAM,
                                                CV_CODESIGN_PROGRAM};
    const CVTestProcess::SystemEnvironment environment(CV_HDIUTIL_PROGRAM);
    CVTestProcess::RunningServices services(environment, programs);
    if (!services.ready()) throw std::runtime_error("broker-service or device-daemon did not start");

    Figures direct;
    Figures bindfs;
    Figures ours;
    HopCost bareHops;
    HopCost ourHops;
    for (int pass = 0; pass < passes; ++pass) {
        std::printf("pass %d of %d\n", pass + 1, passes);
        std::fflush(stdout);
        printLoad("now");
        direct.keepBest(measure(served.path(), workload, false));
        if (haveBindfs) {
            const OtherMount mount(environment, "bindfs-" + std::to_string(pass), "/usr/bin/bindfs", {"-f", served.path().string()});
            bindfs.keepBest(measure(mount.mountPoint(), workload, true));
        }
        if (workload.includes("hop")) {
            checkStopping();
            bareHops.keepLeast(bareHop(environment, served.path(), pass, workload.iterations));
        }
        const OurMount mount(environment, programs, served.path());
        ours.keepBest(measure(mount.mountPoint(), workload, true, mount.profiler(perfDirectory)));
        if (workload.includes("hop")) {
            checkStopping();
            ourHops.keepLeast(ourHop(mount, workload.iterations));
        }
    }
    printLoad("at the end");

    const std::optional<double> none;
    std::printf("\n%-32s %-6s %12s %12s %12s %12s\n", "best of passes", "unit", "direct", "bindfs", "ours", "ours/bindfs");
    if (workload.includes("stat")) {
        print("stat, 10,000 files, uncached", "op/s", direct.stats, haveBindfs ? bindfs.stats : none, ours.stats);
    }
    if (workload.includes("random")) {
        print("4 KiB random read of 256 MiB", "op/s", direct.reads, haveBindfs ? bindfs.reads : none, ours.reads);
    }
    if (workload.includes("sequential")) {
        print("1 MiB sequential write, 1 GiB", "GiB/s", direct.writeGiB, haveBindfs ? bindfs.writeGiB : none, ours.writeGiB);
        print("1 MiB sequential read, 1 GiB", "GiB/s", direct.readGiB, haveBindfs ? bindfs.readGiB : none, ours.readGiB);
    }
    for (std::size_t index = 0; index < singleOperationCount && workload.includes("single"); ++index) {
        print(singleOperations[index].name, "us", direct.microseconds[index],
              haveBindfs ? std::optional(bindfs.microseconds[index]) : none, ours.microseconds[index]);
    }
    const auto& steps = everydaySteps();
    for (std::size_t index = 0; index < steps.size() && workload.includes("everyday"); ++index) {
        print(steps[index].name, "ms", direct.everydaySeconds[index] * 1000,
              haveBindfs ? std::optional(bindfs.everydaySeconds[index] * 1000) : none, ours.everydaySeconds[index] * 1000);
    }
    if (workload.includes("hop")) {
        std::printf("\n%-32s %12s %12s %12s\n", "chmod, two hops (best pass)", "us", "CPU us", "switches");
        std::printf("(CPU time and context switches of the forwarding process, per chmod)\n");
        for (const auto& [what, cost] : {std::pair{"bare forwarder", bareHops}, std::pair{"ours (fsmodule-ext)", ourHops}}) {
            std::printf("%-32s %12.1f %12.1f %12.2f\n", what, cost.microseconds, cost.forwarder.cpuMicroseconds,
                        cost.forwarder.contextSwitches);
        }
        std::printf("%-32s %11.2fx %11.2fx\n", "ours/bare", ourHops.microseconds / bareHops.microseconds,
                    ourHops.forwarder.cpuMicroseconds / bareHops.forwarder.cpuMicroseconds);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int passes = 3;
    Workload workload{20'000, 2'000, {}};
    std::optional<fs::path> perfDirectory;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--passes" && index + 1 < argc) {
            passes = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--reads" && index + 1 < argc) {
            workload.reads = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--iterations" && index + 1 < argc) {
            workload.iterations = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--only" && index + 1 < argc) {
            workload.groups.clear();
            std::stringstream names(argv[++index]);
            for (std::string name; std::getline(names, name, ',');) {
                if (std::find(measurementGroups.begin(), measurementGroups.end(), name) == measurementGroups.end()) {
                    std::fprintf(stderr, "MountBench: no measurement group \"%s\" (stat, random, sequential, single, everyday, hop)\n", name.c_str());
                    return 2;
                }
                workload.groups.push_back(name);
            }
        } else if (argument == "--perf" && index + 1 < argc) {
            perfDirectory = fs::absolute(argv[++index]);
            fs::create_directories(*perfDirectory);
        } else {
            std::fprintf(stderr, "usage: %s [--passes N] [--reads N] [--iterations N] [--only GROUP,...] [--perf DIRECTORY]\n", argv[0]);
            return 2;
        }
    }
    // An interrupted run still unmounts and ends its processes: the measuring loops stop at the
    // next step and every mount and process is undone on the way out.
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopping.store(true); };
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    try {
        return run(passes, workload, perfDirectory);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "MountBench: %s\n", error.what());
        return 1;
    }
}
