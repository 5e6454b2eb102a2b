#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/cross_process.hpp"
#include "support/small_dev_shm.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/platform.hpp"

namespace qp = quorvane::platform;
using quorvane::test::plant_shm_object;
using quorvane::test::planted_unchanged;
using quorvane::test::run_in_child;
using quorvane::test::spawn_child;
using quorvane::test::wait_child_for;
using quorvane::test::unique_shm_name;

namespace {

bool is_empty(const qp::ShmHandle &h) { return h.addr == nullptr && h.size == 0 && h.fd == qp::kNoShmDescriptor; }

// Size of the named object, or -1 when it does not exist.
int64_t object_size(const std::string &name) {
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    ::close(fd);
    return rc == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool fd_is_open(int64_t fd) { return fd >= 0 && ::fcntl(static_cast<int>(fd), F_GETFD) != -1; }

int count_open_fds() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
}

// Every test gets its own name, removed afterwards whatever happened.
class Shm : public ::testing::Test {
protected:
    void TearDown() override { ::shm_unlink(name.c_str()); }
    std::string name = unique_shm_name("platform");
};

} // namespace

TEST_F(Shm, CreateMapsReadWriteWithOwnerOnlyMode) {
    auto h = qp::shm_create(name.c_str(), 8192, qp::kShmExclusive);
    ASSERT_NE(h.addr, nullptr);
    EXPECT_EQ(h.size, 8192u);
    EXPECT_TRUE(fd_is_open(h.fd));
    struct stat st {};
    ASSERT_EQ(::fstat(static_cast<int>(h.fd), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, qp::kShmMode); // the header will hold the channel secret
    EXPECT_EQ(st.st_size, 8192);
    std::memset(h.addr, 0x5A, h.size);
    qp::shm_close(&h);
    EXPECT_TRUE(is_empty(h));
}

TEST_F(Shm, SharedBetweenProcesses) {
    auto h = qp::shm_create(name.c_str(), 4096, qp::kShmExclusive);
    ASSERT_NE(h.addr, nullptr);
    std::strcpy(static_cast<char *>(h.addr), "from parent");

    const auto r = run_in_child([n = name] {
        auto a = qp::shm_attach(n.c_str());
        if (a.addr == nullptr || a.size != 4096) return 1;
        if (std::strcmp(static_cast<char *>(a.addr), "from parent") != 0) return 2;
        std::strcpy(static_cast<char *>(a.addr) + 2048, "from child");
        qp::shm_close(&a);
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_STREQ(static_cast<char *>(h.addr) + 2048, "from child");
    qp::shm_close(&h);
    EXPECT_EQ(object_size(name), 4096); // closing never removes the name
    qp::shm_unlink(name.c_str());
    EXPECT_EQ(object_size(name), -1);
}

TEST_F(Shm, NullNameOrZeroSizeCreatesNothing) {
    EXPECT_TRUE(is_empty(qp::shm_create(nullptr, 4096, 0)));
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), 0, 0)));
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), 0, qp::kShmExclusive | qp::kShmUnlinkFirst)));
    EXPECT_EQ(object_size(name), -1);
    EXPECT_TRUE(is_empty(qp::shm_attach(nullptr)));
    qp::shm_unlink(nullptr); // harmless
}

TEST_F(Shm, ExclusiveOnExistingNameFailsAndLeavesItUntouched) {
    auto first = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(first.addr, nullptr);
    std::strcpy(static_cast<char *>(first.addr), "keep me");

    errno = 0;
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), 8192, qp::kShmExclusive)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(object_size(name), 4096);
    EXPECT_STREQ(static_cast<char *>(first.addr), "keep me");
    qp::shm_close(&first);
}

