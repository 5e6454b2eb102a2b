#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"
#include "utils/platform.hpp"

namespace qp = quorvane::platform;
using quorvane::test::plant_shm_object;
using quorvane::test::planted_unchanged;
using quorvane::test::run_in_child;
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
