#pragma once
// The counter page's files, built into the program (assets.cpp is generated
// from page/ at build time), so the bridge serves nothing from elsewhere.

#include <cstddef>
#include <string>

namespace tq::bridge {

struct Asset {
    const char* path;  // "/index.html"
    const char* type;  // Content-Type
    const char* data;
    std::size_t size;
};

// The asset at the path, or null.
const Asset* FindAsset(const std::string& path);

}  // namespace tq::bridge
