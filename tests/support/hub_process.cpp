/*
 * Starts the hub executable as a child process and gives tests the means to talk to it and watch
 * it. HubProcess prepares arguments and environment, forks, and collects stdout through a pipe and
 * stderr in a temporary file. The pipe is read only inside wait_ready and wait_exit, so output
 * moves on just while one of them runs; wait_ready takes the endpoint and public key from it,
 * which a RawDealer needs to connect. The probe functions then show whether a connection is
 * served, and wait_for_text follows a file until a text appears.
 */
#include "support/test_timing.hpp"
#include "support/hub_process.hpp"

#include "support/logged_scenario.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq_addon.hpp>

#include "support/test_helpers.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char **environ;

namespace quorvane::test {

// An empty server_key leaves CURVE off; otherwise each dealer makes a key pair of its own. Routing
// id and keys come before connect, as they apply only to later connections.
RawDealer::RawDealer(const std::string &endpoint, const std::string &server_key, const std::string &routing_id)
    : context_(1), socket_(context_, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    // A DEALER without a peer (a refused CURVE handshake between retries)
    // blocks a send: give up after a while instead, the message unsent. A
    // slow hub that reads a burst late also blocks it: the bound scales.
    socket_.set(zmq::sockopt::sndtimeo, quorvane::test::scaled_ms(5000));
    if (!routing_id.empty()) socket_.set(zmq::sockopt::routing_id, routing_id);
    if (!server_key.empty()) {
        // A key is 40 characters of Z85 text and a closing zero, hence 41 bytes; the strings below
        // leave the zero out.
        char pub[41] = {}, sec[41] = {};
        if (zmq_curve_keypair(pub, sec) != 0) throw std::runtime_error("zmq_curve_keypair failed");
        socket_.set(zmq::sockopt::curve_serverkey, server_key);
        socket_.set(zmq::sockopt::curve_publickey, std::string(pub, 40));
        socket_.set(zmq::sockopt::curve_secretkey, std::string(sec, 40));
    }
    socket_.connect(endpoint);
}

void RawDealer::send(const Frames &frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!socket_.send(zmq::buffer(frames[i]), flags)) return; // timed out: nothing was queued
    }
}

std::optional<std::vector<zmq::message_t>> RawDealer::recv_parts(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, timeout);
    // Polling first bounds the wait: the receive after it finds a whole message ready.
    if ((item.revents & ZMQ_POLLIN) == 0) return std::nullopt;
    std::vector<zmq::message_t> parts;
    if (!zmq::recv_multipart(socket_, std::back_inserter(parts))) return std::nullopt;
    return parts;
}

std::optional<Frames> RawDealer::recv(std::chrono::milliseconds timeout) {
    const auto parts = recv_parts(timeout);
    if (!parts) return std::nullopt;
    Frames frames;
    for (const auto &p : *parts) frames.push_back(p.to_string());
    return frames;
}

// Expects a three-frame ERROR that repeats the id. Only the next message is looked at, so nothing
// else should be pending on the dealer.
bool probe_answers(RawDealer &dealer, const std::string &correlation_id) {
    dealer.send({"C", "PROBE_REQ", nlohmann::json{{"correlation_id", correlation_id}}.dump()});
    const auto reply = dealer.recv();
    if (!reply || reply->size() != 3 || (*reply)[1] != "ERROR") return false;
    return nlohmann::json::parse((*reply)[2]).value("correlation_id", "") == correlation_id;
}

