#pragma once
// State of one producer endpoint, shared by the endpoint handle (owner), the
// peer and write threads, and the messenger's hooks (weakly; see
// endpoint_peer_common.hpp).
//
// Lock order: join_mu -> write_mu -> handler_mu; join_mu -> send_mu.
// ctrl_send_queue's mutex is a leaf: its drain sends without it.
// consumers_mu and callbacks_mu are leaves: held only to read or write their
// members, never while a callback or a send runs.
#include <atomic>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel_claim.hpp"
#include "endpoint_life_cycle.hpp"
#include "endpoint_peer_common.hpp"
#include "hub/channel_handle.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/item_queue.hpp"
#include "hub/monitored_queue.hpp"
#include "hub/producer.hpp"

namespace quorvane::hub {

// The peer and write threads hold a reference to this state while they run:
// a callback or write job that drops the owner's last handle leaves the state
// alive until its thread is done, and the state is then destroyed on that
// thread (see ~ProducerImpl). Life cycle and its flags (closed, running,
// stopping, threaded, join_mu): endpoint_life_cycle.hpp.
struct ProducerImpl : std::enable_shared_from_this<ProducerImpl>, endpoint::LifeCycle<ProducerImpl> {
    ProducerImpl() = default;
    ~ProducerImpl();
    ProducerImpl(const ProducerImpl &) = delete;
    ProducerImpl &operator=(const ProducerImpl &) = delete;

    // Who writes what. "Set up": written by the factory before the state is
    // handed out, read-only afterwards, so any thread reads it without a lock.
    // "Owner": the thread that holds the Producer (start, stop, close, the
    // destructor), serialised by join_mu where a callback could race it.

    // Set up; invalidated by withdraw_ under send_mu (the owner's close, or a
    // close on the endpoint's own thread). Sends test it under send_mu; the
    // other readers (start, is_valid, the queue drain) do not.
    ChannelHandle handle;
    // Set up; reset by the owner's close (join_mu held, threads joined) and
    // the destructor. The write thread and the facade read it while running.
    std::unique_ptr<DataBlockProducer> shm;
    Messenger *messenger = nullptr; // set up
    // Set up. Given back once close has withdrawn the hooks and registration
    // and removed the data block (see close()); owner, join_mu held.
    endpoint::ChannelClaim claim;

    // Written by the peer thread (or the owner's pump) on HELLO, BYE and a
    // consumer's death; read by any thread. consumers_mu.
    mutable std::mutex consumers_mu;
    std::vector<std::string> consumers;                   // first HELLO order, each once
    std::unordered_map<uint64_t, std::string> consumer_pids; // pid (never 0) -> identity

    // Set by the owner, cleared by withdraw_ (any thread), copied out by the
    // threads and hooks before a call (copy_cb). callbacks_mu.
    mutable std::mutex callbacks_mu;
    Producer::IdentityCallback consumer_joined_cb;
    Producer::IdentityCallback consumer_left_cb;
    Producer::MessageCallback consumer_message_cb;
    Producer::NoticeCallback channel_closing_cb;
    Producer::NoticeCallback force_shutdown_cb;
    Producer::ConsumerDiedCallback consumer_died_cb;
    Producer::ChannelErrorCallback channel_error_cb;
    Producer::NoticeCallback peer_dead_cb;

    // Started, joined and reset by the owner under join_mu; the destructor
    // joins (or detaches its own) without it, being the last user.
    std::thread peer_thread;
    std::thread write_thread;

    // Set up (its own mutex inside): pushed by any thread, drained by the
    // peer thread or the owner's pump.
    std::unique_ptr<MonitoredQueue<PendingCtrlSend>> ctrl_send_queue =
        std::make_unique<MonitoredQueue<PendingCtrlSend>>();
    // Set up; then the peer thread's (or the pump's) only.
    endpoint::PeerLiveness liveness;

    // Held around every use of the handle's sockets by a thread that does not
    // own them, and around the handle's invalidation.
    std::mutex send_mu;

    // Queued by any thread, run by the write thread. write_mu, which is
    // also the life cycle's stopping_mu_().
    std::mutex write_mu;
    std::condition_variable write_cv;
    std::deque<Producer::WriteJob> write_jobs;

    // Replaced by the owner, read by the write thread. handler_mu.
    mutable std::mutex handler_mu;
    std::shared_ptr<Producer::WriteHandler> write_handler;

    // Set up: the table the data block's write helpers call back through.
    ProducerMessagingFacade facade;
    // Set up; stopped and reset by the owner's stop or close after the
    // threads are joined (join_mu held), or by the destructor.
    std::unique_ptr<QueueWriter> zmq_queue;
    // Raised by the messenger's hook when the broker dropped the channel
    // (FORCE_SHUTDOWN), from the moment the hooks are registered, which is
    // before the output is bound; read by any thread. `shutdown_delivered`:
    // the owner's callback ran for it (exchange: once).
    std::atomic<bool> force_shutdown_received{false};
    std::atomic<bool> shutdown_delivered{false};

    // --- producer.cpp
    // The life cycle's steps (endpoint_life_cycle.hpp).
    std::array<std::thread *, 2> threads_() { return {&peer_thread, &write_thread}; }
    std::mutex &stopping_mu_() { return write_mu; }
    std::condition_variable &stopping_cv_() { return write_cv; }
    void start_threads_();
    void withdraw_();
    // Nothing left: withdraw_ invalidated the handle.
    void finish_close_() {}
    bool send(const void *data, size_t len);
    bool send_or_queue(PendingCtrlSend entry);
    void register_hooks(const std::shared_ptr<ProducerImpl> &self);
    void remove_hooks();
    // Runs the owner's force-shutdown callback once a FORCE_SHUTDOWN came and
    // a callback is set, whichever happens last; at most once.
    void deliver_force_shutdown_();

    // --- producer_peer_control.cpp
    bool recv_and_dispatch_ctrl_();
    void drain_ctrl_send_queue_();
    void service_data_socket_();
    void check_peer_dead_();
    void pump_();
    void dispatch_hello_(const std::string &identity, std::string_view payload);
    void dispatch_bye_(const std::string &identity);
    void on_consumer_died_(uint64_t pid, const std::string &reason);

    // --- producer_threads.cpp
    void run_peer_thread();
    void run_write_thread();
    void fill_facade();
    // True on this endpoint's peer or write thread (a callback or write job):
    // such a thread cannot join itself.
    bool on_own_thread() const;

    // A callback slot copied under callbacks_mu.
    template <typename Cb> Cb copy_cb(const Cb &slot) const {
        std::lock_guard lk(callbacks_mu);
        return slot;
    }
};

inline constexpr std::string_view kProducerLogTag = "[hub::Producer]";

} // namespace quorvane::hub
