#pragma once

#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/FSKit/Host/KernelMountNodes.hpp"
#include "Platform/FSKit/Host/KernelMountReadBuffers.hpp"
#include "Platform/FSKit/Host/KernelMountTurns.hpp"
#include "Platform/Tasks/Task.hpp"

#include <fuse_lowlevel.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

struct fuse_session;
struct fuse_req;

namespace FSKit {

// Serves an activated volume on a kernel mount: each kernel request becomes the volume calls it
// stands for, made through the in-process host (which owns the items and checks the replies), and
// is answered when their replies come, so requests run concurrently. Node 1 is the root item from
// the activation; the kernel's lookups and forgets of other nodes are the core's references and
// releases (a release of the last reference reclaims the item once its closes have finished).
class KernelMountHost {
public:
    struct Options {
        // How the mount shows in the mount table ("fsname"), such as the device's path.
        std::string source;
    };

    // What a kernel request that names an item takes it to be.
    enum class Expected { anything, directory, notDirectory };

    // Mounts on `mountPoint` at once; throws FSError when the kernel refuses.
    KernelMountHost(InProcessHost& host, std::shared_ptr<FSItem> root, const std::string& mountPoint,
                    Options options = {});
    ~KernelMountHost();
    KernelMountHost(const KernelMountHost&) = delete;
    KernelMountHost& operator=(const KernelMountHost&) = delete;

    // Serves kernel requests until the mount goes (`umount`, `fusermount3 -u`, or `unmount()`),
    // then waits for the requests still in flight.
    void serve();
    // Detaches the mount; `serve` returns once nothing uses it any more. Safe from any thread, more
    // than once. Unmounts at destruction at the latest.
    void unmount();

    // The kernel's requests (called on the task pool's threads, several at once).
    void lookup(fuse_req* request, std::uint64_t parent, const char* name);
    void forget(std::uint64_t node, std::uint64_t count);
    void getattr(fuse_req* request, std::uint64_t node);
    void setattr(fuse_req* request, std::uint64_t node, const struct stat* values, int toSet);
    void readlink(fuse_req* request, std::uint64_t node);
    void mknod(fuse_req* request, std::uint64_t parent, const char* name, mode_t mode);
    void symlink(fuse_req* request, const char* contents, std::uint64_t parent, const char* name);
    void link(fuse_req* request, std::uint64_t node, std::uint64_t parent, const char* name);
    void remove(fuse_req* request, std::uint64_t parent, const char* name, Expected expected);
    void rename(fuse_req* request, std::uint64_t parent, const char* name, std::uint64_t newParent,
                const char* newName, unsigned int flags);
    void open(fuse_req* request, std::uint64_t node, fuse_file_info* file);
    void create(fuse_req* request, std::uint64_t parent, const char* name, mode_t mode, fuse_file_info* file);
    void release(fuse_req* request, std::uint64_t node, fuse_file_info* file);
    void read(fuse_req* request, std::uint64_t node, std::size_t size, off_t offset);
    void write(fuse_req* request, std::uint64_t node, const char* data, std::size_t size, off_t offset);
    void fsync(fuse_req* request);
    void opendir(fuse_req* request, std::uint64_t node, fuse_file_info* file);
    void readdir(fuse_req* request, std::uint64_t node, std::size_t size, off_t offset, fuse_file_info* file);
    void releasedir(fuse_req* request, std::uint64_t node, fuse_file_info* file);
    void statfs(fuse_req* request);
    void setxattr(fuse_req* request, std::uint64_t node, const char* name, const char* value, std::size_t size,
                  int flags);
    void getxattr(fuse_req* request, std::uint64_t node, const char* name, std::size_t size);
    void listxattr(fuse_req* request, std::uint64_t node, std::size_t size);
    void removexattr(fuse_req* request, std::uint64_t node, const char* name);
    void access(fuse_req* request, std::uint64_t node, int mask);

private:
    struct OpenDirectory;

    // Runs `operation()` as its own task, started on the calling thread up to its first suspension
    // (typically the volume call's wait for its reply): handing the start to another thread would
    // cost a wake-up only to make that call. The request counts as in flight until the task ends.
    template <class F>
    void run(F operation);
    Concurrency::Task<void> finishing(Concurrency::Task<void> operation);
    // Answers where the volume's reply arrives, without a task of our own: starting one and
    // resuming it are two hand-offs between threads, most of a small request's time. `onReply`
    // runs once with the reply (one that cannot come is answered EIO; the core has reported it)
    // and must not block. The request counts as in flight until it has run.
    template <class T, class F>
    void whenReplied(fuse_req* request, HostReply<T> reply, F onReply);
    // Counts a request in flight, and its end.
    void started();
    void finished();
    // Whether the volume offers `Interface`; if not, answers the request with `missing`.
    template <class Interface>
    bool offers(fuse_req* request, int missing);
    // Answers a request for the attributes of `node` with what the volume gave.
    void replyAttributes(fuse_req* request, std::uint64_t node, const FSResult<std::shared_ptr<FSItemAttributes>>& attributes);
    // The item of a node, or null after answering ENOENT.
    std::shared_ptr<FSItem> itemOr404(fuse_req* request, std::uint64_t node);
    // A volume reply; when it cannot come, answers EIO and throws (the core has reported it).
    template <class T>
    Concurrency::Task<FSResult<T>> answered(fuse_req* request, HostReply<T> reply);
    // A volume reply; one that cannot come is EIO (the core has reported it).
    template <class T>
    static Concurrency::Task<FSResult<T>> settled(HostReply<T> reply);
    // Answers with the item under `name` in `parent`: its node (one more lookup) and attributes.
    // The item carries one core reference for the entry, given back when the entry fails.
    void replyEntry(fuse_req* request, std::uint64_t parent, std::string name, std::shared_ptr<FSItem> item);
    // The item under a name, with one core reference the caller gives back.
    Concurrency::Task<FSResult<std::shared_ptr<FSItem>>> lookedUp(fuse_req* request, std::shared_ptr<FSItem> directory,
                                                                  FSFileName name);
    // The item the kernel means by `name` in `parent`, with one core reference the caller gives
    // back: the one it was last given under that name, if that is still known and of the kind
    // expected (the kernel has just resolved the name itself, and looking it up again would cost
    // the volume a round trip), else the one the volume looks up.
    Concurrency::Task<FSResult<std::shared_ptr<FSItem>>> itemNamed(fuse_req* request, std::uint64_t parent,
                                                                   std::shared_ptr<FSItem> directory,
                                                                   const std::string& name, Expected expected);
    // Gives back core references; the last one reclaims the item.
    Concurrency::Task<void> releaseItem(std::shared_ptr<FSItem> item, std::int64_t count);

