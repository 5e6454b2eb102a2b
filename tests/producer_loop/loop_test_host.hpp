#pragma once
// The producer script host under test, in a forked scenario child (the
// interpreter starts once per process). Two ways to start the role:
//  - fake output: the real loop and inbox threads write to an in-process
//    test double of hub::QueueWriter that records every call; no broker,
//    no endpoint, no control thread;
//  - real: the host's own start_role against a broker (scripted or real),
//    with its endpoint, data block, control and inbox threads.
// Either way the script's module-level RESULT is read back as JSON text when
// the role stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_timing.hpp"
#include "hub/item_queue.hpp"
#include "producer_config.hpp"
#include "producer_script_host.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test {

using LoopClock = std::chrono::steady_clock;

// Records the loop's calls. The loop thread writes, the test reads through
// the snapshot accessors.
class FakeWriter : public hub::QueueWriter {
public:
    struct Acquire {
        std::chrono::milliseconds timeout{0};
        LoopClock::time_point at; // when write_acquire was entered
        bool got = false;
    };

    size_t size = 0;
    // Whether the n-th acquisition (from 0) gets a slot; a refused one waits
    // its time-out first, like a full ring.
    std::function<bool(uint64_t)> has_slot = [](uint64_t) { return true; };
    // A refusal returns at once whatever the time-out, as a ZeroMQ writer
    // with the drop policy does when its ring is full.
    bool refuse_at_once = false;

    void *write_acquire(std::chrono::milliseconds timeout) override;
    void write_commit() override;
    void write_discard() override;
    void set_checksum_options(bool, bool) override {}
    size_t capacity() const override { return 1; }
    std::string policy_info() const override { return "fake"; }
    size_t item_size() const override { return size; }
    std::string name() const override { return "fake"; }
    bool is_running() const override { return true; }

    std::vector<Acquire> acquires() const;
    std::vector<std::vector<uint8_t>> committed() const;
    std::string ops() const; // 'c' commit, 'd' discard, in order

private:
    mutable std::mutex mu_;
    std::vector<Acquire> acquires_;
    std::vector<std::vector<uint8_t>> committed_;
    std::string ops_;
    std::vector<uint8_t> buf_;
};

class QUORVANE_PYTHON_LOCAL TestLoopHost : public producer::ProducerScriptHost {
public:
    // `item_size` 0: the slot record's size.
    TestLoopHost(producer::ProducerConfig cfg, bool fake_output, size_t item_size = 0);
    ~TestLoopHost() override { shutdown_(); }

    FakeWriter fake;
    bool without_output = false; // fake start: the loop finds no output queue
    uint64_t iterations() const { return loop_iterations_.load(); }
    producer::ProducerAPI &api_ref() { return api_; }
    std::string inbox_endpoint() const { return inbox_endpoint_; }
    // RESULT of the script module as JSON (null when it has none); after shutdown_.
    nlohmann::json result() const { return nlohmann::json::parse(result_json_); }

protected:
    bool start_role() override;
    void clear_role_pyobjects() override;

private:
    bool fake_output_;
    size_t item_size_;
    std::string inbox_endpoint_;
    std::string result_json_ = "null";
};

// A configuration over `script_dir` (holding script/python/__init__.py):
// slot {a: uint32, b: float64} (16 bytes), Fixed_rate at `period_ms`.
producer::ProducerConfig loop_config(const std::string &script_dir, int period_ms);

// Writes `script` as the role's script under `dir`.
void write_script(const std::string &dir, const std::string &script);


// Runs `body` in a scenario child (Logger, ZeroMQ context, hub modules) with
// the Python home set; returns the child's output.
std::string run_host_scenario(const Scenario &body);

// Polls `done` every millisecond until it holds or the scaled `limit` passes.
inline bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually(done, limit, std::chrono::milliseconds(1));
}

} // namespace quorvane::test
