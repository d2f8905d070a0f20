#pragma once

#include "Platform/Tasks/Task.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace CVFoundation {

// Disk images through the disk-image tool ($CV_HDIUTIL): create an image file, attach it as a
// device without mounting anything, detach a device, find the image behind a device. Each call runs
// its own tool process and suspends the calling task until the tool has ended; calls share nothing
// and may run concurrently. Image paths are passed with percent-encoding removed once more (a path
// whose percent signs are not all followed by two hexadecimal digits is passed as it stands).
// Nothing logs, nothing is retried, nothing is cleaned up.
class DiskImage {
public:
    class Error : public std::exception {
    public:
        enum class Case { createFailed, attachFailed, detachFailed, attachDeviceLookupFailed };

        static Error createFailed(std::int32_t status) { return {Case::createFailed, status}; }
        static Error attachFailed(std::int32_t status) { return {Case::attachFailed, status}; }
        static Error detachFailed(std::int32_t status) { return {Case::detachFailed, status}; }
        static Error attachDeviceLookupFailed() { return {Case::attachDeviceLookupFailed, 0}; }

        Case errorCase() const { return case_; }
        // The tool's termination status; 0 for attachDeviceLookupFailed.
        std::int32_t status() const { return status_; }
        const char* what() const noexcept override { return text_.c_str(); }
        bool operator==(const Error& other) const { return case_ == other.case_ && status_ == other.status_; }

    private:
        Error(Case errorCase, std::int32_t status);

        Case case_;
        std::int32_t status_;
        std::string text_;
    };

    // The information listing is not a property list of the expected shape.
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    DiskImage() = delete;

    // `create -size <size> -layout NONE <path>`; Error::createFailed on a non-zero status.
    static Concurrency::Task<void> create(std::filesystem::path url, std::int64_t size);

    // `attach -nomount <path>`; the device node path it printed. Error::attachFailed on a non-zero
    // status, Error::attachDeviceLookupFailed when it printed nothing.
    static Concurrency::Task<std::filesystem::path> attach(std::filesystem::path url);

    // `detach <bsdName>`, the name as given; Error::detachFailed on a non-zero status.
    static Concurrency::Task<void> detach(std::string bsdName);

    // `info -plist`: the image attached as that device, or nothing (also when the tool fails).
    // DecodingError for a listing of the wrong shape.
    static Concurrency::Task<std::optional<std::filesystem::path>> url(std::string bsdName);
};

std::string description(const DiskImage::Error& error);

} // namespace CVFoundation
