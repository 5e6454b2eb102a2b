#pragma once
// State of one consumer endpoint, shared by the endpoint handle (owner), the
// data, control and shared-memory threads, and the messenger's hooks (weakly;
// see endpoint_peer_common.hpp).
//
// Socket ownership: while the threads run (`threaded`), the data thread alone
// uses the data socket and the control thread alone the control socket;
// sends from other threads go through ctrl_send_queue. In embedded mode the
// owner's pump thread uses both; while not running, direct sends use the
// control socket under send_mu.
//
// Life cycle and its flags (closed, running, stopping, threaded, join_mu):
// endpoint_life_cycle.hpp. A close on the endpoint's own thread leaves BYE
// and the handle to the owner's next close or the destruction.
//
// Lock order: join_mu -> send_mu; join_mu -> handler_cv_mu -> handler_mu.
// callbacks_mu and ctrl_send_queue's mutex are leaves (the queue's drain
// sends without it); callbacks_mu is never held while a callback runs.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "channel_claim.hpp"
#include "endpoint_life_cycle.hpp"
#include "endpoint_peer_common.hpp"
#include "hub/channel_handle.hpp"
#include "hub/consumer.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/item_queue.hpp"
#include "hub/monitored_queue.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

// The data, control and shared-memory threads hold a reference to this state
// while they run: a callback or the read handler that drops the owner's last
// handle leaves the state alive until its thread is done, and the state is
// then destroyed on that thread (see ~ConsumerImpl).
struct ConsumerImpl : std::enable_shared_from_this<ConsumerImpl>, endpoint::LifeCycle<ConsumerImpl> {
    ConsumerImpl() = default;
    ~ConsumerImpl();
    ConsumerImpl(const ConsumerImpl &) = delete;
    ConsumerImpl &operator=(const ConsumerImpl &) = delete;

    // Who writes what. "Set up": written by the factory before the state is
    // handed out, read-only afterwards, so any thread reads it without a lock.
    // "Owner": the thread that holds the Consumer (start, stop, close, the
    // destructor), serialised by join_mu where a callback could race it.

    // Set up; invalidated by the owner's close under send_mu (join_mu held)
    // or by the destructor. Readers other than the sends (start, is_valid,
    // withdraw_) do not take send_mu.
    ChannelHandle handle;
    // Set up; reset by the owner's close (threads joined, join_mu held) and
    // the destructor; the shared-memory thread reads it while it runs.
    std::unique_ptr<DataBlockConsumer> shm;
    // The process that made the consumer: a fork() child has none of its
    // threads, and its sockets' I/O threads are the parent's.
    const uint64_t owner_pid = platform::get_pid();
    ConsumerAttachRefusal shm_refusal = ConsumerAttachRefusal::None; // set up: why `shm` was not attached
    Messenger *messenger = nullptr; // set up
    // Set up. Given back at the end of the owner's close (or on destruction).
    endpoint::ChannelClaim claim;

    // Set by the owner, cleared by withdraw_ (any thread), copied out by the
    // threads and hooks before a call (copy_cb). callbacks_mu.
    mutable std::mutex callbacks_mu;
    Consumer::DataCallback zmq_data_cb;
    Consumer::ProducerMessageCallback producer_message_cb;
    Consumer::NoticeCallback channel_closing_cb;
    Consumer::NoticeCallback force_shutdown_cb;
    Consumer::ChannelErrorCallback channel_error_cb;
    Consumer::NoticeCallback peer_dead_cb;

    // Started, joined and reset by the owner under join_mu; the destructor
    // joins (or detaches its own) without it, being the last user.
    std::thread data_thread;
    std::thread ctrl_thread;
    std::thread shm_thread;

