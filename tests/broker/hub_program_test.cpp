// The quorvane-hub program: command line, ready line, hub.pubkey, signals,
// a busy port, and the hub vault.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/hub_process.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Passed to the hub through QUORVANE_HUB_PASSWORD. KeygenThenRunServesTheVaultKey searches the
// hub's stderr for this exact text, so it has to stay a phrase that ordinary messages would not
// contain.
constexpr const char *kPassword = "correct horse";

struct Finished {
    int code;
    std::string out;
    std::string err;
};

// For command lines that end by themselves: it waits for no ready line and sends no signal, so a
// hub that starts serving would keep it waiting in wait_exit(). With the default `env` no vault
// password is passed.
Finished run_to_end(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
    HubProcess hub(args, env);
    // The exit comes first, so that both texts are read after the program has written its last
    // line.
    const int code = hub.wait_exit();
    return {code, hub.out(), hub.err()};
}

TEST(HubProgram, BadCommandLinesExitOneWithOneLine) {
    TempDir dir;
    // A good hub.json is in place, so a case that passes `d` fails because of its arguments and
    // not for want of a configuration.
    write_hub_json(dir.path());
    const std::string d = dir.path().string();
    // The cases cover no arguments, an unknown option, bad option values, options at the end
    // without their value, a second directory, two options that exclude each other, and paths that
    // are no directory.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", d},
        {d, "--log-level", "loud"},
        {d, "--log-level"},
        {d, "--checksum-error-policy", "ignore"},
        {d, "--schema-dir"},
        {d, d},
        {"--keygen", d, "--plain"},
        {(dir.path() / "missing").string()},
        {(dir.path() / "hub.json").string()}, // a file, not a directory
    };
    for (const auto &args : cases) {
        std::string joined;
        for (const auto &a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Finished f = run_to_end(args);
        EXPECT_EQ(f.code, 1);
        EXPECT_EQ(count_of(f.err, "\n"), 1u) << f.err;
        // rfind(text, 0) can match at position 0 alone, so this is a "starts with" test. Together
        // with the single newline above it pins stderr to one prefixed line.
        EXPECT_EQ(f.err.rfind("quorvane-hub: ", 0), 0u) << f.err;
        EXPECT_EQ(f.out, "");
    }
}

TEST(HubProgram, HelpExitsZero) {
    const Finished f = run_to_end({"--help"});
    EXPECT_EQ(f.code, 0);
    EXPECT_NE(f.out.find("quorvane-hub --keygen <hub_dir>"), std::string::npos);
}

// A hub directory in `dir` and the arguments that run it, logging to hub.log.
std::vector<std::string> hub_in(const TempDir &dir, bool plain) {
    write_hub_json(dir.path());
    std::vector<std::string> args{dir.path().string(), "--log-file", (dir.path() / "hub.log").string()};
    // Without --plain the hub uses CURVE. A fresh directory has no hub.vault, so that hub starts
    // without a password in its environment.
    if (plain) args.push_back("--plain");
    return args;
}

