#pragma once
// The producer role at work, end to end: a quorvane-hub in a temporary hub
// directory (CURVE, ipc:// endpoint), role directories made by
// `quorvane-producer --init` and edited, the producer and consumer probes as
// child processes with their output in files, and broker queries of the
// test's own.
//
// Every child is killed (SIGKILL) and reaped when its object goes, so a hung
// program fails its test without leaking. Channel names carry the pid and a
// counter, so tests may run in parallel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_timing.hpp"
#include "support/hub_process.hpp"
#include "producer_run/run_layout.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::run {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The running row's waits (renewed as each test starts): every wait of the
// harness, and `eventually` below, ends before ctest's time-out of the row,
// so that a failing row prints what it saw.
const RowBudget &row_budget();
// A fresh budget from now: a program run by hand whose one test outlasts a
// row (the stress rounds) starts one for each part.
void start_row_budget();
// Polls `done` until it holds or the scaled `bound` passes, within the row.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds bound = 10s,
                std::chrono::milliseconds poll = 5ms);
// Polls `file` until it holds `needle` `times` times or the scaled `bound`
// passes, within the row.
bool wait_for_text(const fs::path &file, const std::string &needle, std::chrono::milliseconds bound = 10s,
                   std::size_t times = 1);

// "qvr_run_<prefix>_<pid>_<n>": a channel name that is also a unique
// shared-memory name.
std::string unique_channel(const std::string &prefix);

// Entries of /dev/shm whose name contains `channel`.
std::vector<std::string> shm_entries_of(const std::string &channel);

std::string to_hex(const std::string &bytes);
std::string from_hex(const std::string &hex);
uint64_t monotonic_ns();


// A program run as a child: stdin through a pipe, stdout and stderr into
// files. QUORVANE_*, PYTHONPATH and the vault password of the test's own
// environment are not passed on; `env` is set on top, and
// QUORVANE_WAIT_SCALE is the test's time scale unless `env` sets it.
class ChildProgram {
public:
    ChildProgram(const std::string &path, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env = {}, const std::string &cwd = {});
    ~ChildProgram();
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until stdout (or stderr) holds `needle` at least `times` times.
    bool wait_out(const std::string &needle, std::chrono::milliseconds timeout = 20s, std::size_t times = 1) const;
    bool wait_err(const std::string &needle, std::chrono::milliseconds timeout = 20s, std::size_t times = 1) const;
    // A line to stdin (newline added); false once the child's stdin is gone.
    bool send_line(const std::string &line);
    void close_stdin();
    void signal(int sig) const;
    // The exit code; -1 when killed by a signal, -2 when still running at the
    // time-out (then it is left running for the destructor).
    int wait_exit(std::chrono::milliseconds timeout = 30s);
    bool running();
    // How the child ended, once wait_exit returned: the signal, or 0.
    int term_signal() const { return term_signal_; }

private:
    pid_t pid_ = -1;
    int in_fd_ = -1;
    bool reaped_ = false;
    int term_signal_ = 0;
    fs::path out_path_;
    fs::path err_path_;
};

// Broker settings written into hub.json.
struct HubSettings {
    // A producer under ThreadSanitizer on a loaded machine can miss 10 s of beats.
    int channel_timeout_s = 10 * time_scale();
    int consumer_liveness_check_s = 1;
    int channel_shutdown_grace_s = 1;
};

// quorvane-hub serving CURVE on ipc:// in its own hub directory; the
// directory holds hub.json and, once ready, hub.pubkey, so a role directory
// whose "hub_dir" names it finds the broker and its key.
class Hub {
public:
    explicit Hub(HubSettings settings = {});
    ~Hub();
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    bool ready() const { return ready_; }
    const fs::path &dir() const { return dir_.path(); }
    const std::string &endpoint() const { return process_->endpoint(); }
    const std::string &pubkey() const { return process_->pubkey(); }
    fs::path log_path() const { return dir_.path() / "hub.log"; }
    std::string log() const;
    pid_t pid() const { return process_->pid(); }
    void kill_now();

