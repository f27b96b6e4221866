#pragma once

#include <cstdint>
#include <string_view>

#include "core/checkpoint/records.hpp"

// What both readers supply for an optional key that a checkpoint leaves out. A record built
// without a reader keeps empty and zero values instead.
namespace lumivor::reader_defaults {

inline constexpr std::string_view version = "2.0";
inline constexpr std::string_view dtype = dtype_name<float>;
inline constexpr bool trust_remote_code = false;
inline constexpr std::int32_t random_state = 42;
inline constexpr std::int32_t max_iter = 300;
inline constexpr std::int32_t n_init = 10;
inline constexpr std::string_view algorithm = "lloyd";
inline constexpr std::string_view normalization = "l2";
inline constexpr float cost_bias_min = 0.0f;
inline constexpr float cost_bias_max = 1.0f;

} // namespace lumivor::reader_defaults
