#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumivor::testing {

struct Tensor {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    // The tensor's bytes, little-endian.
    std::string data;
};

// A safetensors file of `tensors`, their data in the order given, the header padded with
// spaces to a multiple of eight bytes as writers do.
inline std::string safetensors_file(const std::vector<Tensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& tensor : tensors) {
        header[tensor.name] = {{"dtype", tensor.dtype},
                               {"shape", tensor.shape},
                               {"data_offsets", {data.size(), data.size() + tensor.data.size()}}};
        data += tensor.data;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string file;
    for (int i = 0; i < 8; ++i) {
        file += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    }
    return file + text + data;
}

} // namespace lumivor::testing
