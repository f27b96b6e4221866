#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "core/checkpoint/checkpoint.hpp"
#include "support/checkpoint_fields.hpp"

namespace lumivor::testing {

// Expects every field of `actual` to equal that of `expected`, floats bit for bit.
inline void expect_same_checkpoint(const LumivorCheckpoint& actual,
                                   const LumivorCheckpoint& expected) {
    compare_fields(actual, expected, [](std::string_view field, const auto& got, const auto& want) {
        EXPECT_EQ(got, want) << field;
    });
}

} // namespace lumivor::testing
