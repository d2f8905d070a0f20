#include "Platform/FSKit/Host/KernelMountHost.hpp"

#include "Platform/FSKit/Host/KernelMountAccess.hpp"
#include "Platform/FSKit/Host/KernelMountAttributes.hpp"
#include "Platform/FSKit/Host/KernelMountDirectoryPacker.hpp"
#include "Platform/FSKit/Host/KernelMountOptions.hpp"
#include "Platform/FSKit/Host/KernelMountReadahead.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/WorkerPool.hpp"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <fuse_lowlevel.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace FSKit {

// What readdir carries between the calls of one open directory.
struct KernelMountHost::OpenDirectory {
    // What a reply leaves the kernel's next read of the directory to go on from.
    struct LastReply {
        bool dots = false;                      // it began with "." and ".."
        std::optional<FSDirectoryCookie> end;   // it reached the end of the directory, leading there
    };

    std::atomic<FSDirectoryVerifier> verifier{FSDirectoryVerifierInitial};

    // Only the read right after a reply goes by what it left: a later one (a reader going on at
    // the end, or starting over) is answered afresh.
    LastReply takeLastReply()
    {
        std::lock_guard guard(lock);
        return std::exchange(last, {});
    }
    void replied(LastReply reply)
    {
        std::lock_guard guard(lock);
        last = reply;
    }

private:
    std::mutex lock;
    LastReply last;
};

namespace {

// The kernel keeps names and attributes this long before it asks again.
constexpr double cacheSeconds = 1.0;

// The kernel's default of 128 KiB makes a sequential reader wait for one volume round trip per
// 128 KiB; with this much it keeps a few requests of the largest size in flight.
constexpr std::size_t readaheadBytes = std::size_t{4} << 20;

int posixCode(const FSError& error) { return error.posixCode().value_or(EIO); }

FSFileName nameOf(const char* name) { return FSFileName::initWithString(name); }

// What the host keeps of the attributes it gives the kernel for a node.
KernelMountNodes::Shown shownOf(const struct stat& record) { return {record.st_mode, record.st_gid, record.st_ino}; }

std::string textOf(const FSFileName& name)
{
    const auto bytes = name.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FSVolumeOpenModes modesOf(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_WRONLY: return FSVolumeOpenModes::write;
    case O_RDWR: return FSVolumeOpenModes::read | FSVolumeOpenModes::write;
    default: return FSVolumeOpenModes::read;
    }
}

// Sends a buffer that the kernel limited to `size` bytes: the size alone when asked with 0,
// ERANGE when it does not fit.
void replySized(fuse_req_t request, const char* data, std::size_t length, std::size_t size)
{
    if (size == 0) {
        fuse_reply_xattr(request, length);
    } else if (length > size) {
        fuse_reply_err(request, ERANGE);
    } else {
        fuse_reply_buf(request, data, length);
    }
}

// Where the FUSE tools keep their configuration.
constexpr const char* fuseConfigurationPath = "/etc/fuse.conf";

// The kernel's entry record of node `node`.
fuse_entry_param entryOf(std::uint64_t node, const FSItemAttributes& attributes)
{
    fuse_entry_param entry{};
    entry.ino = node;
    entry.attr = kernelStat(attributes, node);
    entry.attr_timeout = cacheSeconds;
    entry.entry_timeout = cacheSeconds;
    return entry;
}

KernelMountHost& hostOf(fuse_req_t request) { return *static_cast<KernelMountHost*>(fuse_req_userdata(request)); }

const fuse_lowlevel_ops kernelOperations = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = [](fuse_req_t r, fuse_ino_t parent, const char* name) { hostOf(r).lookup(r, parent, name); };
    ops.forget = [](fuse_req_t r, fuse_ino_t node, uint64_t count) {
        auto& host = hostOf(r);
        fuse_reply_none(r);
        host.forget(node, count);
    };
    ops.forget_multi = [](fuse_req_t r, size_t count, fuse_forget_data* forgets) {
        auto& host = hostOf(r);
        const std::vector<fuse_forget_data> all(forgets, forgets + count);
        fuse_reply_none(r);
        for (const auto& one : all) host.forget(one.ino, one.nlookup);
    };
    ops.getattr = [](fuse_req_t r, fuse_ino_t node, fuse_file_info*) { hostOf(r).getattr(r, node); };
    ops.setattr = [](fuse_req_t r, fuse_ino_t node, struct stat* values, int toSet, fuse_file_info*) {
        hostOf(r).setattr(r, node, values, toSet);
    };
    ops.readlink = [](fuse_req_t r, fuse_ino_t node) { hostOf(r).readlink(r, node); };
    ops.mknod = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
        hostOf(r).mknod(r, parent, name, mode);
    };
    ops.mkdir = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode) {
        hostOf(r).mknod(r, parent, name, (mode & ~S_IFMT) | S_IFDIR);
    };
    ops.unlink = [](fuse_req_t r, fuse_ino_t parent, const char* name) {
        hostOf(r).remove(r, parent, name, KernelMountHost::Expected::notDirectory);
    };
    ops.rmdir = [](fuse_req_t r, fuse_ino_t parent, const char* name) {
        hostOf(r).remove(r, parent, name, KernelMountHost::Expected::directory);
    };
    ops.symlink = [](fuse_req_t r, const char* contents, fuse_ino_t parent, const char* name) {
        hostOf(r).symlink(r, contents, parent, name);
    };
    ops.rename = [](fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                    unsigned int flags) { hostOf(r).rename(r, parent, name, newParent, newName, flags); };
    ops.link = [](fuse_req_t r, fuse_ino_t node, fuse_ino_t parent, const char* name) {
        hostOf(r).link(r, node, parent, name);
    };
    ops.open = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) { hostOf(r).open(r, node, file); };
    ops.create = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file) {
        hostOf(r).create(r, parent, name, mode, file);
    };
    ops.read = [](fuse_req_t r, fuse_ino_t node, size_t size, off_t offset, fuse_file_info*) {
        hostOf(r).read(r, node, size, offset);
    };
    ops.write = [](fuse_req_t r, fuse_ino_t node, const char* data, size_t size, off_t offset, fuse_file_info*) {
        hostOf(r).write(r, node, data, size, offset);
    };
    // No flush: data goes to the volume with each write, so a close has nothing to hand on. Left
    // unset, the kernel's first flush is answered ENOSYS and the kernel sends none after it,
    // instead of a trip here on every close.
    ops.release = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) { hostOf(r).release(r, node, file); };
    ops.fsync = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { hostOf(r).fsync(r); };
    ops.opendir = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) { hostOf(r).opendir(r, node, file); };
    ops.readdir = [](fuse_req_t r, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* file) {
        hostOf(r).readdir(r, node, size, offset, file);
    };
    ops.releasedir = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) { hostOf(r).releasedir(r, node, file); };
    ops.fsyncdir = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { hostOf(r).fsync(r); };
    ops.statfs = [](fuse_req_t r, fuse_ino_t) { hostOf(r).statfs(r); };
    ops.setxattr = [](fuse_req_t r, fuse_ino_t node, const char* name, const char* value, size_t size, int flags) {
        hostOf(r).setxattr(r, node, name, value, size, flags);
    };
    ops.getxattr = [](fuse_req_t r, fuse_ino_t node, const char* name, size_t size) {
        hostOf(r).getxattr(r, node, name, size);
    };
    ops.listxattr = [](fuse_req_t r, fuse_ino_t node, size_t size) { hostOf(r).listxattr(r, node, size); };
    ops.removexattr = [](fuse_req_t r, fuse_ino_t node, const char* name) { hostOf(r).removexattr(r, node, name); };
    ops.access = [](fuse_req_t r, fuse_ino_t node, int mask) { hostOf(r).access(r, node, mask); };
    return ops;
}();

} // namespace