TEST_F(Shm, UnlinkFirstReplacesExistingObject) {
    auto old = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(old.addr, nullptr);
    std::strcpy(static_cast<char *>(old.addr), "old");

    auto fresh = qp::shm_create(name.c_str(), 8192, qp::kShmExclusive | qp::kShmUnlinkFirst);
    ASSERT_NE(fresh.addr, nullptr);
    EXPECT_EQ(fresh.size, 8192u);
    EXPECT_EQ(static_cast<char *>(fresh.addr)[0], '\0'); // a new, zero-filled object
    EXPECT_EQ(object_size(name), 8192);
    EXPECT_STREQ(static_cast<char *>(old.addr), "old"); // the old mapping lives on, unnamed
    qp::shm_close(&old);
    qp::shm_close(&fresh);
}

TEST_F(Shm, NonExclusiveGrowsButNeverShrinksExistingObject) {
    auto big = qp::shm_create(name.c_str(), 16384, 0);
    ASSERT_NE(big.addr, nullptr);
    static_cast<char *>(big.addr)[16383] = 'z';

    auto small = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(small.addr, nullptr);
    EXPECT_EQ(small.size, 4096u);
    EXPECT_EQ(object_size(name), 16384); // the larger mapping keeps its pages
    EXPECT_EQ(static_cast<char *>(big.addr)[16383], 'z');
    qp::shm_close(&small);
    qp::shm_close(&big);
}

// A segment made while stdin is closed may get descriptor 0; closing the
// handle must close it, and an empty handle must never close descriptor 0.
TEST_F(Shm, DescriptorZeroIsClosedByClose) {
    const auto r = run_in_child([n = name] {
        ::close(0);
        auto h = qp::shm_create(n.c_str(), 4096, qp::kShmExclusive);
        if (h.addr == nullptr) return 1;
        if (h.fd != 0) return 2;
        if (::access("/proc/self/fd/0", F_OK) != 0) return 3;
        qp::shm_close(&h);
        if (::access("/proc/self/fd/0", F_OK) == 0) return 4;
        if (h.fd != qp::kNoShmDescriptor) return 5;
        const int again = ::shm_open(n.c_str(), O_RDWR, 0); // takes 0 once more
        if (again != 0) return 6;
        qp::ShmHandle empty;
        qp::shm_close(&empty);
        if (::access("/proc/self/fd/0", F_OK) != 0) return 7; // not the empty handle's
        ::shm_unlink(n.c_str());
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// An object someone else put under the name is never opened, replaced or changed.
struct ForeignCase {
    const char *what;
    bool other_owner; // made by uid 65534, else by us
    unsigned mode;
    unsigned flags;
};

class ShmForeign : public ::testing::TestWithParam<ForeignCase> {
protected:
    void TearDown() override { ::shm_unlink(name.c_str()); }
    std::string name = unique_shm_name("foreign");
};

TEST_P(ShmForeign, CreationRefusesAnObjectNotPrivateToUs) {
    const ForeignCase c = GetParam();
    if (c.other_owner && ::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's object";
    ASSERT_TRUE(plant_shm_object(name, c.other_owner ? 65534 : ::geteuid(), c.mode));

    errno = 0;
    auto h = qp::shm_create(name.c_str(), 4096, c.flags);
    const int err = errno;
    EXPECT_TRUE(is_empty(h));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(qp::shm_create_error_text(name.c_str(), err),
              "shm_create: '" + name + "' exists and is not private to this user");
    EXPECT_TRUE(planted_unchanged(name, c.mode)); // neither unlinked, resized nor written
}

INSTANTIATE_TEST_SUITE_P(
    Planted, ShmForeign,
    ::testing::Values(ForeignCase{"OtherUserOpenMode_UnlinkFirst", true, 0666, qp::kShmUnlinkFirst},
                      ForeignCase{"OtherUserPrivate_UnlinkFirst", true, 0600, qp::kShmUnlinkFirst},
                      ForeignCase{"OtherUserOpenMode_Reuse", true, 0666, 0},
                      ForeignCase{"OursGroupReadable_UnlinkFirst", false, 0640, qp::kShmUnlinkFirst},
                      ForeignCase{"OursWorldWritable_Reuse", false, 0606, 0}),
    [](const ::testing::TestParamInfo<ForeignCase> &info) { return std::string(info.param.what); });

TEST_F(Shm, NonExclusiveReusesAndResizesExistingObject) {
    auto first = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(first.addr, nullptr);
    std::strcpy(static_cast<char *>(first.addr), "shared");

    auto again = qp::shm_create(name.c_str(), 16384, 0);
    ASSERT_NE(again.addr, nullptr);
    EXPECT_EQ(again.size, 16384u);
    EXPECT_STREQ(static_cast<char *>(again.addr), "shared");
    EXPECT_EQ(object_size(name), 16384);
    qp::shm_close(&first);
    qp::shm_close(&again);
}

TEST_F(Shm, FailedSizingRemovesOnlyAnObjectThisCallCreated) {
    // A size beyond off_t makes ftruncate fail with EINVAL.
    errno = 0;
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), UINT64_MAX, 0)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(object_size(name), -1); // ours: removed

    auto existing = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(existing.addr, nullptr);
    std::strcpy(static_cast<char *>(existing.addr), "survivor");
    const int fds_before = count_open_fds();

    errno = 0;
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), UINT64_MAX, 0)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_EQ(object_size(name), 4096); // not ours: still there, unchanged
    auto attached = qp::shm_attach(name.c_str());
    ASSERT_NE(attached.addr, nullptr);
    EXPECT_STREQ(static_cast<char *>(attached.addr), "survivor");
    qp::shm_close(&attached);
    qp::shm_close(&existing);
}

