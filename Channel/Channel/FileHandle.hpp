#pragma once

namespace CVChannel {

// Owns a file descriptor: closes it when released, unless it was closed before.
class FileHandle {
public:
    explicit FileHandle(int fileDescriptor) : descriptor(fileDescriptor) {}
    FileHandle(FileHandle&& other) noexcept : descriptor(other.descriptor) { other.descriptor = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    // -1 once closed.
    int fileDescriptor() const { return descriptor; }

    // Closes the descriptor now; throws std::system_error when closing fails (the descriptor
    // counts as closed all the same: retrying a failed close could close a reused number).
    void close();

private:
    int descriptor;
};

} // namespace CVChannel
