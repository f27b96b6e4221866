#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumivor {

// The routing decision for one embedding.
template <typename T>
struct RouteResult {
    std::string selected_model;
    std::vector<std::string> alternatives;
    std::int32_t cluster_id = -1;
    T cluster_distance = 0;
};

} // namespace lumivor
