// JsonConfig when its file exists but cannot be read: out of descriptors,
// out of address space. The load fails with EIO and keeps the document, and
// no later commit or overwrite replaces the file until a reload succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "config_test_util.hpp"
#include "support/test_helpers.hpp"
#include "utils/json_config.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
using nlohmann::json;
using quorvane::utils::JsonConfig;

namespace {

json fifty_keys() {
    json doc = json::object();
    for (int i = 0; i < 50; ++i) doc["key" + std::to_string(i)] = i;
    return doc;
}

// Lowers the soft descriptor limit and fills every free descriptor but one:
// the file lock then takes the last one and opening the file fails (EMFILE).
class OneDescriptorLeft {
public:
    OneDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 128;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
        ::close(fillers_.back());
        fillers_.pop_back();
    }
    ~OneDescriptorLeft() {
        for (const int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    OneDescriptorLeft(const OneDescriptorLeft &) = delete;
    OneDescriptorLeft &operator=(const OneDescriptorLeft &) = delete;

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// Lowers the soft address-space limit to what the process maps now plus
// `room`: a larger file cannot be read into memory.
class AddressSpaceRoom {
public:
    explicit AddressSpaceRoom(std::size_t room) {
        ::getrlimit(RLIMIT_AS, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = qt::proc_status_kb(::getpid(), "VmSize") * 1024 + room;
        ::setrlimit(RLIMIT_AS, &lowered);
    }
    ~AddressSpaceRoom() { ::setrlimit(RLIMIT_AS, &saved_); }
    AddressSpaceRoom(const AddressSpaceRoom &) = delete;
    AddressSpaceRoom &operator=(const AddressSpaceRoom &) = delete;

private:
    rlimit saved_{};
};

void expect_commit_refused(JsonConfig &cfg, const fs::path &file, const std::string &before) {
    std::error_code ec;
    auto w = cfg.lock_for_write();
    ASSERT_TRUE(w.has_value());
    w->json()["added"] = true;
    EXPECT_FALSE(w->commit(&ec));
    EXPECT_EQ(ec, qt::errno_error(EIO));
    EXPECT_FALSE(cfg.overwrite(&ec));
    EXPECT_EQ(ec, qt::errno_error(EIO));
    EXPECT_EQ(qt::read_file(file), before);
}

} // namespace

// A reload that runs out of descriptors keeps the 50 keys in memory and on
// disk; once it reads the file again, commits write again.
TEST(JsonConfigReadFailure, ReloadOutOfDescriptorsKeepsTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // UBSan's type checks probe memory through a pipe of their own, which a
    // process without a free descriptor cannot make (false reports).
    GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        const fs::path file = tmp / "keys.json";
        qt::write_file(file, fifty_keys().dump(4));
        const std::string before = qt::read_file(file);
        JsonConfig cfg(file, false);
        ASSERT_EQ(cfg.lock_for_read()->json(), fifty_keys());

        std::error_code ec;
        bool reloaded = true;
        {
            const OneDescriptorLeft squeeze;
            reloaded = cfg.reload(&ec);
        }
        EXPECT_FALSE(reloaded);
        EXPECT_EQ(ec, qt::errno_error(EIO));
        EXPECT_EQ(cfg.lock_for_read()->json(), fifty_keys());
        EXPECT_TRUE(log.wait_for("JsonConfig::private_load_from_disk_unsafe: JSON parse error or I/O failure: "
                                 "cannot read '" + file.string() + "': Too many open files",
                                 std::chrono::milliseconds(2000)));

        expect_commit_refused(cfg, file, before);
        EXPECT_TRUE(log.wait_for("JsonConfig: '" + file.string() + "' was not read", std::chrono::milliseconds(2000)));

        ASSERT_TRUE(cfg.reload(&ec));
        json expected = fifty_keys();
        expected["added"] = true;
        auto w = cfg.lock_for_write();
        w->json()["added"] = true;
        EXPECT_TRUE(w->commit(&ec));
        EXPECT_EQ(json::parse(qt::read_file(file)), expected);
    });
}

// A file too large for the address space left does not load as {} (which
// the next commit would write over it).
TEST(JsonConfigReadFailure, InitOutOfAddressSpaceKeepsTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const fs::path file = tmp / "large.json";
        constexpr off_t kSize = 256 << 20; // sparse: no disk space taken
        const std::string head = R"({"kept": true, "pad": ")";
        qt::write_file(file, head);
        ASSERT_EQ(::truncate(file.c_str(), kSize), 0);

        JsonConfig cfg;
        std::error_code ec;
        bool loaded = true;
        {
            const AddressSpaceRoom room(64 << 20);
            loaded = cfg.init(file, false, &ec);
        }
        EXPECT_FALSE(loaded);
        EXPECT_EQ(ec, qt::errno_error(EIO));
        auto w = cfg.lock_for_write();
        w->json()["added"] = true;
        EXPECT_FALSE(w->commit(&ec));
        EXPECT_EQ(ec, qt::errno_error(EIO));
        EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(kSize));
        std::string start(head.size(), '\0');
        std::ifstream(file, std::ios::binary).read(start.data(), static_cast<std::streamsize>(start.size()));
        EXPECT_EQ(start, head);
    });
}
