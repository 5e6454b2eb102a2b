// Vault file format: known answers of the key derivation, the file layout,
// refusals with their texts, and atomic replacement (also under SIGKILL).
// Every read and write costs one Argon2id run: the tests keep them few.
#include <gtest/gtest.h>

#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/test_helpers.hpp"
#include "utils/vault_file.hpp"
#include "vault_test_util.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
namespace vd = quorvane::utils::detail;

namespace {

// Writes vaults into a temporary directory, then reads them back, damages them or interrupts a
// rewrite, and compares contents, size, mode and leftover temporaries. The derivation test pins
// keys to fixed hex, so a changed derivation shows there directly. Refusals are compared with the
// whole exception text, path included. The umask is put back after use, while signal handling and
// the file size limit change only in a child.
std::string hex_of(const uint8_t *data, size_t n) {
    // sodium_bin2hex also writes a terminating NUL, so 16 bytes need 33 characters; left in the
    // string, that NUL would make the comparisons fail.
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, n);
    out.pop_back();
    return out;
}

const std::string kDecryptText = "vault: decryption failed \xe2\x80\x94 wrong password or corrupted file: ";

} // namespace

TEST(VaultKnownAnswers, SaltAndDerivedKeys) {
    ASSERT_GE(sodium_init(), 0);
    // This salt comes straight from libsodium, not from the vault code; only the key comparisons
    // below exercise vault_derive_key.
    uint8_t salt[16];
    const std::string uid = "PROD-X";
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char *>(uid.data()), uid.size(), nullptr, 0);
    EXPECT_EQ(hex_of(salt, sizeof salt), "f1359ccb35ee86331f27ab661a7dd3e2");

    const auto k1 = vd::vault_derive_key("correct horse", "PROD-X");
    EXPECT_EQ(hex_of(k1.data(), k1.size()), "008dab4a9ee762ecafa69869a3e14a2c2e7766aec2d8c531d5f40aa0cc0a2ca9");
    const auto k2 = vd::vault_derive_key("", "PROD-X");
    EXPECT_EQ(hex_of(k2.data(), k2.size()), "65ed255319437dc04d0939485c268afc86f1e135686f67dbfcc78b7f0c4605ad");
}

TEST(VaultFormat, SizeModeUnderAnyUmaskAndFreshNonce) {
    qt::TempDir tmp;
    const std::string plain = R"({"secret":"value"})";
    // With umask 0 a file keeps the mode its creation asked for, so a careless 0666 would show in
    // a.vault; 077 alone would hide it by clearing the group and other bits.
    const mode_t old_mask = umask(0);
    vd::vault_write(tmp / "a.vault", plain, "pw", "uid-1");
    umask(077);
    vd::vault_write(tmp / "b.vault", plain, "pw", "uid-1");
    umask(old_mask);
    for (const char *name : {"a.vault", "b.vault"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(tmp / name), plain.size() + 40);
        EXPECT_EQ(qt::file_mode(tmp / name), 0600u);
    }
    // Text, password and uid are the same, so only a value drawn anew for each write can make the
    // files differ.
    EXPECT_NE(qt::read_file(tmp / "a.vault"), qt::read_file(tmp / "b.vault"));
    EXPECT_EQ(vd::vault_read(tmp / "b.vault", "pw", "uid-1"), plain);
    EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
}

TEST(VaultFormat, EmptyPasswordWorksAndAnotherUidFailsDecryption) {
    qt::TempDir tmp;
    const auto path = tmp / "e.vault";
    vd::vault_write(path, "x", "", "uid-1");
    EXPECT_EQ(vd::vault_read(path, "", "uid-1"), "x");
    qt::expect_runtime_error([&] { vd::vault_read(path, "", "uid-2"); }, kDecryptText + path.string());
}

