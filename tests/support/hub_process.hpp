#pragma once
// Broker test fixtures: a raw DEALER client (plain or CURVE), the
// quorvane-hub program as a child process, and hub directories.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "support/test_timing.hpp"

namespace quorvane::test {

using Frames = std::vector<std::string>;

// A DEALER with its own context; CURVE client of `server_key` when not empty.
class RawDealer {
public:
    explicit RawDealer(const std::string &endpoint, const std::string &server_key = {},
                       const std::string &routing_id = {});
    void send(const Frames &frames);
    // The next message, or nullopt after `timeout`.
    std::optional<Frames> recv(std::chrono::milliseconds timeout = quorvane::test::scaled(std::chrono::milliseconds(5000)));
    // The same as ZeroMQ's messages, read in place: a large body that
    // ZeroMQ's I/O thread wrote costs ThreadSanitizer minutes to copy.
    std::optional<std::vector<zmq::message_t>> recv_parts(std::chrono::milliseconds timeout);
    zmq::socket_t &socket() { return socket_; }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// "UNKNOWN_MSG_TYPE" probe: sends a request of an unknown type with a
// correlation id and returns whether the next reply is its ERROR.
bool probe_answers(RawDealer &dealer, const std::string &correlation_id);

// Until the hub has answered a probe on `socket`'s connection (false when
// not by `end`). A hub that cannot run for seconds (on a loaded machine, or
// under ThreadSanitizer, whose first reports in a hub read the libraries'
// debug information on its I/O thread) closes a connection whose handshake
// it has not finished within its handshake interval (5 s), and with it what
// the client sent once its own side was done: a row's first request would be
// lost. The probe goes again while unanswered, on the connection ZeroMQ
// makes anew; every answer is read here, so the row's own messages come next
// on a connection that stays.
bool connection_answers(zmq::socket_t &socket, std::chrono::steady_clock::time_point end);

// A hub directory: hub.json with a uid and the broker endpoint; a
// `channel_timeout_s` other than 0 is written as the broker's.
void write_hub_json(const std::filesystem::path &dir, const std::string &endpoint = "tcp://127.0.0.1:0",
                    const std::string &uid = "HUB-TEST-0000ABCD", int channel_timeout_s = 0);

// Channels of a test hub that must never time out while a slow build runs the test.
inline constexpr int kQuietChannelTimeoutS = 3600;

// Under AddressSanitizer, hubs started from now on keep freed blocks in a
// 4 MB quarantine (256 MB by default), which would count as their growth.
void keep_child_asan_quarantine_small();

// Polls a file until it holds `needle` at least `times` times (the hub's
// logger writes asynchronously, so lines arrive after the replies).
bool wait_for_text(const std::filesystem::path &file, const std::string &needle,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000), std::size_t times = 1);
// The same until `end`, taken as it is (a row's budget has scaled it).
bool wait_for_text(const std::filesystem::path &file, const std::string &needle,
                   std::chrono::steady_clock::time_point end, std::size_t times = 1);

// quorvane-hub as a child: stdout through a pipe, stderr into a file, stdin
// from /dev/null. QUORVANE_* of the test's environment are not passed on.
struct HubChildOptions {
    // Set as its soft and hard RLIMIT_NOFILE before it starts.
    std::optional<rlim_t> descriptor_limit;
    // A process group of its own: a stopped hub in the test's group would be
    // sent SIGHUP whenever that group is left orphaned.
    bool own_process_group = false;
};
class HubProcess {
public:
    HubProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
               HubChildOptions options = {});
    ~HubProcess();
    HubProcess(const HubProcess &) = delete;
    HubProcess &operator=(const HubProcess &) = delete;

    // Reads stdout until the ready line; false when the program ends first.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    const std::string &endpoint() const { return endpoint_; }
    const std::string &pubkey() const { return pubkey_; }
    void signal(int sig);
    // Exit code; -1 when killed by a signal or still running at the time-out.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    const std::string &out() const { return out_; }
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    void read_stdout(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool out_closed_ = false;
    bool exited_ = false;
    std::filesystem::path err_path_;
    std::string out_;
    std::string endpoint_;
    std::string pubkey_;
};

} // namespace quorvane::test