KernelMountHost::KernelMountHost(InProcessHost& host, std::shared_ptr<FSItem> root, const std::string& mountPoint,
                                 Options options)
    : host_(host), nodes_(std::move(root)), mountPoint_(mountPoint)
{
    std::ifstream fuseConfiguration(fuseConfigurationPath);
    std::string mountOptions = kernelMountOptions(options.source, ::geteuid(), fuseConfiguration);
    std::vector<std::string> arguments{"fskit-host", "-o", mountOptions};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_ = fuse_session_new(&args, &kernelOperations, sizeof kernelOperations, this);
    fuse_opt_free_args(&args);
    if (!session_) throw FSError(std::make_error_code(std::errc::io_error), "cannot start a kernel session");
    struct stat target {};
    const int refusal = ::stat(mountPoint.c_str(), &target) != 0 ? errno : S_ISDIR(target.st_mode) ? 0 : ENOTDIR;
    if (refusal != 0) {
        fuse_session_destroy(session_);
        throw FSError(std::error_code(refusal, std::generic_category()), "cannot mount on " + mountPoint);
    }
    // Resolved before the mount: afterwards a look at the path would wait for our own answer.
    char* resolved = ::realpath(mountPoint.c_str(), nullptr);
    canonicalMountPoint_ = resolved ? resolved : mountPoint;
    std::free(resolved);
    if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
        fuse_session_destroy(session_);
        throw FSError(std::make_error_code(std::errc::io_error), "the kernel refused the mount on " + mountPoint);
    }
}

KernelMountHost::~KernelMountHost()
{
    {
        std::unique_lock lock(inFlightLock_);
        allDone_.wait(lock, [this] { return inFlight_ == 0; });
    }
    // No thread reads the session any more: its own unmount may close the descriptor.
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
}

void KernelMountHost::serve()
{
    // The pool's threads take the kernel's requests as they take the volume's replies: the thread
    // waiting for events gets both, so a request and the replies it waits for are mostly handled
    // on one thread, with its caches and memory, rather than passed between threads on each hop.
    const int device = fuse_session_fd(session_);
    const int flags = ::fcntl(device, F_GETFL);
    if (flags < 0 || ::fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw FSError(std::error_code(errno, std::generic_category()), "cannot serve the kernel session");
    }
    auto& pool = Concurrency::detail::workerPool();
    intakeWatch_ = pool.addWatch(device, Concurrency::detail::WorkerPool::Readiness::readable, [this] {
        Concurrency::detail::workerPool().post([this] { takeRequest(); });
    });
    try {
        pool.armWatch(intakeWatch_);
    } catch (...) {
        pool.removeWatch(intakeWatch_);
        throw;
    }
    {
        // One intake at a time is armed, handled or running, so once it has seen the end no
        // other can come.
        std::unique_lock lock(intakeLock_);
        intakeEnded_.wait(lock, [this] { return intakeOver_; });
    }
    pool.removeWatch(intakeWatch_);
    std::unique_lock lock(inFlightLock_);
    allDone_.wait(lock, [this] { return inFlight_ == 0; });
}

