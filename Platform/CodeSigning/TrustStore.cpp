// The trust store file.

#include "Platform/CodeSigning/TrustStore.hpp"

#include "Common/BuildConfig.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace CVPlatformCodeSigning {

namespace {

// Accepts only 64 lower-case hex digits, the form executableHash writes; upper-case digits are
// rejected.
bool isHash(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char character : text) {
        if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A field must be non-empty and free of space, tab, newline, carriage return and NUL, so it reads
// back as exactly one field in parseLine.
bool isField(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char character : text) {
        if (character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\0') {
            return false;
        }
    }
    return true;
}

// Matches lines that are empty or hold only spaces, tabs and carriage returns, and lines whose
// first other character is '#'.
bool isIgnored(const std::string& line) {
    auto first = line.find_first_not_of(" \t\r");
    return first == std::string::npos || line[first] == '#';
}

struct Entry {
    std::string hash;
    CodeIdentity identity;
};

// A line needs exactly three whitespace-separated fields with a valid hash first; a fourth field
// or a bad hash gives nothing.
std::optional<Entry> parseLine(const std::string& line) {
    std::istringstream fields(line);
    Entry entry;
    std::string extra;
    if (!(fields >> entry.hash >> entry.identity.teamIdentifier >> entry.identity.identifier) || (fields >> extra) ||
        !isHash(entry.hash)) {
        return std::nullopt;
    }
    return entry;
}

// Closes and unlocks on every exit.
class LockFile {
public:
    // Creates the lock file if needed and blocks until it holds an exclusive flock, retrying when
    // interrupted. The lock ends when the descriptor is closed.
    explicit LockFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
            }
        }
    }
    ~LockFile() { ::close(fd_); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_;
};

} // namespace

std::filesystem::path TrustStore::defaultPath() {
    // An empty CV_TRUST_STORE counts as unset.
    if (const char* path = std::getenv("CV_TRUST_STORE"); path != nullptr && *path != '\0') {
        return path;
    }
    return std::filesystem::path("/etc") / std::string(CVCommon::productIdentifier) / "code-identities";
}

TrustStore::TrustStore(std::filesystem::path path) : path_(std::move(path)) {}

// Reads the whole file on every call. A missing file, any malformed line or a read error gives
// nothing, even after the hash has been found.
std::optional<CodeIdentity> TrustStore::lookup(std::string_view sha256Hex) const {
    std::ifstream file(path_);
    if (!file) {
        return std::nullopt;
    }
    std::optional<CodeIdentity> found;
    std::string line;
    while (std::getline(file, line)) {
        if (isIgnored(line)) {
            continue;
        }
        auto entry = parseLine(line);
        if (!entry) {
            return std::nullopt;
        }
        // When several lines carry the same hash, the last one wins.
        if (entry->hash == sha256Hex) {
            found = entry->identity;
        }
    }
    if (file.bad()) {
        return std::nullopt;
    }
    return found;
}

void TrustStore::add(std::string_view sha256Hex, const CodeIdentity& identity) const {
    if (!isHash(sha256Hex) || !isField(identity.teamIdentifier) || !isField(identity.identifier)) {
        throw std::invalid_argument("a trust store entry needs a lower-case SHA-256 and two fields without blanks");
    }
    // A bare file name has no parent directory to create.
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path());
    }
    // The lock is a separate file beside the store, so renaming over the store does not release
    // it.
    LockFile lock(path_.string() + ".lock");

    std::vector<std::string> lines;
    // A missing store starts empty. Comments, blank lines, malformed lines and lines for other
    // hashes are kept as they are, while every line for this hash is dropped.
    if (std::ifstream existing(path_); existing) {
        std::string line;
        while (std::getline(existing, line)) {
            auto entry = isIgnored(line) ? std::nullopt : parseLine(line);
            if (!entry || entry->hash != sha256Hex) {
                lines.push_back(line);
            }
        }
    }
    // The new entry always goes last.
    lines.push_back(std::string(sha256Hex) + " " + identity.teamIdentifier + " " + identity.identifier);

    // Readers never see a half-written store: write a sibling, then rename it over the store.
    std::filesystem::path temporary = path_.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& line : lines) {
            out << line << '\n';
        }
        out.flush();
        // Write errors are checked after the flush and before the rename, so a failed write leaves
        // the old store in place.
        if (!out) {
            throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
        }
    }
    // The .new file sits beside the store, so the rename replaces the store in a single step.
    std::filesystem::rename(temporary, path_);
}

} // namespace CVPlatformCodeSigning
