// Reads any text as a JSON checkpoint. Whatever reads must write and read back to an equal
// checkpoint, unless it holds a NaN or an infinity, which the writer refuses by design.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "fuzz_support.hpp"

using lumivor::LumivorCheckpoint;
using lumivor::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    LumivorCheckpoint checkpoint;
    try {
        checkpoint = LumivorCheckpoint::from_json_string(text);
    } catch (const nlohmann::json::exception&) {
        return 0; // malformed JSON, a wrong type or a missing key
    } catch (const std::invalid_argument&) {
        return 0; // a shape or validation rule broken
    }

    std::string written;
    try {
        written = checkpoint.to_json_string();
    } catch (const std::invalid_argument&) {
        require(lumivor::fuzzing::has_non_finite(checkpoint),
                "the JSON writer refuses only non-finite values");
        return 0;
    }
    // Anything thrown here escapes and counts as a finding.
    const LumivorCheckpoint reread = LumivorCheckpoint::from_json_string(written);
    require(lumivor::fuzzing::same_checkpoint(reread, checkpoint),
            "a JSON checkpoint reads back equal to what was written");
    require(reread.to_json_string() == written, "writing the read-back checkpoint is stable");
    return 0;
}