TEST(VaultFormat, DamagedFilesAreRefused) {
    qt::TempDir tmp;
    const auto path = tmp / "f.vault";
    vd::vault_write(path, "abcdef", "pw", "u");
    const std::string good = qt::read_file(path);
    // The file has 6 + 40 = 46 bytes, so bytes 0, 24 and 45 are hit, each time one bit in a fresh
    // copy of the good file.
    for (const size_t pos : {size_t{0}, size_t{24}, good.size() - 1}) {
        SCOPED_TRACE(pos);
        std::string bad = good;
        bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
        qt::write_file(path, bad);
        qt::expect_runtime_error([&] { vd::vault_read(path, "pw", "u"); }, kDecryptText + path.string());
    }
    // 41 bytes is the shortest length that reaches decryption; 40, the bare overhead, is already
    // refused by size.
    qt::write_file(path, std::string(41, '\x07'));
    qt::expect_runtime_error([&] { vd::vault_read(path, "pw", "u"); }, kDecryptText + path.string());
    qt::write_file(path, std::string(40, '\x07'));
    qt::expect_runtime_error([&] { vd::vault_read(path, "pw", "u"); },
                             "vault: file too small or corrupted: " + path.string());
    qt::expect_runtime_error([&] { vd::vault_read(tmp / "none.vault", "pw", "u"); },
                             "vault: cannot open: " + (tmp / "none.vault").string());
    // Linux lets a directory be opened for reading, so this refusal takes more than checking that
    // the open succeeded.
    qt::expect_runtime_error([&] { vd::vault_read(tmp.path(), "pw", "u"); }, "vault: cannot open: " + tmp.path().string());
}

TEST(VaultFormat, WriteRefusalsKeepTheOldVault) {
    qt::TempDir tmp;
    const auto missing = tmp / "no" / "such" / "x.vault";
    qt::expect_runtime_error([&] { vd::vault_write(missing, "p", "pw", "u"); },
                             "vault: cannot write: " + missing.string());

    // A link is refused and its target left alone.
    qt::write_file(tmp / "target", "untouched");
    fs::create_symlink(tmp / "target", tmp / "link.vault");
    qt::expect_runtime_error([&] { vd::vault_write(tmp / "link.vault", "p", "pw", "u"); },
                             "vault: cannot write: " + (tmp / "link.vault").string());
    EXPECT_EQ(qt::read_file(tmp / "target"), "untouched");

    // A rewrite that fails (file size limit) keeps the old vault readable.
    const auto path = tmp / "keep.vault";
    vd::vault_write(path, "old secret", "pw", "u");
    // An unprivileged process cannot raise a lowered hard limit again, hence the child. Its exit
    // code tells the failures apart: 2 limit not set, 3 another message, 4 the write succeeded.
    const auto r = qt::run_in_child([&] {
        // By default SIGXFSZ ends the process; when it is ignored, the oversized write fails with
        // EFBIG, whose text ends the expected message.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{1024, 1024};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        try {
            vd::vault_write(path, std::string(4096, 'n'), "pw", "u");
        } catch (const std::runtime_error &e) {
            return std::string(e.what()) == "vault: write failed: " + path.string() + ": File too large" ? 0 : 3;
        }
        return 4;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << r.output;
    EXPECT_EQ(vd::vault_read(path, "pw", "u"), "old secret");
    EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
}

TEST(VaultFormat, WriterKilledAtRandomMomentsLeavesAWholeVault) {
    qt::TempDir tmp;
    const auto path = tmp / "crash.vault";
    const std::string a(256 * 1024, 'A');
    const std::string b(256 * 1024, 'B');
    vd::vault_write(path, a, "pw", "u");
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> delay_ms(50, 900);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = qt::spawn_child([&] {
            // The file starts as a, so the first write is b and a change can show early. The loop
            // has no end, so a child that works ends only by the signal.
            for (unsigned i = 0;; ++i) vd::vault_write(path, i % 2 == 0 ? b : a, "pw", "u");
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        kill(child, SIGKILL);
        EXPECT_TRUE(qt::wait_child(child).signaled);
        std::string now;
        // A half-written file would fail decryption and throw here; which of the two texts is
        // found depends on the moment of the kill.
        ASSERT_NO_THROW(now = vd::vault_read(path, "pw", "u"));
        EXPECT_TRUE(now == a || now == b);
        EXPECT_EQ(qt::file_mode(path), 0600u);
    }
    // A killed writer cannot clean up, so this count may be above 0; a normal write must neither
    // add to it nor lower it.
    const int left = qt::temporaries_in(tmp.path());
    vd::vault_write(path, a, "pw", "u");
    EXPECT_EQ(qt::temporaries_in(tmp.path()), left); // leftovers of killed writers stay untouched
}