    Concurrency::Task<void> setAttributesTask(fuse_req* request, std::shared_ptr<FSItem> item, std::uint64_t node,
                                              std::shared_ptr<FSItemSetAttributesRequest> values);
    Concurrency::Task<void> readlinkTask(fuse_req* request, std::shared_ptr<FSItem> item);
    // Makes an item in `directory` (the kernel's node `parent`), owned as on a local file system.
    Concurrency::Task<void> createTask(fuse_req* request, std::uint64_t parent, std::shared_ptr<FSItem> directory,
                                       FSFileName name, FSItemType type, mode_t mode, FSFileName contents,
                                       std::optional<fuse_file_info> file);
    Concurrency::Task<void> linkTask(fuse_req* request, std::shared_ptr<FSItem> item, std::uint64_t parent,
                                     std::shared_ptr<FSItem> directory, std::string name);
    Concurrency::Task<void> removeTask(fuse_req* request, std::uint64_t parent, std::shared_ptr<FSItem> directory,
                                       std::string name, Expected expected);
    Concurrency::Task<void> renameTask(fuse_req* request, std::uint64_t parent, std::shared_ptr<FSItem> directory,
                                       std::string name, std::uint64_t newParent, std::shared_ptr<FSItem> newDirectory,
                                       std::string newName, unsigned int flags);
    // Answers a create of `name` in `parent` with the new item's entry and its open.
    Concurrency::Task<void> openCreatedTask(fuse_req* request, std::uint64_t parent, std::string name,
                                            std::shared_ptr<FSItem> item, fuse_file_info file);
    Concurrency::Task<void> openTask(fuse_req* request, std::shared_ptr<FSItem> item, std::uint64_t node,
                                     fuse_file_info file, KernelMountTurns::Turn turn, bool directory);
    // Empties a file opened with O_TRUNC; 0 or the POSIX code it failed with.
    Concurrency::Task<int> truncateTask(std::shared_ptr<FSItem> item);
    Concurrency::Task<void> releaseTask(fuse_req* request, std::shared_ptr<FSItem> item, std::uint64_t node,
                                        FSVolumeOpenModes modes, KernelMountTurns::Turn turn);
    // Ends an open of the node in `modes` in the volume, keeping the modes of the node's other
    // opens; 0 or the POSIX code the close failed with. Called in the node's turn.
    Concurrency::Task<int> closeTask(std::shared_ptr<FSItem> item, std::uint64_t node, FSVolumeOpenModes modes);
    Concurrency::Task<void> fsyncTask(fuse_req* request);
    // The inode numbers of "." and ".." in a listing of the directory `node`.
    std::pair<ino_t, ino_t> dotsOf(std::uint64_t node) const;
    Concurrency::Task<void> readdirTask(fuse_req* request, std::shared_ptr<FSItem> directory, std::size_t size,
                                        off_t offset, std::optional<std::pair<ino_t, ino_t>> dots,
                                        std::shared_ptr<OpenDirectory> open);
    void forgetDirectory(std::uint64_t handle);
    Concurrency::Task<void> setxattrTask(fuse_req* request, std::shared_ptr<FSItem> item, FSFileName name,
                                         std::optional<std::vector<std::byte>> value, FSSetXattrPolicy policy);
    Concurrency::Task<void> getxattrTask(fuse_req* request, std::shared_ptr<FSItem> item, FSFileName name,
                                         std::size_t size);
    Concurrency::Task<void> listxattrTask(fuse_req* request, std::shared_ptr<FSItem> item, std::size_t size);
    Concurrency::Task<void> accessTask(fuse_req* request, std::shared_ptr<FSItem> item, FSAccessMask mask);

    InProcessHost& host_;
    KernelMountNodes nodes_;
    KernelMountTurns turns_;
    KernelMountReadBuffers readBuffers_;
    fuse_session* session_ = nullptr;
    const std::string mountPoint_;
    std::string canonicalMountPoint_;
    // Widened once the kernel has taken the session's first answer (the INIT reply lowers it to
    // what the kernel offered at the mount): the first request comes after that.
    std::once_flag readahead_;

    // Directories the kernel has open, by handle; those it never released go with the host.
    std::mutex openDirectoriesLock_;
    std::uint64_t nextDirectoryHandle_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<OpenDirectory>> openDirectories_;

    // Reads the kernel's next request, if there is one, and starts it; a session that has ended
    // ends the serve.
    void takeRequest();

    std::uint64_t intakeWatch_ = 0; // the pool's watch of the session's descriptor
    std::mutex intakeLock_;
    std::condition_variable intakeEnded_;
    bool intakeOver_ = false;

    std::mutex inFlightLock_;
    std::condition_variable allDone_;
    std::size_t inFlight_ = 0;
};

} // namespace FSKit
