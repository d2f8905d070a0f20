// Encoding and the one place where received packets are checked and decoded.

#include "Platform/XPC/Internal/Wire.hpp"

#include "Platform/XPC/Internal/Object.hpp"
#include "Platform/XPC/Internal/Sockets.hpp"

#include <unistd.h>

#include <cstring>

namespace CVPlatformXPC::Wire {

namespace {

// --- encoding ---------------------------------------------------------------------------------

class Encoder {
public:
    // Appends to the packet it refers to: encoded bytes to its byte buffer, and retained fd and
    // endpoint objects to its attachments.
    explicit Encoder(Packet& packet) : packet_(packet) {}

    // Recursive, with the top dictionary at depth 0. The size limit is checked once each value is
    // complete, so an oversized packet is caught right after the value that pushed it over.
    std::expected<void, std::string> value(xpc_object_t object, int depth) {
        if (depth > maximumDepth) {
            return std::unexpected("nesting deeper than " + std::to_string(maximumDepth));
        }
        xpc_type_t type = xpc_get_type(object);
        if (type == XPC_TYPE_NULL) {
            byte(tagNull);
        } else if (type == XPC_TYPE_BOOL) {
            byte(tagBool);
            // One byte, 0 or 1, the only two values the decoder accepts.
            byte(xpc_bool_get_value(object) ? 1 : 0);
        } else if (type == XPC_TYPE_INT64) {
            byte(tagInt64);
            // Written in host byte order, as are the 32-bit words, so both ends must share it.
            integer(xpc_int64_get_value(object));
        } else if (type == XPC_TYPE_STRING) {
            byte(tagString);
            // Length-prefixed with no terminating NUL.
            return bytes(as<StringObject>(object)->value.data(), as<StringObject>(object)->value.size());
        } else if (type == XPC_TYPE_DATA) {
            byte(tagData);
            const auto& data = as<DataObject>(object)->bytes;
            return bytes(data.data(), data.size());
        } else if (type == XPC_TYPE_UUID) {
            byte(tagUUID);
            const auto& uuid = as<UUIDObject>(object)->bytes;
            // Always 16 bytes with no length prefix, matching the decoder's fixed read.
            append(uuid.data(), uuid.size());
        } else if (type == XPC_TYPE_FD || type == XPC_TYPE_ENDPOINT) {
            // Only the descriptor's index in the attachments goes into the body: the first fd
            // written gets 0, the next 1. Retaining the object keeps its descriptor open until the
            // packet is sent.
            if (packet_.attachments.size() >= maximumDescriptors) {
                return std::unexpected("more than " + std::to_string(maximumDescriptors) + " descriptors");
            }
            byte(type == XPC_TYPE_FD ? tagFd : tagEndpoint);
            word(static_cast<std::uint32_t>(packet_.attachments.size()));
            packet_.attachments.push_back(XPCObject::retaining(object));
        } else if (type == XPC_TYPE_ARRAY) {
            byte(tagArray);
            const auto& values = as<ArrayObject>(object)->values;
            // A count word followed by each element, one level deeper.
            word(static_cast<std::uint32_t>(values.size()));
            for (const auto& element : values) {
                if (auto result = value(element.get(), depth + 1); !result) {
                    return result;
                }
            }
        } else if (type == XPC_TYPE_DICTIONARY) {
            byte(tagDictionary);
            const auto& values = as<DictionaryObject>(object)->values;
            word(static_cast<std::uint32_t>(values.size()));
            // Each key is a length-prefixed run followed by its value, in the map's iteration
            // order.
            for (const auto& [key, element] : values) {
                if (auto result = bytes(key.data(), key.size()); !result) {
                    return result;
                }
                if (auto result = value(element.get(), depth + 1); !result) {
                    return result;
                }
            }
        } else {
            // Connections, errors, queues and null objects cannot be encoded.
            return std::unexpected(std::string("a ") + (type == nullptr ? "missing" : type->name) +
                                   " object cannot be sent");
        }
        if (packet_.bytes.size() > maximumPacketSize) {
            return std::unexpected("message larger than " + std::to_string(maximumPacketSize) + " bytes");
        }
        return {};
    }

    void byte(std::uint8_t value) { packet_.bytes.push_back(value); }
    void word(std::uint32_t value) { append(&value, sizeof value); }
    void integer(std::int64_t value) { append(&value, sizeof value); }

    // Rejecting anything over the packet limit before the 32-bit cast means the length word can
    // never wrap.
    std::expected<void, std::string> bytes(const void* data, std::size_t length) {
        if (length > maximumPacketSize) {
            return std::unexpected("message larger than " + std::to_string(maximumPacketSize) + " bytes");
        }
        word(static_cast<std::uint32_t>(length));
        append(data, length);
        return {};
    }

    void append(const void* data, std::size_t length) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        packet_.bytes.insert(packet_.bytes.end(), begin, begin + length);
    }

private:
    Packet& packet_;
};

// --- decoding ---------------------------------------------------------------------------------

class Reader {
public:
    // Reads forward through the span. The position never passes its end, because each read checks
    // the remaining bytes first.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - position_; }