TEST_F(Shm, FailedMappingRemovesOnlyAnObjectThisCallCreated) {
    // 1 EiB: a sparse tmpfs object accepts the length, no address space can map it.
    constexpr uint64_t kUnmappable = 1ULL << 60;
    errno = 0;
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), kUnmappable, qp::kShmExclusive)));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(object_size(name), -1);

    auto existing = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(existing.addr, nullptr);
    std::strcpy(static_cast<char *>(existing.addr), "survivor");
    EXPECT_TRUE(is_empty(qp::shm_create(name.c_str(), kUnmappable, 0)));
    EXPECT_NE(object_size(name), -1); // resized by the failed call, but never removed
    EXPECT_STREQ(static_cast<char *>(existing.addr), "survivor");
    qp::shm_close(&existing);
}

// A /dev/shm that runs short refuses the segment it cannot back, at once,
// however the space was taken: by a written file, or by a segment made
// before and not yet written (whose pages a sparse object would only find
// on the write that raises SIGBUS). Each row runs in a child with a 1 MiB
// /dev/shm of its own, 600 KiB of it taken first; every page handed out is
// then written, so a segment handed out without backing kills the child.
struct ShortShmCase {
    const char *what;
    bool taken_by_segment; // else by a file written in full
    bool reuse_planted;    // the name already holds a sparse object of ours, reused (flags 0)
    uint64_t size;
    bool refused;
};

class ShmShort : public ::testing::TestWithParam<ShortShmCase> {
protected:
    static constexpr uint64_t kDevShmBytes = 1024 * 1024;
    static constexpr uint64_t kTakenBytes = 600 * 1024;
    std::string name = unique_shm_name("short");
    std::string taken = unique_shm_name("taken");
};

namespace {

// `bytes` written into a new object `name`; false on any failure.
bool write_object(const std::string &name, uint64_t bytes) {
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'w');
    uint64_t left = bytes;
    while (left > 0) {
        const ssize_t n = ::write(fd, block.data(), std::min<uint64_t>(left, block.size()));
        if (n <= 0) break;
        left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    return left == 0;
}

} // namespace

