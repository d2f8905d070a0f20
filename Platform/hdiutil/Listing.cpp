/*
 * Renders attached devices either as an XML property list built with libplist or as plain-text
 * blocks. Each device becomes one image dictionary with a single system entity that carries its
 * node path.
 */
#include "Platform/hdiutil/Listing.hpp"

#include <memory>
#include <plist/plist.h>
#include <stdexcept>

namespace hdiutil {

namespace {

using Node = std::unique_ptr<void, decltype(&plist_free)>;

// Returns a new tree owned by the caller until it is appended to a container, which then frees it
// along with itself.
plist_t imageNode(const AttachedDevice& device) {
    plist_t entity = plist_new_dict();
    plist_dict_set_item(entity, "dev-entry", plist_new_string(device.devicePath.c_str()));
    plist_dict_set_item(entity, "content-hint", plist_new_string(""));
    plist_t entities = plist_new_array();
    plist_array_append_item(entities, entity);

    plist_t image = plist_new_dict();
    plist_dict_set_item(image, "image-path", plist_new_string(device.imagePath.c_str()));
    plist_dict_set_item(image, "image-type", plist_new_string("read/write"));
    plist_dict_set_item(image, "system-entities", entities);
    return image;
}

} // namespace

std::string propertyListListing(const std::vector<AttachedDevice>& devices) {
    // Only the root is held by Node. The arrays and dictionaries set into it are freed with it
    // when root leaves scope, including after the throw below.
    Node root(plist_new_dict(), &plist_free);
    plist_t images = plist_new_array();
    for (const auto& device : devices) {
        plist_array_append_item(images, imageNode(device));
    }
    plist_dict_set_item(root.get(), "images", images);

    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) {
        throw std::runtime_error("cannot write the listing");
    }
    // The length reported by plist_to_xml bounds the copy, and the buffer goes back through the
    // library's own free.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

std::string textListing(const std::vector<AttachedDevice>& devices) {
    std::string text;
    for (const auto& device : devices) {
        text += "================================================\n";
        text += "image-path      : " + device.imagePath + "\n";
        text += device.devicePath + "\n";
    }
    return text;
}

} // namespace hdiutil
