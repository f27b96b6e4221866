// Reads any bytes as a MessagePack checkpoint. Whatever reads must write and read back to an
// equal checkpoint whose encoding is the same bytes again. msgpack-cxx quiets a signalling NaN
// in a float field as it reads, so the input's own bytes may differ from the first encoding;
// the encodings after that are compared. A checkpoint that also validates and holds only finite
// values must survive the JSON encoding too.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "fuzz_support.hpp"

using lumivor::LumivorCheckpoint;
using lumivor::fuzzing::require;
using lumivor::fuzzing::same_checkpoint;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    LumivorCheckpoint checkpoint;
    try {
        checkpoint = LumivorCheckpoint::from_msgpack_bytes(bytes);
    } catch (const msgpack::unpack_error&) {
        return 0; // not MessagePack, cut short, or a header beyond the limits
    } catch (const msgpack::type_error&) {
        return 0; // a value of the wrong kind
    } catch (const std::out_of_range&) {
        return 0; // a required key missing
    } catch (const std::invalid_argument&) {
        return 0; // a centre block that does not fit together
    }

    // Anything thrown from here on escapes and counts as a finding.
    const std::string written = checkpoint.to_msgpack_bytes();
    const LumivorCheckpoint reread = LumivorCheckpoint::from_msgpack_bytes(written);
    require(same_checkpoint(reread, checkpoint),
            "a MessagePack checkpoint reads back equal to what was written");
    require(reread.to_msgpack_bytes() == written, "the encoding is stable after one round");

    try {
        checkpoint.validate();
    } catch (const std::invalid_argument&) {
        return 0;
    }
    std::string text;
    try {
        text = checkpoint.to_json_string();
    } catch (const std::invalid_argument&) {
        require(lumivor::fuzzing::has_non_finite(checkpoint),
                "the JSON writer refuses only non-finite values");
        return 0;
    } catch (const nlohmann::json::type_error& error) {
        // MessagePack strings are not checked for UTF-8; JSON text must be.
        require(error.id == 316, "the JSON writer fails only on strings that are not UTF-8");
        return 0;
    }
    require(same_checkpoint(LumivorCheckpoint::from_json_string(text), checkpoint),
            "a valid, finite MessagePack checkpoint survives the JSON encoding");
    return 0;
}
