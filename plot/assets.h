// The page's files, compiled into the program (plot/embed.cmake).
#pragma once

#include <cstddef>

namespace adcplot {

struct Asset {
    const char *path;  // URL path
    const char *type;  // Content-Type
    const unsigned char *data;
    size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

}  // namespace adcplot
