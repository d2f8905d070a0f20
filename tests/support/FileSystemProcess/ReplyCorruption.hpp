#pragma once

#include "tests/support/FUSE/FileSystemDouble.hpp"

#include <filesystem>
#include <optional>

namespace CVTestSupport {

// One bad reply when a test asks for it, as a misbehaving file-system process would send it. The
// test writes one line into the control file; the next request the line names gets its answer
// corrupted, and the file is removed, so that the test sees the bad reply was sent:
//   inode NAME   a LOOKUP of NAME answers with an inode number other than its node id
//   type NODE    a GETATTR of node NODE answers with the type swapped (directory, regular file)
//   slash NAME   a READDIR reply that lists NAME gives it with a '/' in its middle
// Every other request gets the served double's own answer.
class ReplyCorruption {
public:
    explicit ReplyCorruption(std::filesystem::path control);

    // Stands between `served` and `peer` for LOOKUP, GETATTR and READDIR; installed after `served`.
    void install(FileSystemDouble& served, FUSEPeer& peer) const;

private:
    // `answer`, corrupted when the control file names `request`.
    FUSEPeer::Response corrupted(const FUSEPeer::ReceivedRequest& request, FUSEPeer::Response answer) const;
    // Takes the control file's order for one request: whether this call removed the file.
    bool claim() const;

    const std::filesystem::path control;
};

} // namespace CVTestSupport
