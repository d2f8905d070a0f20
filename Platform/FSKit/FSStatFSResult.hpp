#pragma once

#include <cstdint>
#include <string>

namespace FSKit {

// A volume's statistics as FSKit reads them. Made whole and then shared read-only.
class FSStatFSResult {
public:
    explicit FSStatFSResult(std::string fileSystemTypeName) : fileSystemTypeName_(std::move(fileSystemTypeName)) {}

    const std::string& fileSystemTypeName() const { return fileSystemTypeName_; }

    std::int64_t fileSystemSubType = 0;
    std::uint64_t blockSize = 0;
    std::uint64_t ioSize = 0;
    std::uint64_t totalBlocks = 0;
    std::uint64_t availableBlocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t freeFiles = 0;

private:
    std::string fileSystemTypeName_;
};

} // namespace FSKit