void KernelMountHost::takeRequest()
{
    // A buffer of the largest request's size per thread, reused by every request it takes: the
    // next read on this thread comes after this request's bytes have been used (write copies them).
    struct SessionBuffer {
        fuse_buf buffer{};
        ~SessionBuffer() { std::free(buffer.mem); }
    };
    thread_local SessionBuffer own;
    const int received = fuse_session_receive_buf(session_, &own.buffer);
    // A request, or none after all (the kernel withdrew it) or a signal: the watch is armed again,
    // before the request runs, so that the next one is taken meanwhile.
    if (received > 0 || received == -EAGAIN || received == -EINTR) {
        Concurrency::detail::workerPool().armWatch(intakeWatch_);
        if (received > 0) fuse_session_process_buf(session_, &own.buffer);
        return;
    }
    // The mount has gone: the read ends the session (0) or fails.
    std::lock_guard lock(intakeLock_);
    intakeOver_ = true;
    intakeEnded_.notify_all();
}

void KernelMountHost::unmount()
{
    // Detached here, the mount goes once nothing uses it and the session's reads end with it; the
    // session's own unmount would close the descriptor under the threads still reading it.
    if (::umount2(mountPoint_.c_str(), MNT_DETACH) == 0 || errno != EPERM) return;
    // Not allowed to unmount ourselves: the setuid helper may.
    const char* argv[] = {"fusermount3", "-u", "-z", mountPoint_.c_str(), nullptr};
    pid_t helper = -1;
    if (::posix_spawnp(&helper, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
}

void KernelMountHost::started()
{
    // Not allowed (not root), the kernel's default stays: slower, not wrong.
    std::call_once(readahead_, [this] { widenReadahead(canonicalMountPoint_, readaheadBytes); });
    std::lock_guard lock(inFlightLock_);
    ++inFlight_;
}

void KernelMountHost::finished()
{
    std::lock_guard lock(inFlightLock_);
    if (--inFlight_ == 0) allDone_.notify_all();
}

template <class F>
void KernelMountHost::run(F operation)
{
    started();
    Concurrency::spawnHere([this, operation = std::move(operation)]() mutable -> Concurrency::Task<void> {
        return finishing(operation());
    });
}

Concurrency::Task<void> KernelMountHost::finishing(Concurrency::Task<void> operation)
{
    try {
        co_await operation;
    } catch (const MissingReply&) {
        // The core has reported the reply that never came; the request got EIO from `answered`.
    }
    // What the operation holds (a node's turn) goes before the request counts as finished: the
    // host may go as soon as nothing is in flight.
    {
        auto ended = std::move(operation);
    }
    finished();
}

template <class T, class F>
void KernelMountHost::whenReplied(fuse_req* request, HostReply<T> reply, F onReply)
{
    started();
    reply.onArrival([this, request, onReply = std::move(onReply)](std::expected<FSResult<T>, std::string> outcome) mutable {
        if (outcome) {
            onReply(std::move(*outcome));
        } else {
            fuse_reply_err(request, EIO);
        }
        finished();
    });
}

void KernelMountHost::replyAttributes(fuse_req* request, std::uint64_t node,
                                      const FSResult<std::shared_ptr<FSItemAttributes>>& attributes)
{
    if (!attributes || !*attributes) {
        fuse_reply_err(request, attributes ? EIO : posixCode(attributes.error()));
        return;
    }
    const auto record = kernelStat(**attributes, node);
    nodes_.shown(node, shownOf(record));
    fuse_reply_attr(request, &record, cacheSeconds);
}

std::shared_ptr<FSItem> KernelMountHost::itemOr404(fuse_req* request, std::uint64_t node)
{
    auto item = nodes_.item(node);
    if (!item) fuse_reply_err(request, ENOENT);
    return item;
}

template <class Interface>
bool KernelMountHost::offers(fuse_req* request, int missing)
{
    if (dynamic_cast<Interface*>(host_.volume().get())) return true;
    if (request) fuse_reply_err(request, missing);
    return false;
}

template <class T>
Concurrency::Task<FSResult<T>> KernelMountHost::answered(fuse_req* request, HostReply<T> reply)
{
    try {
        auto waiting = reply.value();
        co_return co_await waiting;
    } catch (const MissingReply&) {
        fuse_reply_err(request, EIO);
        throw;
    }
}

template <class T>
Concurrency::Task<FSResult<T>> KernelMountHost::settled(HostReply<T> reply)
{
    try {
        auto waiting = reply.value();
        co_return co_await waiting;
    } catch (const MissingReply&) {
    }
    co_return std::unexpected(fs_errorForPOSIXError(EIO));
}

Concurrency::Task<void> KernelMountHost::releaseItem(std::shared_ptr<FSItem> item, std::int64_t count)
{
    auto releasing = host_.release(std::move(item), count);
    co_await releasing;
}

void KernelMountHost::replyEntry(fuse_req* request, std::uint64_t parent, std::string name, std::shared_ptr<FSItem> item)
{
    auto reply = host_.getAttributes(item, kernelStatRequest());
    whenReplied(request, std::move(reply), [this, request, parent, name = std::move(name), item = std::move(item)](
                                               FSResult<std::shared_ptr<FSItemAttributes>> attributes) mutable {
        if (!attributes || !*attributes) {
            fuse_reply_err(request, attributes ? EIO : posixCode(attributes.error()));
            run([this, item = std::move(item)] { return releaseItem(item, 1); });
            return;
        }
        const auto node = nodes_.enter(item);
        const auto entry = entryOf(node, **attributes);
        nodes_.shown(node, shownOf(entry.attr));
        nodes_.named(parent, name, node);
        if (fuse_reply_entry(request, &entry) != 0) {
            // The kernel never saw the entry (the request was interrupted): undo what it would have held.
            nodes_.forget(node, 1);
            run([this, item = std::move(item)] { return releaseItem(item, 1); });
        }
    });
}

// Lookup and forget.

void KernelMountHost::lookup(fuse_req* request, std::uint64_t parent, const char* name)
{
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    auto reply = host_.lookup(std::move(directory), nameOf(name));
    whenReplied(request, std::move(reply), [this, request, parent, name = std::string(name)](FSResult<FSItemAndName> found) mutable {
        if (!found) {
            const int code = posixCode(found.error());
            if (code == ENOENT) nodes_.unnamed(parent, name);
            fuse_reply_err(request, code);
        } else if (!found->item) {
            fuse_reply_err(request, EIO);
        } else {
            replyEntry(request, parent, std::move(name), std::move(found->item));
        }
    });
}

void KernelMountHost::forget(std::uint64_t node, std::uint64_t count)
{
    auto item = nodes_.forget(node, count);
    if (!item) return;
    run([this, item = std::move(item), count] { return releaseItem(item, static_cast<std::int64_t>(count)); });
}

// Attributes.

void KernelMountHost::getattr(fuse_req* request, std::uint64_t node)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    auto reply = host_.getAttributes(std::move(item), kernelStatRequest());
    whenReplied(request, std::move(reply), [this, request, node](FSResult<std::shared_ptr<FSItemAttributes>> attributes) {
        replyAttributes(request, node, attributes);
    });
}

void KernelMountHost::setattr(fuse_req* request, std::uint64_t node, const struct stat* values, int toSet)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    auto wanted = setAttributesRequest(*values, toSet);
    run([this, request, item, node, wanted] { return setAttributesTask(request, item, node, wanted); });
}

