#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "support/checkpoint_equality.hpp"
#include "support/checkpoint_fixtures.hpp"
#include "support/temporary_directory.hpp"

namespace lumivor {
namespace {

using testing::expect_same_checkpoint;
using testing::make_checkpoint;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

template <typename Call>
std::string runtime_error_of(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    ADD_FAILURE() << "expected std::runtime_error";
    return {};
}

// A checkpoint that only the MessagePack path accepts: validation would reject its rates.
LumivorCheckpoint unvalidated_checkpoint() {
    auto checkpoint = make_checkpoint<float>(2, 3);
    checkpoint.models[0].error_rates = {0.5f};
    return checkpoint;
}

struct EndingCase {
    std::string name;
    bool read_as_msgpack;
};

class LoadCheckpointEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LoadCheckpointEnding, ChoosesTheReaderByTheExactEnding) {
    const TemporaryDirectory directory;
    const auto checkpoint = make_checkpoint<float>(2, 3);
    const std::string path = directory.file(GetParam().name);
    write_file(path, GetParam().read_as_msgpack ? checkpoint.to_msgpack_bytes()
                                                : checkpoint.to_json_string());
    expect_same_checkpoint(load_checkpoint(path), checkpoint);

    // The other encoding under the same name is refused by the chosen reader.
    write_file(path, GetParam().read_as_msgpack ? checkpoint.to_json_string()
                                                : checkpoint.to_msgpack_bytes());
    if (GetParam().read_as_msgpack) {
        EXPECT_THROW(load_checkpoint(path), msgpack::type_error);
    } else {
        EXPECT_THROW(load_checkpoint(path), nlohmann::json::parse_error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadCheckpointEnding,
    ::testing::Values(EndingCase{"model.msgpack", true}, EndingCase{"model.bin", true},
                      EndingCase{"model.json", false}, EndingCase{"model.MSGPACK", false},
                      EndingCase{"model.BIN", false}, EndingCase{"model.msgpack.gz", false},
                      EndingCase{"model", false}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(Files, MissingFilesAndDirectoriesNameThePath) {
    const TemporaryDirectory directory;
    const std::string missing_json = directory.file("absent.json");
    const std::string missing_msgpack = directory.file("absent.msgpack");
    EXPECT_EQ(runtime_error_of([&] { load_checkpoint(missing_json); }),
              "Failed to open checkpoint file: " + missing_json);
    EXPECT_EQ(runtime_error_of([&] { load_checkpoint(missing_msgpack); }),
              "Failed to open msgpack file: " + missing_msgpack);

    const std::string folder = directory.path().string();
    EXPECT_EQ(runtime_error_of([&] { LumivorCheckpoint::from_json_file(folder); }),
              "Failed to open checkpoint file: " + folder);
    EXPECT_EQ(runtime_error_of([&] { LumivorCheckpoint::from_msgpack_file(folder); }),
              "Failed to open msgpack file: " + folder);

    const auto checkpoint = make_checkpoint<float>();
    const std::string nowhere = directory.file("no/such/folder/model.json");
    EXPECT_EQ(runtime_error_of([&] { checkpoint.to_json_file(nowhere); }),
              "Failed to open checkpoint file for writing: " + nowhere);
    const std::string nowhere_msgpack = directory.file("no/such/folder/model.msgpack");
    EXPECT_EQ(runtime_error_of([&] { checkpoint.to_msgpack_file(nowhere_msgpack); }),
              "Failed to open msgpack file for writing: " + nowhere_msgpack);
}

TEST(Files, OnlyJsonFilesAreValidated) {
    const TemporaryDirectory directory;
    const auto checkpoint = unvalidated_checkpoint();
    checkpoint.to_msgpack_file(directory.file("model.msgpack"));
    expect_same_checkpoint(load_checkpoint(directory.file("model.msgpack")), checkpoint);

    checkpoint.to_json_file(directory.file("model.json"));
    try {
        load_checkpoint(directory.file("model.json"));
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Model 0 error_rates size (1) does not match n_clusters (2)");
    }
}

TEST(Files, WritersStoreExactlyTheEncodings) {
    const TemporaryDirectory directory;
    auto checkpoint = make_checkpoint<double>(3, 4);
    checkpoint.metrics.inertia = 12.5f;
    checkpoint.to_msgpack_file(directory.file("model.msgpack"));
    checkpoint.to_json_file(directory.file("model.json"));
    EXPECT_EQ(read_file(directory.file("model.msgpack")), checkpoint.to_msgpack_bytes());
    EXPECT_EQ(read_file(directory.file("model.json")), checkpoint.to_json_string());
    expect_same_checkpoint(LumivorCheckpoint::from_msgpack_file(directory.file("model.msgpack")),
                           checkpoint);
    expect_same_checkpoint(LumivorCheckpoint::from_json_file(directory.file("model.json")),
                           checkpoint);
    // Nothing but the two checkpoints is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST(Files, MsgpackFileReadingKeepsTheBytesRules) {
    const TemporaryDirectory directory;
    const std::string empty = directory.file("empty.msgpack");
    write_file(empty, "");
    try {
        LumivorCheckpoint::from_msgpack_file(empty);
        FAIL() << "expected msgpack::insufficient_bytes";
    } catch (const msgpack::insufficient_bytes& error) {
        EXPECT_STREQ(error.what(), "insufficient bytes");
    }

    const auto checkpoint = make_checkpoint<float>();
    const std::string trailing = directory.file("trailing.bin");
    write_file(trailing, checkpoint.to_msgpack_bytes() + std::string("\xc1\x00garbage", 9));
    expect_same_checkpoint(LumivorCheckpoint::from_msgpack_file(trailing), checkpoint);
}

TEST(Files, EncodingFailuresLeaveTheFileSystemUntouched) {
    const TemporaryDirectory directory;
    auto huge = make_checkpoint<float>(2, 3);
    // The writer sizes the payload from the shape alone and refuses it before copying data.
    std::get<Matrix<float>>(huge.cluster_centers).rows = std::size_t{1} << 31;
    EXPECT_THROW(huge.to_msgpack_file(directory.file("huge.msgpack")), std::overflow_error);

    auto non_finite = make_checkpoint<float>(2, 3);
    non_finite.models[1].cost_per_1m_input_tokens = std::numeric_limits<float>::infinity();
    const std::string existing = directory.file("existing.json");
    write_file(existing, "previous content");
    EXPECT_THROW(non_finite.to_json_file(existing), std::invalid_argument);
    EXPECT_THROW(non_finite.to_json_file(directory.file("new.json")), std::invalid_argument);

    EXPECT_EQ(read_file(existing), "previous content");
    EXPECT_FALSE(std::filesystem::exists(directory.file("huge.msgpack")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("new.json")));
}

TEST(Files, ReplacingKeepsLinksAndPermissions) {
    const TemporaryDirectory directory;
    const std::string target = directory.file("real.msgpack");
    const std::string link = directory.file("link.msgpack");
    write_file(target, "old");
    ::chmod(target.c_str(), 0640);
    std::filesystem::create_symlink(target, link);

    const auto checkpoint = make_checkpoint<float>();
    checkpoint.to_msgpack_file(link);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), checkpoint.to_msgpack_bytes());
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(Files, DevicesAreWrittenInPlaceAndFailuresReported) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    const auto checkpoint = make_checkpoint<float>();
    EXPECT_EQ(runtime_error_of([&] { checkpoint.to_msgpack_file("/dev/full"); }),
              "Failed to write msgpack file: /dev/full");
    EXPECT_EQ(runtime_error_of([&] { checkpoint.to_json_file("/dev/full"); }),
              "Failed to write checkpoint file: /dev/full");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// A file system of 64 KiB: too small for the larger checkpoint below.
class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::mount("tmpfs", directory_.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            ::umount2(directory_.path().c_str(), MNT_DETACH);
        }
    }

    TemporaryDirectory directory_;
    bool mounted_ = false;
};

TEST_F(FullFileSystem, FailedWriteKeepsThePreviousCheckpoint) {
    const auto small = make_checkpoint<float>(2, 3);
    const auto large = make_checkpoint<double>(2, 8192);
    const std::string msgpack_path = directory_.file("model.msgpack");
    const std::string json_path = directory_.file("model.json");
    small.to_msgpack_file(msgpack_path);
    small.to_json_file(json_path);

    EXPECT_EQ(runtime_error_of([&] { large.to_msgpack_file(msgpack_path); }),
              "Failed to write msgpack file: " + msgpack_path);
    EXPECT_EQ(runtime_error_of([&] { large.to_json_file(json_path); }),
              "Failed to write checkpoint file: " + json_path);

    expect_same_checkpoint(LumivorCheckpoint::from_msgpack_file(msgpack_path), small);
    expect_same_checkpoint(LumivorCheckpoint::from_json_file(json_path), small);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_.path()),
                            std::filesystem::directory_iterator()),
              2);
}

} // namespace
} // namespace lumivor
