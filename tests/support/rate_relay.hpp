#pragma once
// A rate-limiting TCP relay between one test client and a hub: the client's
// link as slow as a test needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

// A TCP relay between one client and the hub: the client's bytes go on at
// once, the hub's at most `rate` bytes a second (none at 0: a client that
// never reads). Its small receive buffer leaves what it has not taken with
// the hub.
class RateRelay {
public:
    RateRelay(const std::string &hub_endpoint, std::size_t rate) : rate_(rate) {
        const std::size_t colon = hub_endpoint.rfind(':');
        hub_port_ = static_cast<uint16_t>(std::stoi(hub_endpoint.substr(colon + 1)));
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 1) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        endpoint_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        thread_ = std::thread([this] { run_(); });
    }
    ~RateRelay() {
        stop_ = true;
        thread_.join();
        for (const int fd : {listen_fd_, client_fd_, hub_fd_})
            if (fd >= 0) ::close(fd);
    }
    RateRelay(const RateRelay &) = delete;
    RateRelay &operator=(const RateRelay &) = delete;
    const std::string &endpoint() const { return endpoint_; }
    // From now on at `rate` (0: none).
    void set_rate(std::size_t rate) { rate_.store(rate); }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    // What one direction has read and not yet written on. Writes never block:
    // a hub slow to take the client's bytes must not stop the relay taking
    // the hub's, as a real client's full-duplex socket would not.
    struct Pending {
        std::vector<char> bytes;
        std::size_t from = 0;
        bool empty() const { return from == bytes.size(); }
        // Writes what it can; false once the socket has failed.
        bool flush(int fd) {
            while (!empty()) {
                const ssize_t n = ::send(fd, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
                if (n <= 0) return false;
                from += static_cast<std::size_t>(n);
            }
            return true;
        }
        void take(const char *data, std::size_t size) {
            bytes.assign(data, data + size);
            from = 0;
        }
    };
    void run_() {
        pollfd accept_item{listen_fd_, POLLIN, 0};
        while (!stop_ && ::poll(&accept_item, 1, 20) <= 0) {
        }
        if (stop_) return;
        client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        hub_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(hub_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr = loopback(hub_port_);
        if (client_fd_ < 0 || ::connect(hub_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
        std::vector<char> buf(64 * 1024);
        Pending up;   // client to hub
        Pending down; // hub to client
        // ZeroMQ's greeting and handshake pass whatever the rate.
        double allowance = 4096;
        auto last = std::chrono::steady_clock::now();
        bool widened = false;
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            const std::size_t rate = rate_.load();
            if (!widened && rate >= kWideRate) {
                // A 4 KB receive window caps loopback TCP near 100 KB/s (delayed
                // acknowledgements): a fast link gets a wide one.
                const int wide = 4 << 20;
                ::setsockopt(hub_fd_, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
                widened = true;
            }
            if (rate != 0)
                allowance = std::min(allowance + static_cast<double>(rate) * std::chrono::duration<double>(now - last).count(),
                                     std::max(static_cast<double>(rate) / 10, 4096.0));
            last = now;
            const bool may_take = down.empty() && allowance >= (rate == 0 ? 1 : 1024);
            // One descriptor may be both read and written: the events ask for both.
            const auto events = [](bool read, bool write) {
                return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
            };
            pollfd items[2] = {{client_fd_, events(up.empty(), !down.empty()), 0},
                               {hub_fd_, events(may_take, !up.empty()), 0}};
            if (::poll(items, 2, 10) < 0) return;
            if (up.empty() && (items[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(client_fd_, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                up.take(buf.data(), static_cast<std::size_t>(n));
            }
            if (!up.flush(hub_fd_)) return;
            if (may_take && (items[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const std::size_t want = std::min(buf.size(), static_cast<std::size_t>(allowance));
                const ssize_t n = ::recv(hub_fd_, buf.data(), want, 0);
                if (n <= 0) return;
                down.take(buf.data(), static_cast<std::size_t>(n));
                allowance -= static_cast<double>(n);
            }
            if (!down.flush(client_fd_)) return;
        }
    }

    static constexpr std::size_t kWideRate = 10'000'000;
    std::atomic<std::size_t> rate_;
    uint16_t hub_port_ = 0;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    int hub_fd_ = -1;
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace quorvane::test