Concurrency::Task<void> KernelMountHost::setAttributesTask(fuse_req* request, std::shared_ptr<FSItem> item,
                                                           std::uint64_t node,
                                                           std::shared_ptr<FSItemSetAttributesRequest> values)
{
    auto setting = host_.setAttributes(item, std::move(values));
    auto set = co_await answered(request, std::move(setting));
    if (!set) {
        fuse_reply_err(request, posixCode(set.error()));
        co_return;
    }
    // A reply that describes the item is what the kernel is shown; one that leaves out part of
    // it is read back in full.
    if (*set && describesKernelStat(**set)) {
        replyAttributes(request, node, *set);
        co_return;
    }
    auto reply = host_.getAttributes(std::move(item), kernelStatRequest());
    auto attributes = co_await answered(request, std::move(reply));
    replyAttributes(request, node, attributes);
}

void KernelMountHost::readlink(fuse_req* request, std::uint64_t node)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    run([this, request, item] { return readlinkTask(request, item); });
}

Concurrency::Task<void> KernelMountHost::readlinkTask(fuse_req* request, std::shared_ptr<FSItem> item)
{
    auto reply = host_.readSymbolicLink(std::move(item));
    auto contents = co_await answered(request, std::move(reply));
    if (!contents) {
        fuse_reply_err(request, posixCode(contents.error()));
        co_return;
    }
    fuse_reply_readlink(request, textOf(*contents).c_str());
}

// Making and removing names.

void KernelMountHost::mknod(fuse_req* request, std::uint64_t parent, const char* name, mode_t mode)
{
    const auto type = itemTypeOfMode(mode);
    if (type == FSItemType::unknown) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    run([this, request, parent, directory, name = nameOf(name), type, mode] {
        return createTask(request, parent, directory, name, type, mode, FSFileName(), std::nullopt);
    });
}

void KernelMountHost::symlink(fuse_req* request, const char* contents, std::uint64_t parent, const char* name)
{
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    run([this, request, parent, directory, name = nameOf(name), contents = nameOf(contents)] {
        return createTask(request, parent, directory, name, FSItemType::symlink, S_IFLNK | 0777, contents, std::nullopt);
    });
}

void KernelMountHost::create(fuse_req* request, std::uint64_t parent, const char* name, mode_t mode,
                             fuse_file_info* file)
{
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    // The kernel's record lives on the caller's stack: the task answers with a copy.
    run([this, request, parent, directory, name = nameOf(name), mode, opened = *file] {
        return createTask(request, parent, directory, name, FSItemType::file, mode, FSFileName(), opened);
    });
}

Concurrency::Task<void> KernelMountHost::createTask(fuse_req* request, std::uint64_t parent,
                                                    std::shared_ptr<FSItem> directory, FSFileName name, FSItemType type,
                                                    mode_t mode, FSFileName contents, std::optional<fuse_file_info> file)
{
    // The directory as the kernel last saw it, which it has just checked the caller's permission
    // against: no round trip to the volume for each new item.
    const auto* context = fuse_req_ctx(request);
    const auto shown = nodes_.lastShown(parent);
    auto text = textOf(name);
    auto attributes = newItemAttributes(mode, context->uid, context->gid, shown.mode, shown.group);
    auto reply = type == FSItemType::symlink
                     ? host_.createSymbolicLink(std::move(directory), std::move(name), attributes, std::move(contents))
                     : host_.createItem(std::move(directory), std::move(name), type, attributes);
    auto created = co_await answered(request, std::move(reply));
    if (!created) {
        fuse_reply_err(request, posixCode(created.error()));
        co_return;
    }
    if (!created->item) {
        fuse_reply_err(request, EIO);
        co_return;
    }
    if (!file) {
        replyEntry(request, parent, std::move(text), std::move(created->item));
        co_return;
    }
    co_await openCreatedTask(request, parent, std::move(text), std::move(created->item), *file);
}