TEST(HubProgram, ReadyLinePubkeyFileAndSigterm) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "curve");
        // Each pass gets its own directory, so the second cannot pass on a hub.pubkey or hub.log
        // left by the first. Declared before `hub`, it is also destroyed after it.
        TempDir dir;
        HubProcess hub(hub_in(dir, plain));
        ASSERT_TRUE(hub.wait_ready()) << hub.err();
        // The +1 keeps the newline in the comparison. If stdout has no newline yet, npos + 1 wraps
        // to 0, the left side is empty and the check fails.
        EXPECT_EQ(hub.out().substr(0, hub.out().find('\n') + 1),
                  "quorvane-hub: ready endpoint=" + hub.endpoint() + " pubkey=" + hub.pubkey() + "\n");
        EXPECT_EQ(hub.endpoint().rfind("tcp://127.0.0.1:", 0), 0u);
        // A CURVE key is 32 bytes, and Z85 writes 4 bytes as 5 characters: 32 / 4 * 5 = 40. The
        // plain hub reports no key but still writes hub.pubkey, as the checks below need the file
        // in both modes.
        EXPECT_EQ(hub.pubkey().size(), plain ? 0u : 40u);
        EXPECT_EQ(read_file(dir.path() / "hub.pubkey"), hub.pubkey());
        EXPECT_EQ(file_mode(dir.path() / "hub.pubkey") & 0777, 0644u);
        RawDealer dealer(hub.endpoint(), hub.pubkey());
        EXPECT_TRUE(probe_answers(dealer, "x"));
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait_exit(), 0);
        EXPECT_NE(hub.err().find("quorvane-hub: signal received, shutting down."), std::string::npos) << hub.err();
        // Looked for after wait_exit(), because the broker logs this line while it shuts down. The
        // signal line above goes to stderr, this one to the log file.
        EXPECT_NE(read_file(dir.path() / "hub.log").find("Broker: stopped."), std::string::npos);
    }
}

// ZeroMQ names its I/O threads "ZMQbg/IO/<n>".
int zmq_io_threads(pid_t pid) {
    int count = 0;
    // Linux keeps one directory per thread here, whose `comm` file holds the thread's name. The
    // kernel cuts names to 15 characters; the 9 of "ZMQbg/IO/" fit, so comparing the prefix works
    // for any thread number.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks))
        if (read_file(task.path() / "comm").rfind("ZMQbg/IO/", 0) == 0) ++count;
    return count;
}

// One I/O thread serves every connection: a second one splits the
// connections and halves what each wake-up of a thread gets done.
TEST(HubProgram, OneZeroMqIoThread) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "curve");
        TempDir dir;
        HubProcess hub(hub_in(dir, plain));
        ASSERT_TRUE(hub.wait_ready()) << hub.err();
        RawDealer dealer(hub.endpoint(), hub.pubkey());
        // An answered probe shows that the I/O thread is up and has carried traffic. The count
        // must come before SIGTERM, as the /proc entries go away with the process.
        ASSERT_TRUE(probe_answers(dealer, "x"));
        EXPECT_EQ(zmq_io_threads(hub.pid()), 1);
        hub.signal(SIGTERM);
        EXPECT_EQ(hub.wait_exit(), 0);
    }
}

// hub.pubkey is replaced as the vault replaces it: a link there is refused,
// never followed or swapped, and the hub does not start.
TEST(HubProgram, PubkeyLinkIsRefused) {
    TempDir dir;
    TempDir elsewhere;
    write_hub_json(dir.path());
    write_file(elsewhere / "kept", "keep");
    std::filesystem::create_symlink(elsewhere / "kept", dir / "hub.pubkey");
    // --plain is enough here, since hub.pubkey is written in that mode too.
    const Finished f = run_to_end({dir.path().string(), "--plain"});
    EXPECT_EQ(f.code, 1);
    EXPECT_NE(f.err.find("HubVault: cannot write hub.pubkey: " + (dir / "hub.pubkey").string()), std::string::npos)
        << f.err;
    // is_symlink() looks at the link itself, so false would mean it was replaced by a file. A
    // changed text in `kept` would mean the hub wrote through the link, and a temporary left
    // behind that the failed write did not tidy up.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "hub.pubkey"));
    EXPECT_EQ(read_file(elsewhere / "kept"), "keep");
    EXPECT_EQ(temporaries_in(dir.path()), 0);
}

