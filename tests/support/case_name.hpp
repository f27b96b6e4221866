#pragma once

#include <cctype>
#include <string>

namespace lumivor::testing {

// Names parameterised tests after their case's `name`, with what gtest refuses turned into '_'.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    }
};

} // namespace lumivor::testing