// The entry is counted before the open, so that the open is made, and undone when the kernel does
// not take it, in the node's turn as any other.
Concurrency::Task<void> KernelMountHost::openCreatedTask(fuse_req* request, std::uint64_t parent, std::string name,
                                                         std::shared_ptr<FSItem> item, fuse_file_info file)
{
    const auto node = nodes_.enter(item);
    auto turn = turns_.take(node);
    co_await turn.arrived();
    const auto modes = modesOf(file.flags);
    if (dynamic_cast<FSVolumeOpenCloseOperations*>(host_.volume().get())) {
        auto opening = settled(host_.openItem(item, modes));
        auto opened = co_await opening;
        if (!opened) {
            fuse_reply_err(request, posixCode(opened.error()));
            nodes_.forget(node, 1);
            co_await releaseItem(std::move(item), 1);
            co_return;
        }
    }
    host_.core().retain(item); // the open's hold, as in openTask
    nodes_.opened(node, modes);
    auto reading = settled(host_.getAttributes(item, kernelStatRequest()));
    auto attributes = co_await reading;
    if (attributes && *attributes) {
        const auto entry = entryOf(node, **attributes);
        nodes_.shown(node, shownOf(entry.attr));
        nodes_.named(parent, name, node);
        if (fuse_reply_create(request, &entry, &file) == 0) co_return;
    } else {
        fuse_reply_err(request, attributes ? EIO : posixCode(attributes.error()));
    }
    // The kernel never saw the entry nor its open (the attributes failed or the request was
    // interrupted): both are undone.
    auto closing = closeTask(item, node, modes);
    co_await closing;
    nodes_.forget(node, 1);
    co_await releaseItem(std::move(item), 2);
}

void KernelMountHost::link(fuse_req* request, std::uint64_t node, std::uint64_t parent, const char* name)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    run([this, request, item, parent, directory, name = std::string(name)] {
        return linkTask(request, item, parent, directory, name);
    });
}

Concurrency::Task<void> KernelMountHost::linkTask(fuse_req* request, std::shared_ptr<FSItem> item, std::uint64_t parent,
                                                  std::shared_ptr<FSItem> directory, std::string name)
{
    auto reply = host_.createLink(item, std::move(directory), nameOf(name.c_str()));
    auto linked = co_await answered(request, std::move(reply));
    if (!linked) {
        fuse_reply_err(request, posixCode(linked.error()));
        co_return;
    }
    // The new name is one more entry of the item that the kernel will hold.
    host_.core().retain(item);
    replyEntry(request, parent, std::move(name), std::move(item));
}

Concurrency::Task<FSResult<std::shared_ptr<FSItem>>> KernelMountHost::lookedUp(fuse_req* request,
                                                                               std::shared_ptr<FSItem> directory,
                                                                               FSFileName name)
{
    auto reply = host_.lookup(std::move(directory), std::move(name));
    auto found = co_await answered(request, std::move(reply));
    if (!found) co_return std::unexpected(found.error());
    if (!found->item) co_return std::unexpected(fs_errorForPOSIXError(EIO));
    co_return std::move(found->item);
}

Concurrency::Task<FSResult<std::shared_ptr<FSItem>>> KernelMountHost::itemNamed(fuse_req* request,
                                                                                std::uint64_t parent,
                                                                                std::shared_ptr<FSItem> directory,
                                                                                const std::string& name,
                                                                                Expected expected)
{
    if (const auto node = nodes_.nodeNamed(parent, name)) {
        const auto type = nodes_.lastShown(*node).mode & S_IFMT;
        const bool fits = type != 0 && (expected == Expected::anything ||
                                        (type == S_IFDIR) == (expected == Expected::directory));
        auto item = fits ? nodes_.item(*node) : nullptr;
        if (item) {
            host_.core().retain(item);
            co_return item;
        }
    }
    auto finding = lookedUp(request, std::move(directory), nameOf(name.c_str()));
    co_return co_await finding;
}

void KernelMountHost::remove(fuse_req* request, std::uint64_t parent, const char* name, Expected expected)
{
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    run([this, request, parent, directory, name = std::string(name), expected] {
        return removeTask(request, parent, directory, name, expected);
    });
}

Concurrency::Task<void> KernelMountHost::removeTask(fuse_req* request, std::uint64_t parent,
                                                    std::shared_ptr<FSItem> directory, std::string name,
                                                    Expected expected)
{
    auto finding = itemNamed(request, parent, directory, name, expected);
    auto item = co_await finding;
    if (!item) {
        fuse_reply_err(request, posixCode(item.error()));
        co_return;
    }
    auto reply = host_.removeItem(*item, std::move(directory), nameOf(name.c_str()));
    auto removed = co_await answered(request, std::move(reply));
    if (removed) nodes_.unnamed(parent, name);
    fuse_reply_err(request, removed ? 0 : posixCode(removed.error()));
    co_await releaseItem(std::move(*item), 1);
}