TEST(HubProgram, LogLevelFiltersTheLog) {
    TempDir dir;
    write_hub_json(dir.path());
    HubProcess hub({dir.path().string(), "--plain", "--log-level", "warn", "--log-file",
                    (dir.path() / "hub.log").string()});
    ASSERT_TRUE(hub.wait_ready());
    RawDealer dealer(hub.endpoint());
    EXPECT_TRUE(probe_answers(dealer, "x"));
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    const std::string log = read_file(dir.path() / "hub.log");
    // The probe causes this line itself: PROBE_REQ is a type the broker does not know, and it says
    // so at a level that "warn" lets through. The two lines checked next must be filtered out.
    EXPECT_NE(log.find("Broker: unknown msg_type 'PROBE_REQ'"), std::string::npos);
    EXPECT_EQ(log.find("Broker: listening on"), std::string::npos);
    EXPECT_EQ(log.find("HubConfig: hub_uid"), std::string::npos);
}

TEST(HubProgram, BusyPortExitsOne) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // sin_port stays 0, so the kernel picks a free port and getsockname() writes it back into
    // `addr`. No fixed port number can then clash with another program on the machine.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    TempDir dir;
    // The port is stored in network byte order, hence ntohs(). The listening socket stays open
    // until run_to_end() has returned; closed earlier, it would let the hub bind and run on
    // without end.
    write_hub_json(dir.path(), "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    const Finished f = run_to_end({dir.path().string(), "--plain"});
    ::close(fd);
    EXPECT_EQ(f.code, 1);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    EXPECT_NE(f.err.find("quorvane-hub: broker stopped on error: cannot bind '" + endpoint + "': Address already in use\n"),
              std::string::npos)
        << f.err;
    // A hub that cannot bind must not print a ready line, which a caller would take as a sign that
    // it serves.
    EXPECT_EQ(f.out, "");
}

TEST(HubProgram, KeygenThenRunServesTheVaultKey) {
    TempDir dir;
    write_hub_json(dir.path());
    const std::map<std::string, std::string> env{{"QUORVANE_HUB_PASSWORD", kPassword}};
    const Finished made = run_to_end({"--keygen", dir.path().string()}, env);
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string key = read_file(dir.path() / "hub.pubkey");
    ASSERT_EQ(key.size(), 40u);
    EXPECT_EQ(made.out, "Hub vault written to: " + (dir.path() / "hub.vault").string() +
                            "\n  hub_uid    : HUB-TEST-0000ABCD\n  public_key : " + key + "\n");
    EXPECT_EQ(file_mode(dir.path() / "hub.vault") & 0777, 0600u);

    // A second keygen never replaces the vault.
    const std::string vault_bytes = read_file(dir.path() / "hub.vault");
    const Finished again = run_to_end({"--keygen", dir.path().string()}, env);
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(dir.path() / "hub.vault"), vault_bytes);

    // With keygen's copy gone, the hub.pubkey read below can only come from the running hub, which
    // has to get the key out of the vault.
    std::filesystem::remove(dir.path() / "hub.pubkey");
    HubProcess hub({dir.path().string()}, env);
    ASSERT_TRUE(hub.wait_ready()) << hub.err();
    EXPECT_EQ(hub.pubkey(), key);
    EXPECT_EQ(read_file(dir.path() / "hub.pubkey"), key);
    // The dealer uses the key keygen wrote, not the one the hub reports. The CURVE handshake
    // succeeds only if the hub holds the secret key belonging to it.
    RawDealer dealer(hub.endpoint(), key);
    EXPECT_TRUE(probe_answers(dealer, "vault"));
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
    EXPECT_EQ(hub.err().find(kPassword), std::string::npos);
}