    // All or nothing: a read too long for what is left copies nothing and leaves the position
    // where it was.
    bool read(void* into, std::size_t length) {
        if (length > remaining()) {
            return false;
        }
        std::memcpy(into, bytes_.data() + position_, length);
        position_ += length;
        return true;
    }

    template <class T>
    bool read(T& value) {
        return read(&value, sizeof value);
    }

    // A length-prefixed run of bytes, checked against what is left.
    bool run(std::span<const std::uint8_t>& out) {
        std::uint32_t length = 0;
        // The length is checked against what follows it: with 10 bytes left after the word, a
        // length of 11 fails.
        if (!read(length) || length > remaining()) {
            return false;
        }
        out = bytes_.subspan(position_, length);
        position_ += length;
        return true;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Strings and keys with an embedded NUL are refused, because C-string accessors would silently cut
// them short.
bool hasNul(std::span<const std::uint8_t> bytes) {
    return std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// Mirrors the encoder, taking attached descriptors out of the received set by the index in the
// body.
class Decoder {
public:
    Decoder(Reader& reader, ReceivedDescriptors& descriptors) : reader_(reader), descriptors_(descriptors) {}

    // Each value is held by an XPCObject as soon as it is made, so on any error the partly built
    // tree is released along the way back.
    std::expected<XPCObject, std::string> value(int depth) {
        if (depth > maximumDepth) {
            return std::unexpected("nesting too deep");
        }
        std::uint8_t tag = 0;
        if (!reader_.read(tag)) {
            return std::unexpected("truncated value");
        }
        switch (tag) {
        case tagNull:
            return XPCObject::adopting(xpc_null_create());
        case tagBool: {
            std::uint8_t flag = 0;
            if (!reader_.read(flag)) {
                return std::unexpected("truncated bool");
            }
            // Only the two values the encoder writes are accepted.
            if (flag > 1) {
                return std::unexpected("bool that is neither 0 nor 1");
            }
            return XPCObject::adopting(xpc_bool_create(flag == 1));
        }
        case tagInt64: {
            std::int64_t integer = 0;
            if (!reader_.read(integer)) {
                return std::unexpected("truncated int64");
            }
            return XPCObject::adopting(xpc_int64_create(integer));
        }
        case tagString: {
            std::span<const std::uint8_t> text;
            if (!reader_.run(text)) {
                return std::unexpected("string length beyond the packet");
            }
            if (hasNul(text)) {
                return std::unexpected("string with a NUL byte");
            }
            return XPCObject::adopting(new StringObject(std::string(text.begin(), text.end())));
        }
        case tagData: {
            std::span<const std::uint8_t> data;
            if (!reader_.run(data)) {
                return std::unexpected("data length beyond the packet");
            }
            return XPCObject::adopting(xpc_data_create(data.data(), data.size()));
        }
        case tagUUID: {
            std::uint8_t uuid[16];
            if (!reader_.read(uuid, sizeof uuid)) {
                return std::unexpected("truncated uuid");
            }
            return XPCObject::adopting(xpc_uuid_create(uuid));
        }
        case tagFd:
        case tagEndpoint: {
            std::uint32_t index = 0;
            if (!reader_.read(index)) {
                return std::unexpected("truncated descriptor index");
            }
            // A negative peek means the index is out of range or that descriptor was already
            // taken. Two fd values both giving index 0 therefore fail at the second.
            if (descriptors_.peek(index) < 0) {
                return std::unexpected("descriptor index out of range or used twice");
            }
            // The socket kind is checked before taking the descriptor. On failure it stays in the
            // set, whose destructor closes it.
            if (tag == tagEndpoint && !Sockets::isSeqpacketSocket(descriptors_.peek(index))) {
                return std::unexpected("endpoint that is not an acceptor socket");
            }
            // From here the new object owns the descriptor and closes it when released.
            int fd = descriptors_.take(index);
            if (tag == tagFd) {
                return XPCObject::adopting(new FdObject(fd));
            }
            return XPCObject::adopting(new EndpointObject(fd));
        }
        case tagArray: {
            std::uint32_t count = 0;
            if (!reader_.read(count)) {
                return std::unexpected("truncated array count");
            }
            // Every element takes at least its tag byte.
            if (count > reader_.remaining()) {
                return std::unexpected("array count beyond the packet");
            }
            auto array = XPCObject::adopting(xpc_array_create_empty());
            auto& values = as<ArrayObject>(array.get())->values;
            values.reserve(count);
            for (std::uint32_t index = 0; index < count; ++index) {
                auto element = value(depth + 1);
                if (!element) {
                    return element;
                }
                values.push_back(std::move(*element));
            }
            return array;
        }
        case tagDictionary: {
            std::uint32_t count = 0;
            if (!reader_.read(count)) {
                return std::unexpected("truncated dictionary count");
            }
            // Every entry takes at least a key length and a tag byte.
            if (count > reader_.remaining() / 5) {
                return std::unexpected("dictionary count beyond the packet");
            }
            auto dictionary = XPCObject::adopting(xpc_dictionary_create_empty());
            auto& values = as<DictionaryObject>(dictionary.get())->values;
            for (std::uint32_t index = 0; index < count; ++index) {
                std::span<const std::uint8_t> key;
                if (!reader_.run(key)) {
                    return std::unexpected("key length beyond the packet");
                }
                if (hasNul(key)) {
                    return std::unexpected("key with a NUL byte");
                }
                auto element = value(depth + 1);
                if (!element) {
                    return element;
                }
                // A repeated key fails the decode rather than overwriting the earlier value.
                if (!values.emplace(std::string(key.begin(), key.end()), std::move(*element)).second) {
                    return std::unexpected("duplicate key");
                }
            }
            return dictionary;
        }
        default:
            return std::unexpected("unknown value tag " + std::to_string(tag));
        }
    }

private:
    Reader& reader_;
    ReceivedDescriptors& descriptors_;
};

} // namespace

// The header is the magic, flags, message ID, reply ID, descriptor count and body length, followed
// by the dictionary as the body. Anything other than a dictionary is refused.
std::expected<Packet, std::string> encode(const Header& header, xpc_object_t dictionary) {
    if (xpc_get_type(dictionary) != XPC_TYPE_DICTIONARY) {
        return std::unexpected("a message must be a dictionary");
    }
    Packet packet;
    packet.bytes.reserve(256);
    Encoder encoder(packet);
    encoder.word(magic);
    encoder.word(header.flags);
    encoder.append(&header.messageID, sizeof header.messageID);
    encoder.append(&header.replyTo, sizeof header.replyTo);
    // The patch offsets 24 and 28 below assume that the fields written before these two
    // placeholders fill exactly 24 bytes.
    encoder.word(0); // descriptor count, filled in below
    encoder.word(0); // body length, filled in below
    if (auto result = encoder.value(dictionary, 0); !result) {
        return std::unexpected(result.error());
    }
    auto descriptorCount = static_cast<std::uint32_t>(packet.attachments.size());
    // The body length counts every byte after headerSize.
    auto bodyLength = static_cast<std::uint32_t>(packet.bytes.size() - headerSize);
    std::memcpy(packet.bytes.data() + 24, &descriptorCount, sizeof descriptorCount);
    std::memcpy(packet.bytes.data() + 28, &bodyLength, sizeof bodyLength);
    return packet;
}

// Closes every descriptor nothing has taken, so a packet rejected at any point leaks none.
ReceivedDescriptors::~ReceivedDescriptors() {
    for (int fd : descriptors_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

int ReceivedDescriptors::take(std::size_t index) {
    if (index >= descriptors_.size()) {
        return -1;
    }
    // Marking the slot -1 gives the descriptor to the caller and makes any later peek or take of
    // that index fail.
    return std::exchange(descriptors_[index], -1);
}

int ReceivedDescriptors::peek(std::size_t index) const {
    return index < descriptors_.size() ? descriptors_[index] : -1;
}

bool ReceivedDescriptors::allTaken() const {
    for (int fd : descriptors_) {
        if (fd >= 0) {
            return false;
        }
    }
    return true;
}

// Checks the whole header before decoding any of the body, and accepts the message only if the
// body is consumed exactly and every attached descriptor is used.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> packet, ReceivedDescriptors& descriptors) {
    Reader reader(packet);
    std::uint32_t packetMagic = 0;
    Message message;
    std::uint32_t descriptorCount = 0;
    std::uint32_t bodyLength = 0;
    if (!reader.read(packetMagic) || !reader.read(message.header.flags) || !reader.read(message.header.messageID) ||
        !reader.read(message.header.replyTo) || !reader.read(descriptorCount) || !reader.read(bodyLength)) {
        return std::unexpected("truncated header");
    }
    if (packetMagic != magic) {
        return std::unexpected("bad magic");
    }
    // Only the expectsReply and isReply bits may be set.
    if ((message.header.flags & ~std::uint32_t(expectsReply | isReply)) != 0) {
        return std::unexpected("unknown flags");
    }
    // The body must run exactly to the end of the packet, neither short nor long.
    if (bodyLength != reader.remaining()) {
        return std::unexpected("body length does not match the packet");
    }
    if (descriptorCount != descriptors.count()) {
        return std::unexpected("descriptor count does not match the attachments");
    }
    std::uint8_t tag = 0;
    // Only peeks at the first body tag. The body reader below starts again at headerSize, so the
    // decoder reads that tag itself.
    if (!reader.read(tag) || tag != tagDictionary) {
        return std::unexpected("body is not a dictionary");
    }
    Reader body(packet.subspan(headerSize));
    Decoder decoder(body, descriptors);
    auto dictionary = decoder.value(0);
    if (!dictionary) {
        return std::unexpected(dictionary.error());
    }
    // Trailing bytes after a complete dictionary are rejected.
    if (body.remaining() != 0) {
        return std::unexpected("bytes after the body");
    }
    // An attached descriptor that no value refers to fails the message; the set's destructor then
    // closes it.
    if (!descriptors.allTaken()) {
        return std::unexpected("descriptor attached but not referenced");
    }
    message.dictionary = std::move(*dictionary);
    return message;
}

} // namespace CVPlatformXPC::Wire