void KernelMountHost::rename(fuse_req* request, std::uint64_t parent, const char* name, std::uint64_t newParent,
                             const char* newName, unsigned int flags)
{
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        fuse_reply_err(request, EINVAL);
        return;
    }
    auto directory = itemOr404(request, parent);
    if (!directory) return;
    auto newDirectory = itemOr404(request, newParent);
    if (!newDirectory) return;
    run([this, request, parent, directory, name = std::string(name), newParent, newDirectory,
         newName = std::string(newName), flags] {
        return renameTask(request, parent, directory, name, newParent, newDirectory, newName, flags);
    });
}

Concurrency::Task<void> KernelMountHost::renameTask(fuse_req* request, std::uint64_t parent,
                                                    std::shared_ptr<FSItem> directory, std::string name,
                                                    std::uint64_t newParent, std::shared_ptr<FSItem> newDirectory,
                                                    std::string newName, unsigned int flags)
{
    auto findingSource = itemNamed(request, parent, directory, name, Expected::anything);
    auto item = co_await findingSource;
    if (!item) {
        fuse_reply_err(request, posixCode(item.error()));
        co_return;
    }
    // Asked of the volume: a target name the host does not know may still stand for an item.
    auto findingTarget = lookedUp(request, newDirectory, nameOf(newName.c_str()));
    auto over = co_await findingTarget;
    const bool replaces = over.has_value();
    int code = 0;
    if (!over && posixCode(over.error()) != ENOENT) {
        code = posixCode(over.error());
    } else if (replaces && (flags & RENAME_NOREPLACE)) {
        code = EEXIST;
    } else {
        auto reply = host_.renameItem(*item, std::move(directory), nameOf(name.c_str()), std::move(newDirectory),
                                      nameOf(newName.c_str()), replaces ? *over : nullptr);
        auto renamed = co_await answered(request, std::move(reply));
        if (renamed) {
            nodes_.renamed(parent, name, newParent, newName);
        } else {
            code = posixCode(renamed.error());
        }
    }
    fuse_reply_err(request, code);
    co_await releaseItem(std::move(*item), 1);
    if (replaces) co_await releaseItem(std::move(*over), 1);
}

// Open files.

void KernelMountHost::open(fuse_req* request, std::uint64_t node, fuse_file_info* file)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    // The kernel's record lives on the caller's stack: the task answers with a copy.
    run([this, request, item, node, opened = *file, turn = turns_.take(node)]() mutable {
        return openTask(request, item, node, opened, std::move(turn), false);
    });
}

Concurrency::Task<void> KernelMountHost::openTask(fuse_req* request, std::shared_ptr<FSItem> item, std::uint64_t node,
                                                  fuse_file_info file, KernelMountTurns::Turn turn, bool directory)
{
    co_await turn.arrived();
    const auto modes = modesOf(file.flags);
    if (dynamic_cast<FSVolumeOpenCloseOperations*>(host_.volume().get())) {
        auto reply = host_.openItem(item, modes);
        auto opened = co_await answered(request, std::move(reply));
        if (!opened) {
            if (directory) forgetDirectory(file.fh);
            fuse_reply_err(request, posixCode(opened.error()));
            co_return;
        }
    }
    // An open holds the item as a lookup does: the kernel may forget the node before it releases the open.
    host_.core().retain(item);
    nodes_.opened(node, modes);
    // The kernel leaves the truncation of an open with O_TRUNC to the file system, which makes it
    // before the open is answered.
    int refusal = 0;
    if (file.flags & O_TRUNC) {
        auto truncating = truncateTask(item);
        refusal = co_await truncating;
    }
    if (refusal == 0 && fuse_reply_open(request, &file) == 0) co_return;
    if (refusal != 0) fuse_reply_err(request, refusal);
    // The kernel has not taken the open: it will never release it.
    if (directory) forgetDirectory(file.fh);
    auto closing = closeTask(item, node, modes);
    co_await closing;
    co_await releaseItem(std::move(item), 1);
}

Concurrency::Task<int> KernelMountHost::truncateTask(std::shared_ptr<FSItem> item)
{
    auto empty = std::make_shared<FSItemSetAttributesRequest>();
    empty->setSize(0);
    auto truncating = settled(host_.setAttributes(std::move(item), std::move(empty)));
    auto truncated = co_await truncating;
    co_return truncated ? 0 : posixCode(truncated.error());
}

void KernelMountHost::release(fuse_req* request, std::uint64_t node, fuse_file_info* file)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    run([this, request, item, node, modes = modesOf(file->flags), turn = turns_.take(node)]() mutable {
        return releaseTask(request, item, node, modes, std::move(turn));
    });
}

Concurrency::Task<void> KernelMountHost::releaseTask(fuse_req* request, std::shared_ptr<FSItem> item,
                                                     std::uint64_t node, FSVolumeOpenModes modes,
                                                     KernelMountTurns::Turn turn)
{
    co_await turn.arrived();
    auto closing = closeTask(item, node, modes);
    const int code = co_await closing;
    fuse_reply_err(request, code);
    co_await releaseItem(std::move(item), 1);
}

Concurrency::Task<int> KernelMountHost::closeTask(std::shared_ptr<FSItem> item, std::uint64_t node,
                                                  FSVolumeOpenModes modes)
{
    const auto keeping = nodes_.closed(node, modes);
    if (!dynamic_cast<FSVolumeOpenCloseOperations*>(host_.volume().get())) co_return 0;
    auto closing = settled(host_.closeItem(std::move(item), keeping));
    auto closed = co_await closing;
    co_return closed ? 0 : posixCode(closed.error());
}

