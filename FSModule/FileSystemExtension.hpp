#pragma once

#include "FSModule/FileSystem/FileSystem.hpp"

#include "Platform/FSKit/FSUnaryFileSystem.hpp"

#include <memory>

namespace CVFSModule {

/// The extension's entry: FSKit reaches the one file system through it.
class FileSystemExtension final : public FSKit::UnaryFileSystemExtension {
public:
    FileSystemExtension() : fileSystem_(FileSystem::shared()) {}

    std::shared_ptr<FSKit::FSUnaryFileSystem> fileSystem() const override { return fileSystem_; }

private:
    const std::shared_ptr<FileSystem> fileSystem_;
};

} // namespace CVFSModule