// Probes with numbered ids until something comes back, then sends "proof-last" and reads up to its
// answer. If probes 0 and 1 each pass their wait unanswered and a reply comes during probe 2,
// answers to all three may still arrive; reading on to the last one keeps them from being mistaken
// for later replies.
bool connection_answers(zmq::socket_t &socket, std::chrono::steady_clock::time_point end) {
    const auto probe = [&socket](const std::string &id) {
        const std::string body = nlohmann::json{{"correlation_id", id}}.dump();
        (void)socket.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
        (void)socket.send(zmq::buffer(std::string_view("PROBE_REQ")), zmq::send_flags::sndmore);
        (void)socket.send(zmq::buffer(body), zmq::send_flags::none);
    };
    // The correlation id of the next message, "" for one without; none by `until`.
    const auto answer = [&socket](std::chrono::steady_clock::time_point until) -> std::optional<std::string> {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        // Clamped at zero because a negative time-out makes the poll wait without end.
        if (zmq::poll(&item, 1, std::max(left, std::chrono::milliseconds(0))) <= 0) return std::nullopt;
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(socket, std::back_inserter(frames));
        if (frames.size() != 3) return std::string();
        // With exceptions off, text that is not JSON gives a discarded value, which is not an
        // object and so yields an empty id.
        const auto body = nlohmann::json::parse(frames[2].to_string_view(), nullptr, false);
        return body.is_object() ? body.value("correlation_id", "") : std::string();
    };
    // A close comes past the hub's handshake interval: sooner, a probe
    // unanswered is most likely still on its way.
    bool answered = false;
    for (int n = 0; !answered && std::chrono::steady_clock::now() < end; ++n) {
        probe("proof-" + std::to_string(n));
        // Any message counts as an answer here, even one without an id; `end` cuts the last wait
        // short.
        answered = answer(std::min(end, std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(500))))
                       .has_value();
    }
    if (!answered) return false;
    // The answers to the probes before it come first on this connection.
    probe("proof-last");
    for (;;) {
        const auto id = answer(end);
        if (!id) return false;
        if (*id == "proof-last") return true;
    }
}

void write_hub_json(const std::filesystem::path &dir, const std::string &endpoint, const std::string &uid,
                    int channel_timeout_s) {
    // An empty uid or a zero channel_timeout_s leaves its key out of the file; the "broker" object
    // appears only with the time-out.
    nlohmann::json doc{{"hub", {{"broker_endpoint", endpoint}}}};
    if (!uid.empty()) doc["hub"]["uid"] = uid;
    if (channel_timeout_s != 0) doc["broker"]["channel_timeout_s"] = channel_timeout_s;
    write_file(dir / "hub.json", doc.dump(2));
}

void keep_child_asan_quarantine_small() {
#if defined(__SANITIZE_ADDRESS__)
    // Appended last, because a later option overrides an earlier one. This changes our own
    // environment, which HubProcess copies, so call it before constructing one.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
}

bool wait_for_text(const std::filesystem::path &file, const std::string &needle, std::chrono::milliseconds timeout,
                   std::size_t times) {
    // Scaled here only; the overload with a time point takes its end as given.
    return wait_for_text(file, needle, std::chrono::steady_clock::now() + scaled(timeout), times);
}

