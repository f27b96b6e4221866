// Loads a float32 checkpoint and routes its first centre, which must land in cluster 0 at
// distance 0.
#include <cstdio>
#include <exception>
#include <utility>
#include <variant>

#include "core/checkpoint/checkpoint.hpp"
#include "core/routing/lumivor.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: route_first_centre CHECKPOINT\n");
        return 2;
    }
    try {
        lumivor::LumivorCheckpoint checkpoint = lumivor::load_checkpoint(argv[1]);
        // The centres are copied out before the checkpoint is moved into the engine; a checkpoint
        // holding double centres makes std::get throw, which the catch below reports.
        const lumivor::Matrix<float> centres =
            std::get<lumivor::Matrix<float>>(checkpoint.cluster_centers);
        const auto engine = lumivor::Lumivor<float>::from_checkpoint(std::move(checkpoint)).value();
        // The first row starts at data() and spans cols values; an empty filter leaves every model
        // a candidate.
        const auto result = engine.route(centres.data.data(), centres.cols, 0.5f, {});
        std::printf("cluster %d at distance %g: %s\n", result.cluster_id,
                    static_cast<double>(result.cluster_distance), result.selected_model.c_str());
    } catch (const std::exception& error) {
        // Failures exit with 1, bad usage with 2.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
