#pragma once
// A quorvane-hub process for live tests, and broker state read through a raw
// client of its own.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {

// The channel time-out of a live test hub: above the messenger's 2 s beat
// with room for a starved producer and a hub that reads its beats late, more
// under the sanitizers. A row that waits for a time-out waits past this one.
inline int live_channel_timeout_s() { return 2 + 2 * time_scale(); }

// The library's own fixed waits for the hub's replies (QUORVANE_WAIT_SCALE)
// stretch with the test's scale, as for the programs the tests start; set
// before main, so that roles forked later inherit it. A value set by hand stays.
inline const bool kLibraryWaitsScaled =
    ::setenv("QUORVANE_WAIT_SCALE", std::to_string(time_scale()).c_str(), 0) == 0;

// A quorvane-hub with the live channel time-out, 1 s grace and a 1 s
// consumer check, "lab.*" Required.
class LiveHub {
public:
    explicit LiveHub(bool curve, int channel_timeout_s = live_channel_timeout_s()) {
        const nlohmann::json doc{
            {"hub",
             {{"broker_endpoint", "tcp://127.0.0.1:0"},
              {"uid", "HUB-TEST-0000ABCD"},
              {"channel_policies", nlohmann::json::array({{{"channel", "lab.*"}, {"connection_policy", "required"}}})}}},
            {"broker", {{"channel_timeout_s", channel_timeout_s}, {"consumer_liveness_check_s", 1}, {"channel_shutdown_grace_s", 1}}}};
        write_file(dir_.path() / "hub.json", doc.dump(2));
        std::filesystem::create_directories(dir_.path() / "schemas");
        std::vector<std::string> args{dir_.path().string(), "--log-file", log_path().string(), "--log-level", "debug",
                                      "--schema-dir", (dir_.path() / "schemas").string()};
        if (!curve) args.push_back("--plain");
        process_ = std::make_unique<HubProcess>(args);
        ready_ = process_->wait_ready();
        EXPECT_TRUE(ready_) << process_->err();
    }
    ~LiveHub() {
        if (!ready_ || killed_) return;
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait_exit(), 0) << process_->err();
    }
    pid_t pid() const { return process_->pid(); }
    // After a scenario child killed the hub: reap it.
    void reap_killed() {
        killed_ = true;
        EXPECT_EQ(process_->wait_exit(), -1);
    }
    const std::string &endpoint() const { return process_->endpoint(); }
    const std::string &key() const { return process_->pubkey(); }
    std::filesystem::path log_path() const { return dir_.path() / "hub.log"; }
    std::string log() const { return read_file(log_path()); }

private:
    TempDir dir_;
    std::unique_ptr<HubProcess> process_;
    bool ready_ = false;
    bool killed_ = false;
};

// Broker state seen by a raw client of its own.
class Observer {
public:
    explicit Observer(const LiveHub &hub) : client_(hub.endpoint(), "observer-" + std::to_string(::getpid()), hub.key()) {}
    nlohmann::json channels() { return nlohmann::json::parse(client_.ask("CHANNEL_LIST_REQ", nlohmann::json::object()).second)["channels"]; }
    // "absent" or the channel's status text.
    std::string status(const std::string &channel) {
        for (const nlohmann::json &row : channels())
            if (row["name"] == channel) return row.value("status", "?");
        return "absent";
    }
    int consumers(const std::string &channel) {
        for (const nlohmann::json &row : channels())
            if (row["name"] == channel) return row["consumer_count"].get<int>();
        return -1;
    }
    Client &client() { return client_; }

private:
    Client client_;
};

} // namespace quorvane::test
