#pragma once
// The life cycle both channel endpoints share: hub::ProducerImpl and
// hub::ConsumerImpl derive from LifeCycle<Impl> and differ only in their
// threads and in what their close withdraws and says last.
//
//   created --start / start_embedded--> running --stop--> created (again)
//   created or running --close--> closed (final; only destruction remains)
//
// A callback, write job or read handler may call stop or close on one of the
// endpoint's own threads: the call ends the threads' loops and withdraws what
// it must, but the joins, the ZeroMQ queue, the data block and the handle
// are left to the owner's next start, stop, close or destruction (a thread
// cannot join itself). join_mu serialises the owner's calls from start to
// end, also when "the owner" is several threads at once: two closes shut
// down once, and no start slips into a stop or a close.
//
// What Impl provides besides the members named below (handle, shm, claim,
// zmq_queue):
//   threads_()       its std::thread members, in join order;
//   stopping_mu_()   the mutex its threads wait under for `stopping`, and
//   stopping_cv_()   the condition variable they wait on;
//   start_threads_() starts the threads (join_mu held, running raised);
//   on_own_thread()  true on one of its threads;
//   withdraw_()      hooks, registration and callback slots go; touches no
//                    socket or data block, so safe on its own threads;
//   finish_close_()  the owner's last use of the handle after a close, with
//                    the threads joined (the consumer's BYE).
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane::hub::endpoint {

template <class Impl> class LifeCycle {
public:
    // Who writes what. "Owner": the thread that holds the endpoint handle.

    // Set once by the first close, owner's or own thread's (exchange).
    std::atomic<bool> closed{false};
    // Raised by start/start_embedded under join_mu; lowered by the owner's
    // stop or close under join_mu, or by one on the endpoint's own thread
    // without it (exchange: one stop wins).
    std::atomic<bool> running{false};
    // Raised by stop under stopping_mu_() (a thread between its check and
    // its wait must not miss it); cleared by start/start_embedded under
    // join_mu and stopping_mu_(), threads joined. Read anywhere.
    std::atomic<bool> stopping{false};
    // Set from start() until the threads are joined: they alone use the
    // handle's sockets. Written under join_mu.
    std::atomic<bool> threaded{false};
    // Held by the owner's start, stop and close while they join threads and
    // change the state; the destructor, being the last user, needs no lock.
    std::mutex join_mu;

    // False when the handle is invalid, the endpoint closed or running, or
    // on the endpoint's own thread.
    bool start() {
        Impl &s = self();
        if (!s.handle.is_valid() || closed || s.on_own_thread()) return false;
        // A callback on the new threads may drop the owner's handle before
        // this returns; the endpoint must not end on them while the threads
        // are still being stored here.
        const std::shared_ptr<Impl> keep = s.shared_from_this();
        std::lock_guard jl(join_mu);
        if (!begin_running_()) return false;
        threaded = true;
        s.start_threads_();
        return true;
    }

    // As start, without threads: the owner pumps the sockets itself.
    bool start_embedded() {
        Impl &s = self();
        if (!s.handle.is_valid() || closed || s.on_own_thread()) return false;
        std::lock_guard jl(join_mu);
        return begin_running_();
    }

    // The owner's stop lowers `running` only under join_mu: lowered before,
    // a start on another thread could raise it and start threads in between,
    // and this stop would then join threads that were never told to end.
    void stop() {
        if (self().on_own_thread()) {
            signal_stop_();
            return;
        }
        std::lock_guard jl(join_mu);
        if (signal_stop_() || threads_left_()) finish_stop_();
    }

    void close() {
        Impl &s = self();
        if (s.on_own_thread()) {
            signal_stop_();
            if (!closed.exchange(true)) s.withdraw_();
            return;
        }
        std::lock_guard jl(join_mu);
        const bool was_running = signal_stop_();
        if (was_running || threads_left_()) finish_stop_();
        if (!closed.exchange(true)) s.withdraw_();
        s.finish_close_();
        s.shm.reset();
        // Last: a new endpoint of the channel in this process registers after
        // our withdrawal and maps the data block after ours is gone.
        s.claim.release();
    }

protected:
    // For ~Impl. The last reference goes in the owner's handle (after its
    // close), in a messenger hook, or on one of the endpoint's own threads
    // when a callback dropped the last handle: that thread cannot join
    // itself, so it is detached (it ends right after this) and the others
    // joined. What a close on the endpoint's own thread left to the owner is
    // done here then.
    void end_() {
        Impl &s = self();
        const auto me = std::this_thread::get_id();
        for (std::thread *t : s.threads_()) {
            if (!t->joinable()) continue;
            if (t->get_id() == me) {
                t->detach();
            } else {
                t->join();
            }
        }
        if (s.zmq_queue) s.zmq_queue->stop();
        s.zmq_queue.reset();
        if (closed) s.finish_close_();
        s.shm.reset();
        s.claim.release();
    }

private:
    Impl &self() { return static_cast<Impl &>(*this); }

    // join_mu held. Threads a callback stopped are joined before `running`
    // is raised again.
    bool begin_running_() {
        if (running || closed) return false;
        if (threads_left_()) finish_stop_();
        if (running.exchange(true)) return false;
        std::lock_guard lk(self().stopping_mu_());
        stopping = false;
        return true;
    }

    // Ends the threads' loops; true when the endpoint was running. Any thread.
    bool signal_stop_() {
        const bool was_running = running.exchange(false);
        if (was_running) {
            std::lock_guard lk(self().stopping_mu_());
            stopping = true;
        }
        self().stopping_cv_().notify_all();
        return was_running;
    }

    bool threads_left_() {
        for (std::thread *t : self().threads_()) {
            if (t->joinable()) return true;
        }
        return false;
    }

    // join_mu held: joins the threads and ends the ZeroMQ queue (a later
    // start has none).
    void finish_stop_() {
        Impl &s = self();
        for (std::thread *t : s.threads_()) {
            if (t->joinable()) t->join();
        }
        threaded = false;
        if (s.zmq_queue) {
            s.zmq_queue->stop();
            s.zmq_queue.reset();
        }
    }
};

} // namespace quorvane::hub::endpoint
