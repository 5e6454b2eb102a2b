// A hub stopped longer than its client's heartbeat time-out (a VM pause,
// Ctrl-Z, a debugger) and then resumed: it finds the client's backlog of
// requests and PINGs on a connection the client has given up, and must stay
// alive and serve the client that reconnects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "support/hub_process.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::hub_pause {
namespace {

using namespace std::chrono_literals;

// A DEALER with the library's heartbeat settings, reconnecting as it does.
class HeartbeatClient {
public:
    explicit HeartbeatClient(const std::string &endpoint) : socket_(context_, zmq::socket_type::dealer) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::heartbeat_ivl, 5000);
        socket_.set(zmq::sockopt::heartbeat_timeout, 30000);
        socket_.connect(endpoint);
    }
    // Queues a request without waiting; false when nothing could be queued.
    bool send_probe(const std::string &correlation_id) {
        const std::string body = nlohmann::json{{"correlation_id", correlation_id}}.dump();
        if (!socket_.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            return false;
        socket_.send(zmq::buffer(std::string_view("PROBE_REQ")), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(body), zmq::send_flags::none);
        return true;
    }
    // Whether an answer to a request whose correlation id starts with
    // `prefix` comes within `timeout`; other answers are skipped.
    bool answered(const std::string &prefix, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, left) <= 0) return false;
            std::vector<zmq::message_t> frames;
            (void)zmq::recv_multipart(socket_, std::back_inserter(frames));
            if (frames.size() == 3 &&
                nlohmann::json::parse(frames[2].to_string_view(), nullptr, false)
                    .value("correlation_id", "")
                    .starts_with(prefix))
                return true;
        }
    }

private:
    zmq::context_t context_{1};
    zmq::socket_t socket_;
};

// "running", or how the process ended; the child is left for its owner to reap.
std::string state_of(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return "unknown";
    if (info.si_pid == 0) return "running";
    if (info.si_code == CLD_EXITED) return "exited " + std::to_string(info.si_status);
    return "ended by signal " + std::to_string(info.si_status);
}

TEST(HubPause, ResumedAfterTheClientsHeartbeatTimeOutStaysAliveAndServes) {
    keep_child_asan_quarantine_small();
    TempDir dir;
    write_hub_json(dir.path(), "tcp://127.0.0.1:0", "HUB-TEST-0000ABCD", kQuietChannelTimeoutS);
    HubProcess hub({dir.path().string(), "--plain", "--log-file", (dir / "hub.log").string()}, {},
                   HubChildOptions{std::nullopt, true});
    ASSERT_TRUE(hub.wait_ready()) << hub.err();

    HeartbeatClient client(hub.endpoint());
    ASSERT_TRUE(client.send_probe("before"));
    ASSERT_TRUE(client.answered("before", scaled(10s)));

    // Stopped past the client's 30 s heartbeat time-out, one request a
    // second meanwhile: the client gives the connection up with requests and
    // PINGs still unread in the hub's socket buffer.
    hub.signal(SIGSTOP);
    int queued = 0;
    const auto resume_at = std::chrono::steady_clock::now() + 36s;
    for (auto next = std::chrono::steady_clock::now(); next < resume_at; next += 1s) {
        std::this_thread::sleep_until(next);
        if (client.send_probe("paused-" + std::to_string(queued))) ++queued;
    }
    hub.signal(SIGCONT);
    EXPECT_GT(queued, 0);

    // The client that reconnected is served, and so is a new one, while the
    // hub works through what the old connection left. A request the client
    // queued on the old connection before its heartbeat gave it up is lost
    // with it, as any request on a dead connection: the client asks again.
    bool served = false;
    int asked = 0;
    const auto serve_end = std::chrono::steady_clock::now() + scaled(20s);
    while (!served && std::chrono::steady_clock::now() < serve_end) {
        ASSERT_TRUE(client.send_probe("after-" + std::to_string(asked++)));
        served = client.answered("after-", 2s);
    }
    EXPECT_TRUE(served) << asked << " asked; hub " << state_of(hub.pid()) << "\n"
                        << hub.err() << "\nhub.log:\n" << read_file(dir / "hub.log");
    const auto watch_end = std::chrono::steady_clock::now() + scaled(2s);
    RawDealer fresh(hub.endpoint());
    for (int round = 0; std::chrono::steady_clock::now() < watch_end; ++round) {
        ASSERT_TRUE(probe_answers(fresh, "fresh-" + std::to_string(round)))
            << "round " << round << ", hub " << state_of(hub.pid()) << "\n" << hub.err();
    }
    EXPECT_EQ(state_of(hub.pid()), "running") << hub.err();
}

} // namespace
} // namespace quorvane::test::hub_pause