TEST(HubProgram, VaultFailures) {
    TempDir dir;
    write_hub_json(dir.path());
    // This vault stays in `dir` for the three runs below, each of which must fail on it for a
    // different reason.
    ASSERT_EQ(run_to_end({"--keygen", dir.path().string()}, {{"QUORVANE_HUB_PASSWORD", kPassword}}).code, 0);

    const Finished wrong = run_to_end({dir.path().string()}, {{"QUORVANE_HUB_PASSWORD", "wrong"}});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_NE(wrong.err.find("vault: decryption failed"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.out, "");

    // Without the variable the hub must give up with an error rather than wait for input. The
    // whole of stderr is compared, so an extra line fails the test too.
    const Finished none = run_to_end({dir.path().string()});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err,
              "quorvane-hub: vault password required; set QUORVANE_HUB_PASSWORD for non-interactive use\n");

    // Only hub.json is rewritten. The vault and its right password remain, so the uid is the one
    // thing left to complain about.
    write_hub_json(dir.path(), "tcp://127.0.0.1:0", "");
    const std::string no_uid = "quorvane-hub: hub.vault needs \"hub\".\"uid\" in hub.json\n";
    const Finished run_no_uid = run_to_end({dir.path().string()}, {{"QUORVANE_HUB_PASSWORD", kPassword}});
    EXPECT_EQ(run_no_uid.code, 1);
    EXPECT_EQ(run_no_uid.err, no_uid);
    // Keygen needs a directory without a vault: in `dir` the existing one could be the reason for
    // the refusal. The last check shows that nothing was written before the uid was looked at.
    TempDir fresh;
    write_hub_json(fresh.path(), "tcp://127.0.0.1:0", "");
    const Finished keygen_no_uid = run_to_end({"--keygen", fresh.path().string()}, {{"QUORVANE_HUB_PASSWORD", "p"}});
    EXPECT_EQ(keygen_no_uid.code, 1);
    EXPECT_EQ(keygen_no_uid.err, no_uid);
    EXPECT_FALSE(std::filesystem::exists(fresh.path() / "hub.vault"));
}

// Another process holds hub.json's lock (opened read-only, as any user could
// open a lock file readable by others): the hub says once which file it waits
// for, starts when the lock is given up, and leaves the file owner-only.
TEST(HubProgram, WaitForTheConfigLockIsLoggedAndTheLockFileIsPrivate) {
    TempDir dir;
    write_hub_json(dir.path());
    const std::filesystem::path lock_file = dir.path() / "hub.json.lock";
    const std::filesystem::path log = dir.path() / "hub.log";
    write_file(lock_file, "");
    ::chmod(lock_file.c_str(), 0644);
    // flock() works on a read-only descriptor. The lock belongs to the open file description,
    // which an inherited descriptor would share: without O_CLOEXEC the hub could hold the lock
    // itself, and closing `held` here would not release it.
    int held = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Started only once the lock is held; otherwise the hub could get past hub.json before there
    // is anything to wait for.
    HubProcess hub({dir.path().string(), "--plain", "--log-file", log.string()});
    const std::string notice = "JsonConfig: waiting for the lock file '" + lock_file.string() + "'";
    // The result is kept and asserted after the close, because a failed ASSERT returns at once and
    // would leave the lock held with the hub still waiting for it.
    const bool noticed = wait_for_text(log, notice, 30s);
    ::close(held); // the hub may go on now
    ASSERT_TRUE(noticed) << read_file(log);
    ASSERT_TRUE(hub.wait_ready()) << hub.err();
    EXPECT_EQ(count_of(read_file(log), notice), 1u);
    // The file was set to 0644 above, so 0600 shows that the hub tightens a lock file it finds and
    // not just one it creates.
    EXPECT_EQ(file_mode(lock_file) & 0777, 0600u);
    RawDealer dealer(hub.endpoint());
    EXPECT_TRUE(probe_answers(dealer, "x"));
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
}

TEST(HubProgram, EmptyKeygenPasswordWarns) {
    TempDir dir;
    write_hub_json(dir.path());
    const Finished made = run_to_end({"--keygen", dir.path().string()}, {{"QUORVANE_HUB_PASSWORD", ""}});
    // The warning does not change the exit code: keygen still ends with 0, and the text on stderr
    // is the only sign.
    EXPECT_EQ(made.code, 0);
    EXPECT_NE(made.err.find("not protected"), std::string::npos) << made.err;
}

} // namespace
} // namespace quorvane::test