void KernelMountHost::read(fuse_req* request, std::uint64_t node, std::size_t size, off_t offset)
{
    if (!offers<FSVolumeReadWriteOperations>(request, ENOTSUP)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    auto buffer = readBuffers_.take(size);
    auto reply = host_.read(std::move(item), offset, size, buffer);
    whenReplied(request, std::move(reply), [this, request, size, buffer = std::move(buffer)](FSResult<std::size_t> count) mutable {
        if (!count) {
            fuse_reply_err(request, posixCode(count.error()));
        } else {
            const auto length = std::min(*count, size);
            buffer->withUnsafeBytes([&](std::span<const std::byte> bytes) {
                fuse_reply_buf(request, reinterpret_cast<const char*>(bytes.data()), length);
            });
        }
        readBuffers_.give(std::move(buffer));
    });
}

void KernelMountHost::write(fuse_req* request, std::uint64_t node, const char* data, std::size_t size, off_t offset)
{
    if (!offers<FSVolumeReadWriteOperations>(request, ENOTSUP)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    // Copied: the kernel's bytes are in the session's buffer, which the next request reuses.
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    auto reply = host_.write(std::move(item), offset, std::vector<std::byte>(bytes, bytes + size));
    whenReplied(request, std::move(reply), [request](FSResult<std::size_t> count) {
        if (count) {
            fuse_reply_write(request, *count);
        } else {
            fuse_reply_err(request, posixCode(count.error()));
        }
    });
}

void KernelMountHost::fsync(fuse_req* request)
{
    run([this, request] { return fsyncTask(request); });
}

Concurrency::Task<void> KernelMountHost::fsyncTask(fuse_req* request)
{
    auto reply = host_.synchronize(FSSyncFlags::wait);
    auto synchronized = co_await answered(request, std::move(reply));
    fuse_reply_err(request, synchronized ? 0 : posixCode(synchronized.error()));
}

// Directories.

// A directory is opened through the volume as a file is: its enumeration needs the item's handle.
void KernelMountHost::opendir(fuse_req* request, std::uint64_t node, fuse_file_info* file)
{
    auto item = itemOr404(request, node);
    if (!item) return;
    {
        std::lock_guard lock(openDirectoriesLock_);
        file->fh = nextDirectoryHandle_++;
        openDirectories_.emplace(file->fh, std::make_shared<OpenDirectory>());
    }
    run([this, request, item, node, opened = *file, turn = turns_.take(node)]() mutable {
        return openTask(request, item, node, opened, std::move(turn), true);
    });
}

void KernelMountHost::releasedir(fuse_req* request, std::uint64_t node, fuse_file_info* file)
{
    forgetDirectory(file->fh);
    release(request, node, file);
}

void KernelMountHost::forgetDirectory(std::uint64_t handle)
{
    std::shared_ptr<OpenDirectory> last; // freed outside the lock
    std::lock_guard lock(openDirectoriesLock_);
    const auto found = openDirectories_.find(handle);
    if (found == openDirectories_.end()) return;
    last = std::move(found->second);
    openDirectories_.erase(found);
}

void KernelMountHost::readdir(fuse_req* request, std::uint64_t node, std::size_t size, off_t offset,
                              fuse_file_info* file)
{
    std::shared_ptr<OpenDirectory> open;
    {
        std::lock_guard lock(openDirectoriesLock_);
        const auto found = openDirectories_.find(file->fh);
        if (found != openDirectories_.end()) open = found->second;
    }
    if (!open) {
        fuse_reply_err(request, EBADF);
        return;
    }
    const auto last = open->takeLastReply();
    // A reader that got a listing to the end asks once more there before it sees the end: that
    // answer is known.
    if (last.end == static_cast<FSDirectoryCookie>(offset)) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    auto directory = itemOr404(request, node);
    if (!directory) return;
    // A listing starts with "." and "..", as a local directory's does. They lead to offset 0
    // again: a read there right after them goes on past them.
    std::optional<std::pair<ino_t, ino_t>> dots;
    if (offset == 0 && !last.dots) dots = dotsOf(node);
    run([this, request, directory, size, offset, dots, open] {
        return readdirTask(request, directory, size, offset, dots, open);
    });
}

std::pair<ino_t, ino_t> KernelMountHost::dotsOf(std::uint64_t node) const
{
    // As in the kernel's records: the node itself stands for an inode number never shown.
    const auto inodeOf = [this](std::uint64_t of) {
        const auto inode = nodes_.lastShown(of).inode;
        return inode != 0 ? inode : static_cast<ino_t>(of);
    };
    // A directory the kernel knows under no name (removed) lists itself as its parent.
    return {inodeOf(node), inodeOf(nodes_.parentOf(node).value_or(node))};
}

Concurrency::Task<void> KernelMountHost::readdirTask(fuse_req* request, std::shared_ptr<FSItem> directory,
                                                     std::size_t size, off_t offset,
                                                     std::optional<std::pair<ino_t, ino_t>> dots,
                                                     std::shared_ptr<OpenDirectory> open)
{
    auto packer = std::make_shared<KernelMountDirectoryPacker>(request, size, readBuffers_.take(size));
    if (dots) packer->packDots(dots->first, dots->second);
    auto reply = host_.enumerateDirectory(std::move(directory), static_cast<FSDirectoryCookie>(offset), packer,
                                          std::nullopt, open->verifier.load());
    auto verifier = co_await answered(request, std::move(reply));
    if (!verifier) {
        fuse_reply_err(request, posixCode(verifier.error()));
        co_return;
    }
    open->verifier.store(*verifier);
    // Before the reply: the kernel's next read of this directory may come as soon as it has it.
    // Dots asked for count as given even when they did not fit, so that no read starts over with
    // them again and again.
    open->replied({dots.has_value(), packer->endOffset()});
    fuse_reply_buf(request, packer->data(), packer->size());
    // Handed out again only once the packer is gone (the volume may hold it a little longer).
    readBuffers_.give(packer->buffer());
}

void KernelMountHost::statfs(fuse_req* request)
{
    auto volume = host_.volume();
    auto* operations = dynamic_cast<FSVolumeOperations*>(volume.get());
    const auto statistics = operations ? operations->volumeStatistics() : nullptr;
    if (!statistics) {
        fuse_reply_err(request, ENOSYS);
        return;
    }
    struct statvfs record {};
    record.f_bsize = statistics->blockSize;
    record.f_frsize = statistics->blockSize;
    record.f_blocks = statistics->totalBlocks;
    record.f_bfree = statistics->freeBlocks;
    record.f_bavail = statistics->availableBlocks;
    record.f_files = statistics->totalFiles;
    record.f_ffree = statistics->freeFiles;
    record.f_favail = statistics->freeFiles;
    record.f_namemax = static_cast<unsigned long>(operations->maximumNameLength());
    fuse_reply_statfs(request, &record);
}

// Extended attributes.

void KernelMountHost::setxattr(fuse_req* request, std::uint64_t node, const char* name, const char* value,
                               std::size_t size, int flags)
{
    if (!offers<FSVolumeXattrOperations>(request, ENOTSUP)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    const auto policy = (flags & XATTR_CREATE)    ? FSSetXattrPolicy::mustCreate
                        : (flags & XATTR_REPLACE) ? FSSetXattrPolicy::mustReplace
                                                  : FSSetXattrPolicy::alwaysSet;
    const auto* start = reinterpret_cast<const std::byte*>(value);
    std::vector<std::byte> bytes(start, start + size);
    run([this, request, item, name = nameOf(name), bytes = std::move(bytes), policy]() mutable {
        return setxattrTask(request, item, name, std::move(bytes), policy);
    });
}

void KernelMountHost::removexattr(fuse_req* request, std::uint64_t node, const char* name)
{
    if (!offers<FSVolumeXattrOperations>(request, ENOTSUP)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    run([this, request, item, name = nameOf(name)] {
        return setxattrTask(request, item, name, std::nullopt, FSSetXattrPolicy::delete_);
    });
}

Concurrency::Task<void> KernelMountHost::setxattrTask(fuse_req* request, std::shared_ptr<FSItem> item, FSFileName name,
                                                      std::optional<std::vector<std::byte>> value,
                                                      FSSetXattrPolicy policy)
{
    auto reply = host_.setXattr(std::move(item), std::move(name), std::move(value), policy);
    auto set = co_await answered(request, std::move(reply));
    fuse_reply_err(request, set ? 0 : posixCode(set.error()));
}

void KernelMountHost::getxattr(fuse_req* request, std::uint64_t node, const char* name, std::size_t size)
{
    if (!offers<FSVolumeXattrOperations>(request, ENOTSUP)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    run([this, request, item, name = nameOf(name), size] { return getxattrTask(request, item, name, size); });
}

Concurrency::Task<void> KernelMountHost::getxattrTask(fuse_req* request, std::shared_ptr<FSItem> item, FSFileName name,
                                                      std::size_t size)
{
    auto reply = host_.xattr(std::move(item), std::move(name));
    auto value = co_await answered(request, std::move(reply));
    if (!value) {
        fuse_reply_err(request, posixCode(value.error()));
        co_return;
    }
    replySized(request, reinterpret_cast<const char*>(value->data()), value->size(), size);
}

void KernelMountHost::listxattr(fuse_req* request, std::uint64_t node, std::size_t size)
{
    if (!offers<FSVolumeXattrOperations>(request, ENOTSUP)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    run([this, request, item, size] { return listxattrTask(request, item, size); });
}

Concurrency::Task<void> KernelMountHost::listxattrTask(fuse_req* request, std::shared_ptr<FSItem> item,
                                                       std::size_t size)
{
    auto reply = host_.xattrs(std::move(item));
    auto names = co_await answered(request, std::move(reply));
    if (!names) {
        fuse_reply_err(request, posixCode(names.error()));
        co_return;
    }
    std::string list;
    for (const auto& name : *names) {
        list += textOf(name);
        list.push_back('\0');
    }
    replySized(request, list.data(), list.size(), size);
}

void KernelMountHost::access(fuse_req* request, std::uint64_t node, int mask)
{
    // Without its own checks the volume leaves them to the kernel, which stops asking.
    if (!offers<FSVolumeAccessCheckOperations>(request, ENOSYS)) return;
    auto item = itemOr404(request, node);
    if (!item) return;
    if (mask == F_OK) {
        fuse_reply_err(request, 0);
        return;
    }
    FSAccessMask rights;
    if (mask & R_OK) rights |= FSAccessMask::readData;
    if (mask & W_OK) rights |= FSAccessMask::writeData;
    if (mask & X_OK) rights |= FSAccessMask::execute;
    run([this, request, item, rights] { return accessTask(request, item, rights); });
}

Concurrency::Task<void> KernelMountHost::accessTask(fuse_req* request, std::shared_ptr<FSItem> item, FSAccessMask mask)
{
    auto reply = host_.checkAccess(std::move(item), mask);
    auto allowed = co_await answered(request, std::move(reply));
    fuse_reply_err(request, kernelAccessAnswer(allowed));
}

} // namespace FSKit
