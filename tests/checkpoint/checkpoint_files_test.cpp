/*
 * Exercises the checkpoint file layer: how load_checkpoint picks a reader from the path's ending,
 * the messages that name a failing path, and what reading and writing leave on disk. The FileWrite
 * suite crosses the JSON and MessagePack writers with thirteen prepared situations, such as links,
 * hard links, foreign owners, read-only files and folders, a full device and a bind mount. Each
 * situation states the expected outcome and then inspects the folder. Cases that need root or a
 * kernel facility skip instead of failing. FullFileSystem mounts a tiny tmpfs over a temporary
 * directory so that writes run out of space or inodes, and checks that the previous checkpoint
 * survives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <linux/capability.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "core/checkpoint/checkpoint.hpp"
#include "support/case_name.hpp"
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

// The message of the std::runtime_error that `call` throws, empty when it throws none.
template <typename Call>
std::string error_of(const Call& call) {
    // Only std::runtime_error and its subclasses, such as std::overflow_error, become a message
    // here; std::invalid_argument and library exceptions escape to the caller, so callers use this
    // only where a runtime failure or none is expected.
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return {};
}

// A checkpoint that only the MessagePack path accepts: validation would reject its rates.
LumivorCheckpoint unvalidated_checkpoint() {
    // The first argument is the cluster count, as the rejection message below reports n_clusters
    // (2); a single rate leaves model 0 one short of it.
    auto checkpoint = make_checkpoint<float>(2, 3);
    checkpoint.models[0].error_rates = {0.5f};
    return checkpoint;
}

struct EndingCase {
    std::string name;
    // Whether load_checkpoint should pick the MessagePack reader for a file called name; false
    // means the JSON reader.
    bool read_as_msgpack;
};

class LoadCheckpointEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LoadCheckpointEnding, ChoosesTheReaderByTheExactEnding) {
    const TemporaryDirectory directory;
    const auto checkpoint = make_checkpoint<float>(2, 3);
    const std::string path = directory.file(GetParam().name);
    // Writing the encoding that matches the expected reader first shows the round trip works, so
    // the later refusal can only come from which reader was chosen.
    write_file(path, GetParam().read_as_msgpack ? checkpoint.to_msgpack_bytes()
                                                : checkpoint.to_json_string());
    expect_same_checkpoint(load_checkpoint(path), checkpoint);

    // The other encoding under the same name is refused by the chosen reader.
    write_file(path, GetParam().read_as_msgpack ? checkpoint.to_json_string()
                                                : checkpoint.to_msgpack_bytes());
    // Each reader fails with its own library's exception on the other format, which is how the
    // test tells which reader ran: MessagePack decoding of JSON text raises msgpack::type_error,
    // and JSON parsing of MessagePack bytes raises a parse_error.
    if (GetParam().read_as_msgpack) {
        EXPECT_THROW(load_checkpoint(path), msgpack::type_error);
    } else {
        EXPECT_THROW(load_checkpoint(path), nlohmann::json::parse_error);
    }
}

// Matching is exact and case-sensitive: only the lowercase endings .msgpack and .bin select
// MessagePack, while upper-case variants, a suffix after .msgpack and a name with no ending all
// fall back to JSON.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadCheckpointEnding,
    ::testing::Values(EndingCase{"model.msgpack", true}, EndingCase{"model.bin", true},
                      EndingCase{"model.json", false}, EndingCase{"model.MSGPACK", false},
                      EndingCase{"model.BIN", false}, EndingCase{"model.msgpack.gz", false},
                      EndingCase{"model", false}),
    testing::CaseName{});

// Each message is a fixed prefix followed by the path exactly as passed; the prefix depends on the
// encoding and direction, not on whether the path is absent, a directory or under a missing
// folder.
TEST(Files, MissingFilesAndDirectoriesNameThePath) {
    const TemporaryDirectory directory;
    const std::string missing_json = directory.file("absent.json");
    const std::string missing_msgpack = directory.file("absent.msgpack");
    EXPECT_EQ(error_of([&] { load_checkpoint(missing_json); }),
              "Failed to open checkpoint file: " + missing_json);
    EXPECT_EQ(error_of([&] { load_checkpoint(missing_msgpack); }),
              "Failed to open msgpack file: " + missing_msgpack);

    // A directory cannot be read as a checkpoint, and both readers report it with the same message
    // they use for an absent file.
    const std::string folder = directory.path().string();
    EXPECT_EQ(error_of([&] { LumivorCheckpoint::from_json_file(folder); }),
              "Failed to open checkpoint file: " + folder);
    EXPECT_EQ(error_of([&] { LumivorCheckpoint::from_msgpack_file(folder); }),
              "Failed to open msgpack file: " + folder);

    const auto checkpoint = make_checkpoint<float>();
    // The writers do not create missing parent folders; opening fails and the message carries the
    // for-writing prefix.
    const std::string nowhere = directory.file("no/such/folder/model.json");
    EXPECT_EQ(error_of([&] { checkpoint.to_json_file(nowhere); }),
              "Failed to open checkpoint file for writing: " + nowhere);
    const std::string nowhere_msgpack = directory.file("no/such/folder/model.msgpack");
    EXPECT_EQ(error_of([&] { checkpoint.to_msgpack_file(nowhere_msgpack); }),
              "Failed to open msgpack file for writing: " + nowhere_msgpack);
}

TEST(Files, OnlyJsonFilesAreValidated) {
    const TemporaryDirectory directory;
    // The MessagePack file holds rates that break validation, yet it loads and compares equal, so
    // that path never validates.
    const auto checkpoint = unvalidated_checkpoint();
    checkpoint.to_msgpack_file(directory.file("model.msgpack"));
    expect_same_checkpoint(load_checkpoint(directory.file("model.msgpack")), checkpoint);

    checkpoint.to_json_file(directory.file("model.json"));
    // The same data through JSON fails validation with std::invalid_argument, which is not a
    // runtime_error, so it is caught here directly rather than through error_of.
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
    // Setting an optional metric puts the metrics section into both encodings, so the byte
    // comparisons below cover it too.
    checkpoint.metrics.inertia = 12.5f;
    checkpoint.to_msgpack_file(directory.file("model.msgpack"));
    checkpoint.to_json_file(directory.file("model.json"));
    // A file must hold exactly what the in-memory encoders return, byte for byte, with nothing
    // added before or after.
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
    // An empty file yields the library's insufficient_bytes exception unchanged, with its own
    // message rather than one naming the path.
    try {
        LumivorCheckpoint::from_msgpack_file(empty);
        FAIL() << "expected msgpack::insufficient_bytes";
    } catch (const msgpack::insufficient_bytes& error) {
        EXPECT_STREQ(error.what(), "insufficient bytes");
    }

    const auto checkpoint = make_checkpoint<float>();
    const std::string trailing = directory.file("trailing.bin");
    // The explicit length of 9 keeps the zero byte inside the appended junk, where a C string
    // would end; reading still succeeds, so whatever follows the encoded checkpoint is ignored.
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
    // An infinite cost has no JSON spelling, so the JSON writer refuses with
    // std::invalid_argument, both when replacing an existing file and when creating a new one.
    non_finite.models[1].cost_per_1m_input_tokens = std::numeric_limits<float>::infinity();
    const std::string existing = directory.file("existing.json");
    write_file(existing, "previous content");
    EXPECT_THROW(non_finite.to_json_file(existing), std::invalid_argument);
    EXPECT_THROW(non_finite.to_json_file(directory.file("new.json")), std::invalid_argument);

    // The existing file keeps its old bytes and neither huge.msgpack nor new.json appears, so a
    // refused encoding neither truncates the target nor creates one.
    EXPECT_EQ(read_file(existing), "previous content");
    EXPECT_FALSE(std::filesystem::exists(directory.file("huge.msgpack")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("new.json")));
}

// The two file writers, with the start of each message they fail with.
struct FileWriter {
    std::string name;
    // write stores the file; encode returns the bytes that write should have stored, which each
    // case's check compares against.
    void (LumivorCheckpoint::*write)(const std::string&) const;
    std::string (LumivorCheckpoint::*encode)() const;
    // Expected messages are these prefixes followed by the path exactly as passed to write.
    std::string open_failed;
    std::string write_failed;
};

// These prefixes are the same ones that MissingFilesAndDirectoriesNameThePath spells out for paths
// under a missing folder.
const FileWriter json_writer{
    "Json", &LumivorCheckpoint::to_json_file, &LumivorCheckpoint::to_json_string,
    "Failed to open checkpoint file for writing: ", "Failed to write checkpoint file: "};
const FileWriter msgpack_writer{
    "Msgpack", &LumivorCheckpoint::to_msgpack_file, &LumivorCheckpoint::to_msgpack_bytes,
    "Failed to open msgpack file for writing: ", "Failed to write msgpack file: "};

// Lets gtest print a parameter by its short name instead of dumping the struct's bytes.
void PrintTo(const FileWriter& writer, std::ostream* out) {
    *out << writer.name;
}

// written expects no error at all; open_failed and write_failed expect the writer's matching
// prefix followed by the path.
enum class Outcome { written, open_failed, write_failed };

using Folder = std::filesystem::path;

// One situation a checkpoint file is written into.
struct WriteCase {
    std::string name;
    // Sets the situation up in `folder` and returns the path to write; nothing where this
    // machine cannot set it up.
    std::optional<std::string> (*prepare)(const Folder& folder);
    Outcome outcome;
    // Checks the file system afterwards: `bytes` is the encoding written and `before` the
    // status of the file the path led to before the write.
    void (*check)(const Folder& folder, const std::string& path, const std::string& bytes,
                  const struct stat& before);
    // Cases that call chown or mount set this and are skipped unless the effective user is root.
    bool needs_root = false;
    // Runs the write in a child process without capabilities, so that root meets permissions
    // as any user does.
    bool without_capabilities = false;
};

// A file holding "old" with permissions `mode`; returns its path.
std::string old_file(const Folder& path, mode_t mode = 0644) {
    // chmod after writing sets the mode exactly, regardless of the umask applied when write_file
    // created the file.
    write_file(path, "old");
    ::chmod(path.c_str(), mode);
    return path;
}

void PrintTo(const WriteCase& row, std::ostream* out) {
    *out << row.name;
}

struct stat status_of(const std::string& path) {
    struct stat status {};
    // A failed stat is recorded as a test failure naming the path, and the zeroed structure is
    // returned so the caller can carry on.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// Every name under `folder`, relative to it, sorted; links are listed, not followed.
std::vector<std::string> entries(const Folder& folder) {
    // Sorting makes the comparison independent of directory order, and any temporary file a writer
    // left behind appears in the list.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// error_of in a child process that has dropped every capability.
template <typename Write>
std::string error_without_capabilities(const Write& write) {
    // The child runs in its own address space, so its message comes back through this pipe and its
    // success through the exit status.
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // Version 3 of the capability interface takes two 32-bit data words; all-zero effective,
        // permitted and inheritable sets drop every capability for the calling child only, so the
        // parent keeps root's powers.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
        // If dropping fails, this message matches no expected outcome, so the case fails instead
        // of running with privileges.
        const std::string message = ::syscall(SYS_capset, &header, none) == 0
                                        ? error_of(write)
                                        : std::string("cannot drop capabilities");
        // _exit skips the exit handlers and static destructors copied from the parent, so gtest
        // state is not flushed or torn down a second time; a short write makes the exit status
        // nonzero.
        const bool sent = ::write(channel[1], message.data(), message.size()) ==
                          static_cast<ssize_t>(message.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    // The parent closes its write end first, or read would never see end of file; reading loops
    // because a message may exceed one buffer.
    std::string message;
    char buffer[256];
    for (ssize_t length; (length = ::read(channel[0], buffer, sizeof(buffer))) > 0;) {
        message.append(buffer, static_cast<std::size_t>(length));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A nonzero or abnormal exit means the child could not send its whole message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return message;
}

// Each check runs whatever the outcome, and every row except FullDevice compares the whole folder
// listing, which proves no temporary or backup name survives.
const WriteCase write_cases[] = {
    {"NewFile", [](const Folder& folder) -> std::optional<std::string> { return folder / "model"; },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         EXPECT_EQ(read_file(path), bytes);
         EXPECT_EQ(entries(folder), std::vector<std::string>{"model"});
     }},
    {"ExistingFileIsReplaced",
     [](const Folder& folder) -> std::optional<std::string> {
         return old_file(folder / "model", 0640);
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes,
        const struct stat& before) {
         EXPECT_EQ(read_file(path), bytes);
         const struct stat after = status_of(path);
         // A new inode shows the old file was replaced rather than rewritten, yet its 0640 mode
         // must carry over to the replacement.
         EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
         EXPECT_EQ(after.st_mode & 07777, 0640u);
         EXPECT_EQ(entries(folder), std::vector<std::string>{"model"});
     }},
    {"LongestName",
     [](const Folder& folder) -> std::optional<std::string> {
         // NAME_MAX bytes is the longest a single path component may be, so nothing can be
         // appended to this name; the write must still land under exactly this name.
         return folder / std::string(NAME_MAX, 'n');
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         EXPECT_EQ(read_file(path), bytes);
         EXPECT_EQ(entries(folder), std::vector<std::string>{std::string(NAME_MAX, 'n')});
     }},
    {"EmptyPath", [](const Folder&) -> std::optional<std::string> { return ""; },
     Outcome::open_failed,
     [](const Folder& folder, const std::string&, const std::string&, const auto&) {
         // An empty path cannot be opened, the message is the bare prefix, and nothing at all is
         // created in the folder.
         EXPECT_TRUE(entries(folder).empty());
     }},
    {"LinkToExistingFile",
     [](const Folder& folder) -> std::optional<std::string> {
         old_file(folder / "real", 0640);
         // The link is relative, so it resolves to real inside folder.
         std::filesystem::create_symlink("real", folder / "link");
         return folder / "link";
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         // The link must survive as a link, with the new bytes and the unchanged 0640 mode on its
         // target.
         EXPECT_TRUE(std::filesystem::is_symlink(path));
         EXPECT_EQ(read_file(folder / "real"), bytes);
         EXPECT_EQ(status_of(folder / "real").st_mode & 07777, 0640u);
         EXPECT_EQ(entries(folder), (std::vector<std::string>{"link", "real"}));
     }},
    {"DanglingLink",
     [](const Folder& folder) -> std::optional<std::string> {
         // A relative link is resolved from the link's folder, not the working directory.
         std::filesystem::create_directory(folder / "sub");
         std::filesystem::create_symlink("sub/model", folder / "link");
         return folder / "link";
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         EXPECT_EQ(std::filesystem::read_symlink(path), "sub/model");
         // The absent target is created where the link points, and the link itself is left in
         // place.
         EXPECT_EQ(read_file(folder / "sub/model"), bytes);
         EXPECT_EQ(entries(folder), (std::vector<std::string>{"link", "sub", "sub/model"}));
     }},
    {"LinkLoop",
     [](const Folder& folder) -> std::optional<std::string> {
         std::filesystem::create_symlink("b", folder / "a");
         std::filesystem::create_symlink("a", folder / "b");
         // a and b point at each other, so the path never resolves and opening fails; the check
         // confirms both links are unchanged.
         return folder / "a";
     },
     Outcome::open_failed,
     [](const Folder& folder, const std::string&, const std::string&, const auto&) {
         EXPECT_EQ(std::filesystem::read_symlink(folder / "a"), "b");
         EXPECT_EQ(entries(folder), (std::vector<std::string>{"a", "b"}));
     }},
    {"HardLinks",
     [](const Folder& folder) -> std::optional<std::string> {
         old_file(folder / "model");
         std::filesystem::create_hard_link(folder / "model", folder / "other");
         return folder / "model";
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes,
        const struct stat& before) {
         EXPECT_EQ(read_file(folder / "other"), bytes);
         // The same inode and a link count of two mean the file was written in place, so the other
         // name sees the new bytes too.
         EXPECT_EQ(status_of(path).st_ino, before.st_ino);
         EXPECT_EQ(status_of(path).st_nlink, 2u);
         EXPECT_EQ(entries(folder), (std::vector<std::string>{"model", "other"}));
     }},
    {"OtherUsersFile",
     [](const Folder& folder) -> std::optional<std::string> {
         const std::string path = old_file(folder / "model", 0604);
         // chown to another uid and gid needs privilege; where it fails, the case is skipped
         // rather than judged.
         if (::chown(path.c_str(), 65534, 65534) != 0) {
             return std::nullopt;
         }
         return path;
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         EXPECT_EQ(read_file(path), bytes);
         const struct stat after = status_of(path);
         // Owner, group and the 0604 mode must all survive, even though the writing process is
         // root.
         EXPECT_EQ(after.st_uid, 65534u);
         EXPECT_EQ(after.st_gid, 65534u);
         EXPECT_EQ(after.st_mode & 07777, 0604u);
         EXPECT_EQ(entries(folder), std::vector<std::string>{"model"});
     },
     true},
    {"WritableFileInReadOnlyFolder",
     [](const Folder& folder) -> std::optional<std::string> {
         std::filesystem::create_directory(folder / "locked");
         // With the folder at 0555 no new entry can be made beside the file, but the file itself
         // stays writable, so only writing in place can succeed; running without capabilities
         // makes root obey these bits, and the check restores write permission on the folder first
         // so that its contents can be removed afterwards.
         old_file(folder / "locked/model");
         ::chmod((folder / "locked").c_str(), 0555);
         return folder / "locked/model";
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         ::chmod((folder / "locked").c_str(), 0755);
         EXPECT_EQ(read_file(path), bytes);
         EXPECT_EQ(entries(folder), (std::vector<std::string>{"locked", "locked/model"}));
     },
     false, true},
    {"ReadOnlyFile",
     [](const Folder& folder) -> std::optional<std::string> {
         // A 0444 file cannot be opened for writing without capabilities, and the old content must
         // remain, so the writer does not get round the mode by replacing the file.
         return old_file(folder / "model", 0444);
     },
     Outcome::open_failed,
     [](const Folder& folder, const std::string& path, const std::string&, const auto&) {
         EXPECT_EQ(read_file(path), "old");
         EXPECT_EQ(entries(folder), std::vector<std::string>{"model"});
     },
     false, true},
    {"FullDevice",
     [](const Folder&) -> std::optional<std::string> {
         // /dev/full can be opened but fails every write for lack of space, which reaches
         // write_failed without filling a disk.
         if (!std::filesystem::exists("/dev/full")) {
             return std::nullopt;
         }
         return "/dev/full";
     },
     Outcome::write_failed,
     [](const Folder&, const std::string& path, const std::string&, const auto&) {
         // The device must still be a character device afterwards, not replaced by a regular file.
         EXPECT_TRUE(std::filesystem::is_character_file(path));
     }},
    {"MountPoint",
     // A rename over a mount point fails; the file is written in place instead.
     [](const Folder& folder) -> std::optional<std::string> {
         old_file(folder / "model");
         write_file(folder / "source", "source");
         // A bind mount of source over model needs privilege; where mount fails, the case is
         // skipped.
         if (::mount((folder / "source").c_str(), (folder / "model").c_str(), nullptr, MS_BIND,
                     nullptr) != 0) {
             return std::nullopt;
         }
         return folder / "model";
     },
     Outcome::written,
     [](const Folder& folder, const std::string& path, const std::string& bytes, const auto&) {
         EXPECT_EQ(read_file(path), bytes);
         ::umount2(path.c_str(), MNT_DETACH);
         // Once the mount is detached, source holds the new bytes and the model underneath still
         // holds old, so the write went through the mounted file in place.
         EXPECT_EQ(read_file(folder / "source"), bytes);
         EXPECT_EQ(read_file(path), "old");
         EXPECT_EQ(entries(folder), (std::vector<std::string>{"model", "source"}));
     },
     true},
};

class FileWrite : public ::testing::TestWithParam<std::tuple<FileWriter, WriteCase>> {};

TEST_P(FileWrite, NeverDoesWorseThanWritingInPlace) {
    const FileWriter& writer = std::get<0>(GetParam());
    const WriteCase& row = std::get<1>(GetParam());
    // The root check comes before anything is prepared, so nothing is chowned or mounted for a
    // skipped case.
    if (row.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const TemporaryDirectory directory;
    const std::optional<std::string> path = row.prepare(directory.path());
    if (!path) {
        GTEST_SKIP() << "cannot set this case up here";
    }
    // The stat result is ignored: for a path that does not exist yet, before stays zeroed, and
    // only cases that start from an existing file compare against it.
    struct stat before {};
    ::stat(path->c_str(), &before);

    const auto checkpoint = make_checkpoint<float>(2, 3);
    const auto write = [&] { (checkpoint.*writer.write)(*path); };
    const std::string error =
        row.without_capabilities ? error_without_capabilities(write) : error_of(write);
    // Each outcome is checked against the exact message, so unexpected error text fails the case
    // even when a failure was expected.
    switch (row.outcome) {
    case Outcome::written:
        EXPECT_EQ(error, "");
        break;
    case Outcome::open_failed:
        EXPECT_EQ(error, writer.open_failed + *path);
        break;
    case Outcome::write_failed:
        EXPECT_EQ(error, writer.write_failed + *path);
        break;
    }
    // encode recomputes the bytes the file should hold with the same encoder the writer uses.
    row.check(directory.path(), *path, (checkpoint.*writer.encode)(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, FileWrite,
                         ::testing::Combine(::testing::Values(json_writer, msgpack_writer),
                                            ::testing::ValuesIn(write_cases)),
                         [](const auto& info) {
                             // Names join writer and case, for example Json_HardLinks; two writers
                             // by thirteen cases give 26 tests.
                             return std::get<0>(info.param).name + "_" +
                                    std::get<1>(info.param).name;
                         });

// A file system of 64 KiB, too small for the larger checkpoint below, with room for four
// files.
class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder itself takes one inode.
        if (::mount("tmpfs", directory_.path().c_str(), "tmpfs", 0, "size=64k,nr_inodes=5") != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        // GTEST_SKIP in SetUp skips the test body, and mounted_ stays false so TearDown does not
        // unmount.
        mounted_ = true;
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the tmpfs is detached before
        // TemporaryDirectory removes the folder it was mounted on.
        if (mounted_) {
            ::umount2(directory_.path().c_str(), MNT_DETACH);
        }
    }

    // Writes `checkpoint` in both encodings.
    void write_both(const LumivorCheckpoint& checkpoint) const {
        checkpoint.to_msgpack_file(msgpack_path_);
        checkpoint.to_json_file(json_path_);
    }
    void expect_both_hold(const LumivorCheckpoint& checkpoint) const {
        expect_same_checkpoint(LumivorCheckpoint::from_msgpack_file(msgpack_path_), checkpoint);
        expect_same_checkpoint(LumivorCheckpoint::from_json_file(json_path_), checkpoint);
    }

    // Declared before the paths built from it, because members are initialised in declaration
    // order.
    TemporaryDirectory directory_;
    const std::string msgpack_path_ = directory_.file("model.msgpack");
    const std::string json_path_ = directory_.file("model.json");
    bool mounted_ = false;
};

TEST_F(FullFileSystem, FailedWriteKeepsThePreviousCheckpoint) {
    const auto small = make_checkpoint<float>(2, 3);
    // large is sized to exceed the 64 KiB file system in either encoding, so both writes below run
    // out of space.
    const auto large = make_checkpoint<double>(2, 8192);
    write_both(small);

    EXPECT_EQ(error_of([&] { large.to_msgpack_file(msgpack_path_); }),
              "Failed to write msgpack file: " + msgpack_path_);
    EXPECT_EQ(error_of([&] { large.to_json_file(json_path_); }),
              "Failed to write checkpoint file: " + json_path_);

    // The failed writes must not damage the small checkpoint, and only its two files may remain.
    expect_both_hold(small);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_.path()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(FullFileSystem, FolderWithoutRoomForAnotherFileIsWrittenInPlace) {
    // Two checkpoint files plus a and b use all four file inodes, so no further name, temporary or
    // otherwise, can be created in the folder.
    write_both(make_checkpoint<float>(2, 3));
    write_file(directory_.file("a"), "");
    write_file(directory_.file("b"), "");
    // ASSERT stops here if an inode is still free, because the rest would then prove nothing.
    ASSERT_FALSE(std::ofstream(directory_.file("c")).is_open()) << "inodes left";

    // The second checkpoint has a different cluster count, so reading it back shows the files
    // really changed, and with no inode left this can only have been done in place.
    const auto second = make_checkpoint<float>(3, 3);
    write_both(second);
    expect_both_hold(second);
}

} // namespace
} // namespace lumivor
