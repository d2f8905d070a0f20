// Printable descriptions of objects (for logs and debugging).

#include "Platform/XPC/Internal/Object.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace CVPlatformXPC;

namespace {

// Quote, backslash, newline and tab get backslash escapes. Other bytes below 0x20 become `\xNN`,
// so byte 0x01 gives `\x01`. Bytes from 0x20 up, non-ASCII included, are copied unchanged. They
// are read as unsigned so high bytes do not compare as negative.
void appendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char character : text) {
        switch (character) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (character < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", character);
                out += escaped;
            } else {
                out += static_cast<char>(character);
            }
        }
    }
    out += '"';
}

// Nesting is bounded so that an array placed inside itself cannot recurse forever.
void describe(std::string& out, xpc_object_t object, int depth) {
    // A missing object prints `<nothing>`, unlike the null object, which prints `null`.
    if (object == nullptr) {
        out += "<nothing>";
        return;
    }
    // The top level is depth 0, so 33 levels are printed before nesting is cut off.
    if (depth > 32) {
        out += "...";
        return;
    }
    // A type matched by none of the branches below appends nothing.
    xpc_type_t type = object->type;
    if (type == XPC_TYPE_NULL) {
        out += "null";
    } else if (type == XPC_TYPE_BOOL) {
        out += xpc_bool_get_value(object) ? "true" : "false";
    } else if (type == XPC_TYPE_INT64) {
        out += std::to_string(xpc_int64_get_value(object));
    } else if (type == XPC_TYPE_STRING) {
        appendQuoted(out, as<StringObject>(object)->value);
    } else if (type == XPC_TYPE_UUID) {
        const auto& bytes = as<UUIDObject>(object)->bytes;
        // 32 hex digits, 4 dashes and the terminator fill exactly 37 chars.
        char text[37];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                      bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
        out += "<uuid ";
        out += text;
        out += '>';
    } else if (type == XPC_TYPE_DATA) {
        out += "<data " + std::to_string(xpc_data_get_length(object)) + " bytes>";
    } else if (type == XPC_TYPE_FD) {
        out += "<fd>";
    } else if (type == XPC_TYPE_ENDPOINT) {
        out += "<endpoint>";
    } else if (type == XPC_TYPE_ERROR) {
        out += "<error: ";
        out += as<ErrorObject>(object)->description;
        out += '>';
    } else if (type == XPC_TYPE_CONNECTION) {
        const char* name = xpc_connection_get_name(object);
        out += "<connection";
        if (name != nullptr) {
            out += ' ';
            out += name;
        }
        out += '>';
    } else if (type == XPC_TYPE_QUEUE) {
        out += "<queue>";
    } else if (type == XPC_TYPE_ARRAY) {
        const auto& values = as<ArrayObject>(object)->values;
        out += '[';
        for (std::size_t index = 0; index < values.size(); ++index) {
            // Elements are separated so that two integers print as `[ 1, 2 ]`, while an empty
            // array prints as `[]`.
            out += index == 0 ? " " : ", ";
            describe(out, values[index].get(), depth + 1);
        }
        out += values.empty() ? "]" : " ]";
    } else if (type == XPC_TYPE_DICTIONARY) {
        const auto& values = as<DictionaryObject>(object)->values;
        out += '{';
        bool first = true;
        // Entries appear in the order the dictionary's container iterates them.
        for (const auto& [key, value] : values) {
            out += first ? " " : ", ";
            first = false;
            appendQuoted(out, key);
            out += ": ";
            describe(out, value.get(), depth + 1);
        }
        out += values.empty() ? "}" : " }";
    }
}

} // namespace

// The caller owns the copy and frees it with `free`. The copy includes the terminator. Null comes
// back only when allocation fails.
char* xpc_copy_description(xpc_object_t object) {
    std::string text;
    describe(text, object, 0);
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}