TEST_P(ShmShort, ASegmentTheSpaceCannotBackIsRefusedAtCreation) {
    const ShortShmCase c = GetParam();
    if (const std::string why = quorvane::test::small_dev_shm_refusal(); !why.empty()) GTEST_SKIP() << why;
    const pid_t child = spawn_child([&]() -> int {
        if (!quorvane::test::mount_small_dev_shm(kDevShmBytes)) return 100;
        qp::ShmHandle first;
        if (c.taken_by_segment) {
            first = qp::shm_create(taken.c_str(), kTakenBytes, qp::kShmExclusive);
            EXPECT_NE(first.addr, nullptr) << "the first segment fits alone";
        } else {
            EXPECT_TRUE(write_object(taken, kTakenBytes));
        }
        if (c.reuse_planted) {
            EXPECT_TRUE(plant_shm_object(name, ::geteuid(), 0600, static_cast<off_t>(c.size)));
        }

        errno = 0;
        qp::ShmHandle second = qp::shm_create(name.c_str(), c.size, c.reuse_planted ? 0 : qp::kShmExclusive);
        const int err = errno;
        if (c.refused) {
            EXPECT_TRUE(is_empty(second));
            EXPECT_EQ(err, ENOSPC) << std::strerror(err);
            if (c.reuse_planted) {
                EXPECT_TRUE(planted_unchanged(name, 0600, static_cast<off_t>(c.size))); // not ours to remove
            } else {
                EXPECT_EQ(object_size(name), -1); // nothing left under the name
            }
        } else {
            EXPECT_NE(second.addr, nullptr) << std::strerror(err);
        }
        for (qp::ShmHandle *h : {&first, &second}) {
            if (h->addr != nullptr) std::memset(h->addr, 0x5A, h->size);
            qp::shm_close(h);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    const auto r = wait_child_for(child, quorvane::test::scaled(std::chrono::seconds(60)));
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.signal == SIGBUS ? " (SIGBUS)" : "");
    EXPECT_EQ(r.exit_code, 0) << "100: the private /dev/shm was refused";
}

INSTANTIATE_TEST_SUITE_P(
    SmallDevShm, ShmShort,
    ::testing::Values(ShortShmCase{"TakenByAWrittenFile", false, false, 600 * 1024, true},
                      ShortShmCase{"TakenByAnUnwrittenSegment", true, false, 600 * 1024, true},
                      ShortShmCase{"ReusingASparseObjectOfOurs", true, true, 600 * 1024, true},
                      ShortShmCase{"RoomLeftForASmallerOne", true, false, 256 * 1024, false}),
    [](const ::testing::TestParamInfo<ShortShmCase> &info) { return std::string(info.param.what); });

TEST_F(Shm, AttachToMissingOrZeroLengthObjectGivesEmptyHandle) {
    const int fds_before = count_open_fds();
    EXPECT_TRUE(is_empty(qp::shm_attach(name.c_str())));

    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600); // length 0
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(is_empty(qp::shm_attach(name.c_str())));
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_EQ(object_size(name), 0); // attach neither resizes nor removes
}

TEST_F(Shm, CloseIsSafeOnNullEmptyAndRepeatedHandles) {
    qp::shm_close(nullptr);
    qp::ShmHandle empty;
    qp::shm_close(&empty);
    EXPECT_TRUE(is_empty(empty));

    auto h = qp::shm_create(name.c_str(), 4096, 0);
    ASSERT_NE(h.addr, nullptr);
    const auto fd = h.fd;
    qp::shm_close(&h);
    EXPECT_TRUE(is_empty(h));
    EXPECT_FALSE(fd_is_open(fd));
    qp::shm_close(&h);
    EXPECT_TRUE(is_empty(h));

    // Without a size there is nothing to unmap: addr stays as it was.
    int marker = 0;
    qp::ShmHandle sizeless{&marker, 0, qp::kNoShmDescriptor};
    qp::shm_close(&sizeless);
    EXPECT_EQ(sizeless.addr, &marker);
    EXPECT_EQ(sizeless.size, 0u);
    EXPECT_EQ(sizeless.fd, qp::kNoShmDescriptor);
}
