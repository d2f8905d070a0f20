// An extension program around the tests' fake file system: serves it through the platform's
// entry, then writes what reached the volume, one event a line.

#include "Platform/FSKit/AppExtension.hpp"

#include "tests/PlatformFSKit/FakeFileSystem.hpp"

#include <cstdio>

namespace {

class Extension : public FSKit::UnaryFileSystemExtension {
public:
    std::shared_ptr<FSKit::FSUnaryFileSystem> fileSystem() const override { return fileSystem_; }
    std::shared_ptr<FakeFS::FileSystem> fileSystem_ = std::make_shared<FakeFS::FileSystem>();
};

} // namespace

int main(int argc, char** argv)
{
    const Extension extension;
    const int status = FSKit::AppExtension::main(extension, argc, argv);
    for (const auto& event : extension.fileSystem_->volume->events()) std::printf("%s\n", event.c_str());
    return status;
}
