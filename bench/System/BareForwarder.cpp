// The least a forwarded hop can cost on this machine, for MountBench to set our stack beside: a
// single-threaded FUSE server with blocking reads and no other code that passes every request for
// its one file, "file", over a socket to a helper process, which does the work on FILE and answers
// with the file's status. Our stack makes the same two hops (kernel to fsmodule-ext, fsmodule-ext to
// the file-system process) with all its machinery.
//   bare-forwarder FILE MOUNTPOINT
// Serves until the mount goes.

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr fuse_ino_t fileNode = 2;
constexpr double validSeconds = 1.0;

struct Request {
    bool changeMode;
    mode_t mode;
};

struct Answer {
    int error;
    struct stat status;
};

int helperSocket = -1;

bool transfer(int fd, void* bytes, std::size_t size, bool sending)
{
    auto* at = static_cast<char*>(bytes);
    for (std::size_t done = 0; done < size;) {
        const ssize_t moved = sending ? ::send(fd, at + done, size - done, MSG_NOSIGNAL) : ::recv(fd, at + done, size - done, 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

// One round trip to the helper; the file's status, or an errno.
Answer ask(Request request)
{
    Answer answer{};
    if (!transfer(helperSocket, &request, sizeof request, true) || !transfer(helperSocket, &answer, sizeof answer, false)) {
        answer.error = EIO;
    }
    answer.status.st_ino = fileNode;
    return answer;
}

[[noreturn]] void serveAsHelper(int fd, const char* file)
{
    Request request{};
    while (transfer(fd, &request, sizeof request, false)) {
        Answer answer{};
        if (request.changeMode && ::chmod(file, request.mode & 07777) != 0) answer.error = errno;
        if (answer.error == 0 && ::lstat(file, &answer.status) != 0) answer.error = errno;
        if (!transfer(fd, &answer, sizeof answer, true)) break;
    }
    ::_exit(0);
}

void replyAttributes(fuse_req_t request, const Answer& answer)
{
    if (answer.error != 0) {
        fuse_reply_err(request, answer.error);
    } else {
        fuse_reply_attr(request, &answer.status, validSeconds);
    }
}

const fuse_lowlevel_ops operations = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = [](fuse_req_t request, fuse_ino_t parent, const char* name) {
        if (parent != FUSE_ROOT_ID || std::strcmp(name, "file") != 0) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        const Answer answer = ask({false, 0});
        if (answer.error != 0) {
            fuse_reply_err(request, answer.error);
            return;
        }
        fuse_entry_param entry{};
        entry.ino = fileNode;
        entry.attr = answer.status;
        entry.attr_timeout = validSeconds;
        entry.entry_timeout = validSeconds;
        fuse_reply_entry(request, &entry);
    };
    ops.getattr = [](fuse_req_t request, fuse_ino_t node, fuse_file_info*) {
        if (node != FUSE_ROOT_ID) {
            replyAttributes(request, ask({false, 0}));
            return;
        }
        struct stat root {};
        root.st_ino = FUSE_ROOT_ID;
        root.st_mode = S_IFDIR | 0755;
        root.st_nlink = 2;
        fuse_reply_attr(request, &root, validSeconds);
    };
    ops.setattr = [](fuse_req_t request, fuse_ino_t node, struct stat* values, int toSet, fuse_file_info*) {
        // Only what chmod asks for: anything else would measure the helper's other work.
        if (node != fileNode || (toSet & ~FUSE_SET_ATTR_CTIME) != FUSE_SET_ATTR_MODE) {
            fuse_reply_err(request, ENOTSUP);
            return;
        }
        replyAttributes(request, ask({true, values->st_mode}));
    };
    return ops;
}();

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const pid_t helper = ::fork();
    if (helper < 0) {
        std::perror("fork");
        return 1;
    }
    if (helper == 0) {
        ::close(pair[0]);
        serveAsHelper(pair[1], argv[1]);
    }
    ::close(pair[1]);
    helperSocket = pair[0];

    char* arguments[] = {argv[0], nullptr};
    fuse_args fuseArguments = FUSE_ARGS_INIT(1, arguments);
    fuse_session* session = fuse_session_new(&fuseArguments, &operations, sizeof operations, nullptr);
    if (session == nullptr) return 1;
    if (fuse_session_mount(session, argv[2]) != 0) {
        std::fprintf(stderr, "bare-forwarder: cannot mount on %s\n", argv[2]);
        fuse_session_destroy(session);
        return 1;
    }
    const int served = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    // The helper ends when its socket closes with us.
    return served == 0 ? 0 : 1;
}
