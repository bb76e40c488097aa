// The core tests' small images (tests/images), each loaded once, and their
// symbols, which a test cannot do without.
#pragma once

#include "core/elf.hpp"

#include <map>
#include <stdexcept>
#include <string>

namespace testimage {

inline const board::ElfImage& load(const std::string& name) {
    static std::map<std::string, board::ElfImage> images;
    auto it = images.find(name);
    if (it == images.end())
        it = images.emplace(name, board::loadElf(std::string(CORVALE_IMAGES_DIR) + "/" + name))
                 .first;
    return it->second;
}

inline uint32_t symbol(const std::string& image, const std::string& name) {
    auto a = load(image).symbol(name);
    if (!a) throw std::runtime_error("no symbol " + name + " in " + image);
    return *a;
}

} // namespace testimage
