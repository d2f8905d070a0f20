/*
 * Puts itself between a served file-system double and the FUSE peer for LOOKUP, GETATTR and
 * READDIR. Each such request is first answered by the double, then passed through `corrupted`,
 * which reads the control file on every request. When its order matches, it rewrites one field of
 * the reply bytes in place. `claim` removes the file, so only one request, across all serving
 * threads, gets the bad reply.
 */
#include "tests/support/FileSystemProcess/ReplyCorruption.hpp"

#include "tests/support/FUSE/BodyReader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace CVTestSupport {

using namespace CVChannel;

namespace {

// The attribute record of a reply at `offset`, changed by `change`; the payload as it was when it
// holds none there.
template <class Change>
Bytes withAttributes(Bytes payload, std::size_t offset, Change change)
{
    // A reply too short to hold a whole record at `offset` is passed on untouched rather than read
    // past its end.
    if (payload.size() < offset + sizeof(fuse_attr)) return payload;
    fuse_attr attr;
    std::memcpy(&attr, payload.data() + offset, sizeof attr);
    change(attr);
    std::memcpy(payload.data() + offset, &attr, sizeof attr);
    return payload;
}

// The byte offset of the record named `name` in a READDIR payload, if it lists it.
std::optional<std::size_t> recordNamed(const Bytes& payload, const std::string& name)
{
    std::size_t at = 0;
    while (at + sizeof(fuse_dirent) <= payload.size()) {
        fuse_dirent record;
        std::memcpy(&record, payload.data() + at, sizeof record);
        // A record that claims more name bytes than remain ends the walk, so a truncated payload
        // is never read past.
        const std::size_t end = at + sizeof record + record.namelen;
        if (end > payload.size()) break;
        if (std::string(reinterpret_cast<const char*>(payload.data() + at + sizeof record), record.namelen) == name) return at;
        // Records start on 8-byte boundaries: a record whose name ends at byte 29 is followed by
        // the next one at 32.
        at = (end + 7) & ~std::size_t{7};
    }
    return std::nullopt;
}

} // namespace

ReplyCorruption::ReplyCorruption(std::filesystem::path control) : control(std::move(control)) {}

void ReplyCorruption::install(FileSystemDouble& served, FUSEPeer& peer) const
{
    for (const std::uint32_t opcode : {FUSE_LOOKUP, FUSE_GETATTR, FUSE_READDIR}) {
        // `this` and `served` are captured by reference, so both must outlive the peer's serving
        // threads.
        peer.setHandler(opcode, [this, &served](const FUSEPeer::ReceivedRequest& request) {
            return corrupted(request, served.answer(request));
        });
    }
}

FUSEPeer::Response ReplyCorruption::corrupted(const FUSEPeer::ReceivedRequest& request, FUSEPeer::Response answer) const
{
    // Error replies and replies without a body carry nothing to corrupt. A missing or unreadable
    // control file also leaves the answer as it is.
    if (answer.headerError != 0 || !answer.payload) return answer;
    std::ifstream order(control);
    std::string kind;
    std::string argument;
    if (!(order >> kind >> argument)) return answer;
    const std::uint32_t opcode = request.header.opcode;
    // `claim` comes last in each condition, so the file is removed only by a request that matches
    // its order.
    if (kind == "inode" && opcode == FUSE_LOOKUP && BodyReader(request.body()).name() == argument && claim()) {
        return FUSEPeer::Response::reply(withAttributes(*answer.payload, offsetof(fuse_entry_out, attr),
                                                        [](fuse_attr& attr) { attr.ino += 1000; }));
    }
    if (kind == "type" && opcode == FUSE_GETATTR && std::to_string(request.header.nodeid) == argument && claim()) {
        return FUSEPeer::Response::reply(withAttributes(*answer.payload, offsetof(fuse_attr_out, attr), [](fuse_attr& attr) {
            // Anything not a directory, a symbolic link included, comes out as a directory.
            const bool directory = (attr.mode & typeMask) == directoryType;
            attr.mode = (attr.mode & ~typeMask) | (directory ? fileType : directoryType);
        }));
    }
    // An empty NAME is skipped: it has no middle byte to replace.
    if (kind == "slash" && opcode == FUSE_READDIR && !argument.empty()) {
        const auto at = recordNamed(*answer.payload, argument);
        if (at && claim()) {
            Bytes payload = *answer.payload;
            // The name keeps its length. Its middle byte becomes '/', so "file" is sent as "fi/e".
            payload[*at + sizeof(fuse_dirent) + argument.size() / 2] = std::byte{'/'};
            return FUSEPeer::Response::reply(std::move(payload));
        }
    }
    return answer;
}

bool ReplyCorruption::claim() const
{
    // Requests are served on several threads: the one that removes the file sends the bad reply.
    std::error_code error;
    // With the error_code overload, a file already removed by another thread gives false instead
    // of throwing.
    return std::filesystem::remove(control, error);
}

} // namespace CVTestSupport
