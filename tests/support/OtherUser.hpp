#pragma once

// Runs calls as another user of the machine, in a child process that gives up the superuser's
// identity for that user's (no account needed): for tests of what a second user may do. Needs
// the superuser. Header-only, for every suite that tries permissions.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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
// line of text each, without a line break). Throws when the child cannot become the user.
inline std::vector<std::string> runAs(const OtherUser& user, const std::vector<std::function<std::string()>>& calls)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        ::close(pipe[0]);
        // Groups first: once the user id is given up, they can no longer be changed.
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0) {
            ::_exit(2);
        }
        ::umask(022);
        std::string lines;
        for (const auto& call : calls) lines += call() + "\n";
        for (std::size_t written = 0; written < lines.size();) {
            const ssize_t n = ::write(pipe[1], lines.data() + written, lines.size() - written);
            if (n <= 0) ::_exit(3);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the child running as user " + std::to_string(user.uid) + " failed (status " +
                                 std::to_string(status) + ")");
    }
    std::vector<std::string> outcomes;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        outcomes.push_back(text.substr(start, end - start));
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