bool wait_for_text(const std::filesystem::path &file, const std::string &needle,
                   std::chrono::steady_clock::time_point end, std::size_t times) {
    for (;;) {
        // The text is checked before the clock, so even an `end` already past gets one look at the
        // file.
        if (count_of(read_file(file), needle) >= times) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {
// Keeps the stderr files of several hubs in one process apart, also when threads start them.
std::atomic<int> g_hub_counter{0};
} // namespace

HubProcess::HubProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                       HubChildOptions options) {
    err_path_ = std::filesystem::temp_directory_path() /
                ("qvr_hub_err_" + std::to_string(::getpid()) + "_" + std::to_string(g_hub_counter++));
    // Everything exec needs is built before fork.
    std::vector<std::string> argv_store{QUORVANE_HUB_EXE};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Settings of the surrounding shell must not reach the hub; a test that wants one of these
        // passes it in `env`, which is added afterwards.
        if (entry.rfind("QUORVANE_", 0) == 0 || entry.rfind("PYTHONPATH=", 0) == 0) continue;
        env_store.push_back(entry);
    }
    for (const auto &[k, v] : env) env_store.push_back(k + "=" + v);
#if defined(__SANITIZE_THREAD__)
    // The hub's reads of bodies that libzmq's I/O thread wrote are suppressed
    // by libzmq's frames on the writer's side; under load the default history
    // loses that stack ("failed to restore the stack") and the report stands.
    // The hub has few threads, so the longest history costs little.
    // Each such read is a race on an address never seen before, which the
    // default suppress_equal_addresses records and then seeks, one by one, at
    // every later race: the hub's time per byte read grows with every byte it
    // has read (a megabyte of reports took minutes). The suppressions alone
    // decide; with halt_on_error a report that stands ends the hub anyway.
    constexpr const char *kHubTsanOptions = "history_size=7:suppress_equal_addresses=0";
    const auto tsan = std::find_if(env_store.begin(), env_store.end(),
                                   [](const std::string &e) { return e.rfind("TSAN_OPTIONS=", 0) == 0; });
    // Inherited options stay in force except where these two, coming later, override them.
    if (tsan == env_store.end())
        env_store.push_back(std::string("TSAN_OPTIONS=") + kHubTsanOptions);
    else
        *tsan += std::string(":") + kHubTsanOptions;
#endif
    // These point into the strings of argv_store and env_store, which must not change from here to
    // the exec. Both arrays end with a null pointer, as execve requires.
    std::vector<char *> argv, envp;
    for (auto &s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of the write end would hold back the end of file. dup2 clears the flag on the copies the hub
    // uses.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (err_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open child files");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // After fork in a process that may have threads, only async-signal-safe calls are allowed, so
    // a failure leaves by _exit: 126 when the set-up fails, 127 when the exec does.
    if (pid_ == 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (options.descriptor_limit) {
            // Soft and hard limit are equal, so an unprivileged hub cannot raise it again.
            const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        // The child becomes leader of a new group whose id is its pid, apart from the test's
        // group.
        if (options.own_process_group && ::setpgid(0, 0) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err_fd);
    ::close(null_fd);
    out_fd_ = out[0];
}

HubProcess::~HubProcess() {
    // Once wait_exit has reaped the hub, its pid may belong to another process, so it must not be
    // signalled.
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    // The error code form does not throw when the file cannot be removed, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove(err_path_, ec);
}

// Takes at most one chunk of 4096 bytes. End of file, or an error other than an interrupted call,
// closes the stream for good; a time-out changes nothing.
void HubProcess::read_stdout(int timeout_ms) {
    if (out_closed_) return;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
        out_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        out_closed_ = true;
    }
}

bool HubProcess::wait_ready(std::chrono::milliseconds timeout) {
    timeout = scaled(timeout);
    static const std::string kPrefix = "quorvane-hub: ready endpoint=";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The end of stdout also ends the wait, so a hub that dies at start is noticed before the
    // deadline.
    while (std::chrono::steady_clock::now() < deadline && !out_closed_) {
        const std::size_t at = out_.find(kPrefix);
        const std::size_t end = at == std::string::npos ? at : out_.find('\n', at);
        // A read can stop in the middle of the line; it is parsed only once its newline has
        // arrived.
        if (end != std::string::npos) {
            const std::string line = out_.substr(at + kPrefix.size(), end - at - kPrefix.size());
            const std::size_t key_at = line.find(" pubkey=");
            endpoint_ = line.substr(0, key_at);
            // 8 is the length of " pubkey=": "E pubkey=K" gives endpoint "E" and key "K".
            pubkey_ = line.substr(key_at + 8);
            return true;
        }
        read_stdout(50);
    }
    return false;
}

void HubProcess::signal(int sig) { ::kill(pid_, sig); }

int HubProcess::wait_exit(std::chrono::milliseconds timeout) {
    timeout = scaled(timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Reading while waiting matters: a hub blocked on a full pipe would never exit.
        read_stdout(10);
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        // The hub is left running; a later call or the destructor deals with it.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
    }
    // The pipe may still hold output written just before the exit, so it is read to its end.
    exited_ = true;
    while (!out_closed_) read_stdout(1000);
    // Death by a signal gives -1, the same value as a time-out.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the file afresh, so it also works while the hub runs; the destructor removes the file.
std::string HubProcess::err() const { return read_file(err_path_); }

} // namespace quorvane::test
