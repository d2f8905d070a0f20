#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace CVTestProcess {

// Removes the tree at `path`. remove_all gives up at the first entry that vanishes or appears under it
// while it walks (a service of the test closing its socket at that moment), so it goes again. A tree
// it cannot remove is reported: left behind silently, nobody would learn why.
inline void removeTree(const std::filesystem::path& path)
{
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        error.clear();
        std::filesystem::remove_all(path, error);
        if (error != std::errc::no_such_file_or_directory && error != std::errc::directory_not_empty) {
            break;
        }
    }
    if (error) {
        std::fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), error.message().c_str());
    }
}

// A fresh directory under the system's temporary folder, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() { removeTree(path_); }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace CVTestProcess