    // Set up (its own mutex inside): pushed by any thread, drained by the
    // control thread or the owner's pump.
    std::unique_ptr<MonitoredQueue<PendingCtrlSend>> ctrl_send_queue =
        std::make_unique<MonitoredQueue<PendingCtrlSend>>();
    // Set up; then the control thread's (or the pump's) only.
    endpoint::PeerLiveness liveness;
    // Held around every use of the sockets by a thread that does not own
    // them, and around the handle's invalidation.
    std::mutex send_mu;
    // Set once the channel is known to close (the broker's notice or our own
    // finding that the producer is gone), from the moment the hooks are
    // registered; exchanged by whichever thread finds it first. The owner
    // hears it once (`closing_delivered`), when its callback is set: a notice
    // that comes while HELLO waits is told after connect returns.
    std::atomic<bool> closing_told{false};
    std::atomic<bool> closing_delivered{false};
    // Raised by the messenger's hook when the broker dropped our registration
    // (FORCE_SHUTDOWN), from the moment the hooks are registered, which is
    // before HELLO; read by any thread. `shutdown_delivered`: the owner's
    // callback ran for it (exchange: once).
    std::atomic<bool> force_shutdown_received{false};
    std::atomic<bool> shutdown_delivered{false};
    // The control thread's (or pump's) next look at the segment's name; that
    // thread's only.
    std::chrono::steady_clock::time_point next_segment_check{};
    // When the segment's name was first found not to be ours; that thread's only.
    std::chrono::steady_clock::time_point segment_gone_since{};
    // The control link to the producer (check_producer_link_): when it is
    // looked at next, whether it was ever up, since when it is down. That
    // thread's only.
    std::chrono::steady_clock::time_point next_link_check{};
    bool link_seen_up = false;
    std::chrono::steady_clock::time_point link_down_since{};
    // The broker named another producer while HELLO could not reach ours:
    // the link never comes up, and the first link check tells the owner.
    // Written by say_hello before any thread of the endpoint starts.
    bool producer_replaced_at_hello = false;

    // Replaced by the owner, read by the shared-memory thread. handler_mu;
    // handler_cv (under handler_cv_mu) wakes that thread for a new handler
    // or the stop: they are the life cycle's stopping_mu_() and stopping_cv_().
    mutable std::mutex handler_mu;
    std::shared_ptr<Consumer::ReadHandler> read_handler;
    std::mutex handler_cv_mu;
    std::condition_variable handler_cv;

    // Set up: the table the data block's read helpers call back through.
    ConsumerMessagingFacade facade;
    // Set up; stopped and reset by the owner's stop or close after the
    // threads are joined (join_mu held), or by the destructor.
    std::unique_ptr<QueueReader> zmq_queue;

    // --- consumer.cpp
    // The life cycle's steps (endpoint_life_cycle.hpp).
    std::array<std::thread *, 3> threads_() { return {&data_thread, &ctrl_thread, &shm_thread}; }
    std::mutex &stopping_mu_() { return handler_cv_mu; }
    std::condition_variable &stopping_cv_() { return handler_cv; }
    void start_threads_();
    void withdraw_();
    // BYE and the handle's invalidation, once.
    void finish_close_();
    bool send_or_queue(PendingCtrlSend entry);
    void say_hello(int timeout_ms);
    void say_bye();
    void register_hooks(const std::shared_ptr<ConsumerImpl> &self);
    void remove_hooks();

    // --- consumer_threads.cpp
    bool on_own_thread() const;
    bool recv_and_dispatch_data_();
    bool recv_and_dispatch_ctrl_();
    void drain_ctrl_send_queue_();
    void check_peer_dead_();
    void check_producer_replaced_();
    void check_producer_link_();
    // The owner's channel-closing callback, once (closing_told already set
    // by the caller).
    void tell_closing_();
    void pump_data_();
    void pump_ctrl_();
    void run_data_thread();
    void run_ctrl_thread();
    void run_shm_thread();
    void fill_facade();

    // A callback slot copied under callbacks_mu.
    template <typename Cb> Cb copy_cb(const Cb &slot) const {
        std::lock_guard lk(callbacks_mu);
        return slot;
    }
};

inline constexpr std::string_view kConsumerLogTag = "[hub::Consumer]";

} // namespace quorvane::hub
