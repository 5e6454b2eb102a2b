// What quorvane-hub checks and sets up before it serves: its hub.json (a file
// that exists but cannot be used stops the start) and its descriptor limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "support/hub_process.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// The defaults listen on every interface: the tests keep the hub on loopback.
const std::map<std::string, std::string> kLoopback{{"QUORVANE_BROKER_ENDPOINT", "tcp://127.0.0.1:0"}};

struct HubJsonCase {
    const char *name;
    std::function<void(const fs::path &)> make; // writes (or not) dir/hub.json
    const char *refusal;                        // in the one stderr line; nullptr: the hub starts
};

TEST(HubStart, HubJsonThatCannotBeUsedStopsTheStart) {
    const HubJsonCase cases[] = {
        {"trailing comma",
         [](const fs::path &d) { write_file(d / "hub.json", "{\"hub\": {\"uid\": \"HUB-A-00000001\",}}"); },
         "is not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 34"},
        {"comma on a later line",
         [](const fs::path &d) { write_file(d / "hub.json", "{\n  \"hub\": {\n    \"name\": \"x\",\n  }\n}\n"); },
         "parse error at line 4, column 3"},
        {"unreadable (a link to itself)", [](const fs::path &d) { fs::create_symlink(d / "hub.json", d / "hub.json"); },
         "cannot open hub.json at"},
        {"link to a missing file", [](const fs::path &d) { fs::create_symlink(d / "gone.json", d / "hub.json"); },
         "is a link to a missing file"},
        {"a FIFO", [](const fs::path &d) { ASSERT_EQ(::mkfifo((d / "hub.json").c_str(), 0600), 0); },
         "': not a regular file"},
        {"not an object", [](const fs::path &d) { write_file(d / "hub.json", "[1, 2]"); }, "does not hold a JSON object"},
        {"NUL byte after the object",
         [](const fs::path &d) { write_file(d / "hub.json", std::string("{\"hub\": {}}\n  \0{{{{", 19)); },
         "is not valid JSON: [json.exception.parse_error.101] parse error at byte 15: syntax error - NUL byte in the "
         "text at line 2, column 3"},
        {"missing file", [](const fs::path &) {}, nullptr},
        {"empty object", [](const fs::path &d) { write_file(d / "hub.json", "{}"); }, nullptr},
    };
    for (const HubJsonCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path());
        HubProcess hub({dir.path().string(), "--plain"}, kLoopback);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(hub.wait_ready()) << hub.err();
            RawDealer dealer(hub.endpoint());
            EXPECT_TRUE(probe_answers(dealer, "x"));
            hub.signal(SIGTERM);
            EXPECT_EQ(hub.wait_exit(), 0);
            continue;
        }
        EXPECT_EQ(hub.wait_exit(), 1);
        const std::string err = hub.err();
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(err.rfind("quorvane-hub: ", 0), 0u) << err;
        EXPECT_NE(err.find((dir / "hub.json").string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
        EXPECT_EQ(hub.out(), "");
    }
}

// A second hub on an endpoint the first holds: the one stderr line and the
// log file both say which endpoint was taken.
TEST(HubStart, EndpointAlreadyTakenIsNamedOnStderrAndInTheLog) {
    TempDir first_dir;
    write_hub_json(first_dir.path());
    HubProcess first({first_dir.path().string(), "--plain"}, kLoopback);
    ASSERT_TRUE(first.wait_ready()) << first.err();

    TempDir dir;
    write_hub_json(dir.path(), first.endpoint());
    const fs::path log = dir / "hub.log";
    HubProcess second({dir.path().string(), "--plain", "--log-file", log.string()});
    EXPECT_EQ(second.wait_exit(), 1);
    const std::string line = "broker stopped on error: cannot bind '" + first.endpoint() + "': Address already in use";
    const std::string err = second.err();
    // Besides the logger's note that it switched to the file.
    EXPECT_EQ(count_of(err, "quorvane-hub: "), 1u) << err;
    EXPECT_NE(err.find("\nquorvane-hub: " + line + "\n"), std::string::npos) << err;
    EXPECT_NE(read_file(log).find(line), std::string::npos) << read_file(log);
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

// The soft limit of this process while it lives; the child forked meanwhile
// inherits it.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    SoftDescriptorLimit(const SoftDescriptorLimit &) = delete;
    SoftDescriptorLimit &operator=(const SoftDescriptorLimit &) = delete;

private:
    rlimit saved_{};
};

// "Max open files" soft limit of a process.
std::string soft_open_files(pid_t pid) {
    static const std::regex row(R"(Max open files\s+(\S+))");
    const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    std::smatch m;
    return std::regex_search(limits, m, row) ? m[1].str() : std::string();
}

int connect_tcp(const std::string &endpoint) {
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Started under a soft limit of 64, the hub raises it to the hard limit and
// still answers a client after more idle connections than 64 descriptors.
TEST(HubStart, DescriptorLimitIsRaisedToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    constexpr int kIdleConnections = 150;
    if (own.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " is too low";
    const rlim_t nr_open = std::stoull(read_file("/proc/sys/fs/nr_open"));
    const rlim_t expected = own.rlim_max == RLIM_INFINITY ? nr_open : std::min(own.rlim_max, nr_open);

    TempDir dir;
    write_hub_json(dir.path());
    const fs::path log = dir / "hub.log";
    std::optional<HubProcess> hub;
    {
        const SoftDescriptorLimit lowered(64);
        hub.emplace(std::vector<std::string>{dir.path().string(), "--plain", "--log-file", log.string()});
    }
    ASSERT_TRUE(hub->wait_ready()) << hub->err();
    EXPECT_EQ(soft_open_files(hub->pid()), std::to_string(expected));
    EXPECT_TRUE(wait_for_text(log, "quorvane-hub: descriptor limit " + std::to_string(expected) + " (was 64)"))
        << read_file(log);

    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = connect_tcp(hub->endpoint());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    RawDealer dealer(hub->endpoint());
    EXPECT_TRUE(probe_answers(dealer, "after-idle"));
    for (const int fd : idle) ::close(fd);
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait_exit(), 0);
}

} // namespace
} // namespace quorvane::test
