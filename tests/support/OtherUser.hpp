#pragma once

// Runs calls as another user of the machine, on a thread that gives up the superuser's identity
// for that user's (no account needed): for tests of what a second user may do. Needs
// the superuser. Header-only, for every suite that tries permissions.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace CVTestSupport {

struct OtherUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups; // supplementary
};

// "0" when a call returned 0 or more, else the name of its errno ("EACCES").
inline std::string outcomeOf(long result)
{
    if (result >= 0) return "0";
    const char* name = ::strerrorname_np(errno);
    return name ? name : std::to_string(errno);
}

// Runs `calls` one after another as `user`, with umask 022, and gives what each returned (one
// line of text each, without a line break). Throws when the user's identity cannot be taken.
// The calls run on a thread of this process that takes the identity for itself: the raw system
// calls change the calling thread's credentials only, where the C library's change every
// thread's. (A forked child would not do: this process has threads, and one of them may hold the
// allocator's lock at the fork, which the child then waits for for ever.)
inline std::vector<std::string> runAs(const OtherUser& user, const std::vector<std::function<std::string()>>& calls)
{
    std::vector<std::string> outcomes;
    int refusal = 0;
    const mode_t previousMask = ::umask(022);
    std::thread([&] {
        // Groups first: once the user id is given up, they can no longer be changed.
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0 ||
            ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
            ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
            refusal = errno;
            return;
        }
        for (const auto& call : calls) outcomes.push_back(call());
    }).join();
    ::umask(previousMask);
    // Giving up the superuser's identity on any thread makes the whole process undumpable.
    ::prctl(PR_SET_DUMPABLE, 1);
    if (refusal != 0) {
        throw std::runtime_error("cannot become user " + std::to_string(user.uid) + ": " + std::strerror(refusal));
    }
    return outcomes;
}

// The owner, group and (but for a symbolic link) permission bits of `path`, as "uid:gid 0mode",
// or the errno's name.
inline std::string ownershipOf(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return outcomeOf(-1);
    std::string text = std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
    if (S_ISLNK(status.st_mode)) return text;
    char mode[16];
    std::snprintf(mode, sizeof mode, " 0%o", static_cast<unsigned>(status.st_mode & 07777));
    return text + mode;
}

} // namespace CVTestSupport