    // A request on a connection of the test's own; the reply body, or null
    // when nothing came back within 5 s or the type differs.
    nlohmann::json ask(const std::string &type, const nlohmann::json &body, const std::string &reply_type);
    // CHANNEL_LIST_ACK's row of `channel`, or null when the channel is not listed.
    nlohmann::json channel_row(const std::string &channel);
    // DISC_ACK body (null when refused).
    nlohmann::json discover(const std::string &channel);
    // METRICS_ACK "metrics" of one channel (null when none stored).
    nlohmann::json metrics(const std::string &channel);

private:
    TempDir dir_;
    std::unique_ptr<HubProcess> process_;
    std::unique_ptr<RawDealer> client_;
    bool ready_ = false;
    bool killed_ = false;
};

// A role directory made by `quorvane-producer --init <dir> --name <name>`,
// then edited: hub_dir, channel, the test layout, a flexzone, a non-zero shm
// secret and a short period. `config` is producer.json as loaded; change it
// and call save().
class RoleDir {
public:
    RoleDir(const Hub &hub, const std::string &channel, const std::string &name = "RunProbe");
    const fs::path &path() const { return dir_.path(); }
    nlohmann::json config;
    void save() const;
    // Replaces script/python/__init__.py.
    void write_script(const std::string &text) const;
    std::string uid() const { return config["producer"]["uid"]; }
    uint64_t secret() const { return config["shm"]["secret"].get<uint64_t>(); }
    // Switches the output to a ZeroMQ PUSH queue on ipc:// (overflow "block",
    // no data block).
    void use_zmq_transport();

private:
    TempDir dir_;
};

// Python text of the standard script: on_init fills the flexzone and
// on_produce writes record n (see run_layout.hpp). `produce_extra` runs at
// the start of on_produce (indented by the caller's four spaces), `extra`
// goes after the callbacks at module level.
// <role>/run/script.log: where the standard script's report() writes.
fs::path script_log(const RoleDir &role);

std::string standard_script(const std::string &produce_extra = {}, const std::string &extra = {},
                            const std::string &init_extra = {});

// quorvane-producer <role_dir> as a child, with QUORVANE_PYTHON_HOME=/usr.
class ProducerRole : public ChildProgram {
public:
    explicit ProducerRole(const RoleDir &role, const std::map<std::string, std::string> &env = {});
};

// The consumer probe (consumer_probe/run_consumer.cpp) on a channel of `hub`.
struct ConsumerSpec {
    std::string channel;
    uint64_t secret = 0;
    std::string queue = "shm"; // or "zmq"
    uint64_t count = 0;        // report "done" after this many records
    bool read = true;
    bool hold = false; // keep the first record read, never release it
    int peer_dead_ms = 30000;
    std::string uid;
    std::string schema_hash; // hex; empty: the harness's own layout
    uint64_t zmq_depth = 0;  // the ZeroMQ reader's ring; 0: the library's default
    int timeout_ms = 15000;  // --timeout-ms before scaling: discovery, registration, HELLO and data block
};

class ConsumerProbe : public ChildProgram {
public:
    ConsumerProbe(const Hub &hub, const ConsumerSpec &spec);
    // Waits for "connected" (or a failure), the bound scaled; the line after "connected ".
    std::optional<std::string> wait_connected(std::chrono::milliseconds timeout = 30s);
    void send_ctrl(const std::string &type, const std::string &bytes) { send_line("ctrl " + type + " " + to_hex(bytes)); }
    void send_data(const std::string &bytes) { send_line("data " + to_hex(bytes)); }
    // The key=value fields of the last line that starts with `prefix` + " ".
    std::map<std::string, std::string> fields_of(const std::string &prefix) const;
    // Every line of stdout that starts with `prefix` + " ".
    std::vector<std::string> lines_of(const std::string &prefix) const;
};

// Waits until the broker lists `channel` as "Ready" and the standard script's
// on_init has run (the bound scaled); the failure carries the producer's output.
::testing::AssertionResult wait_role_up(Hub &hub, const RoleDir &role, ChildProgram &producer,
                                        std::chrono::milliseconds timeout = 30s);

// SIGTERM, then expects exit 0, the channel gone from the broker's list and
// nothing of it left in /dev/shm.
void stop_and_expect_clean(ChildProgram &producer, Hub &hub, const RoleDir &role);

// Waits until the script's report file holds `needle` (`times` times).
bool wait_script(const RoleDir &role, const std::string &needle, std::chrono::milliseconds timeout = 20s,
                 std::size_t times = 1);

// key=value fields of one report line.
std::map<std::string, std::string> parse_fields(const std::string &line);

} // namespace quorvane::test::run
