// hub::Producer threaded mode: the peer thread that owns the control socket,
// the write thread that runs write jobs or a realtime handler, and the
// messaging facade that handler reaches the endpoint through.
#include <cerrno>
#include <exception>

#include "hub/producer.hpp"
#include "producer_impl.hpp"

namespace quorvane::hub {

namespace {
// The endpoint whose peer or write thread this is.
thread_local const ProducerImpl *t_own_endpoint = nullptr;
} // namespace

bool ProducerImpl::on_own_thread() const { return t_own_endpoint == this; }

// Peer thread: every cycle sends what is queued, lets the data socket process
// its commands, runs the peer-dead check and waits up to one poll interval for
// a control message; after stop it sends what is still queued.
void ProducerImpl::run_peer_thread() {
    t_own_endpoint = this;
    zmq::socket_t *sock = handle.internal_ctrl_socket_ptr();
    if (!sock) return;
    while (running) {
        drain_ctrl_send_queue_();
        service_data_socket_();
        check_peer_dead_();
        zmq_pollitem_t item{sock->handle(), 0, ZMQ_POLLIN, 0};
        const int rc = zmq_poll(&item, 1, endpoint::kPeerPollMs);
        if (rc < 0) {
            if (zmq_errno() == EINTR) continue; // a signal is no socket failure
            break;
        }
        if (item.revents & ZMQ_POLLIN) recv_and_dispatch_ctrl_();
    }
    drain_ctrl_send_queue_();
}

// Write thread:
//
//   handler stored --(stopping)--> end
//        |  call it back to back
//   no handler: wait for a job, a handler or stopping
//        job      -> run it (also while stopping: queued jobs still run)
//        handler  -> loop
//        stopping -> end
void ProducerImpl::run_write_thread() {
    t_own_endpoint = this;
    for (;;) {
        std::shared_ptr<Producer::WriteHandler> handler;
        {
            std::lock_guard lk(handler_mu);
            handler = write_handler;
        }
        if (handler) {
            if (stopping) return;
            try {
                (*handler)(facade);
            } catch (...) {
                // A failing write is the handler's own business; the loop goes on.
            }
            continue;
        }
        std::unique_lock lk(write_mu);
        bool handler_appeared = false;
        while (!stopping && write_jobs.empty()) {
            {
                std::lock_guard hl(handler_mu);
                handler_appeared = write_handler != nullptr;
            }
            if (handler_appeared) break;
            write_cv.wait(lk);
        }
        if (!write_jobs.empty()) {
            Producer::WriteJob job = std::move(write_jobs.front());
            write_jobs.pop_front();
            lk.unlock();
            try {
                if (job) job();
            } catch (...) {
                // A job that throws does not stop the jobs behind it.
            }
            continue;
        }
        if (stopping) return;
    }
}

namespace {
ProducerImpl &state(void *ctx) { return *static_cast<ProducerImpl *>(ctx); }
} // namespace

void ProducerImpl::fill_facade() {
    facade.shm_fn = [](void *ctx) { return state(ctx).shm.get(); };
    facade.connected_consumers_fn = [](void *ctx) {
        std::lock_guard lk(state(ctx).consumers_mu);
        return state(ctx).consumers;
    };
    facade.broadcast_fn = [](void *ctx, const void *data, size_t len) { return state(ctx).send(data, len); };
    facade.send_to_fn = [](void *ctx, const std::string &identity, const void *data, size_t len) {
        return state(ctx).send_or_queue(endpoint::make_pending(identity, {}, data, len, true));
    };
    facade.is_stopping_fn = [](void *ctx) { return state(ctx).stopping.load(); };
    facade.messenger_fn = [](void *ctx) { return state(ctx).messenger; };
    facade.channel_name_fn = [](void *ctx) -> const std::string & { return state(ctx).handle.channel_name(); };
    facade.ctx = this;
}

// --- write-thread entry points of the handle -------------------------------------

void Producer::_enqueue_write_job(WriteJob job) {
    // Notified under the lock: the job may drop the endpoint's last reference
    // on the write thread, which cannot take the job before this returns.
    std::lock_guard lk(pImpl->write_mu);
    pImpl->write_jobs.push_back(std::move(job));
    pImpl->write_cv.notify_one();
}

void Producer::_store_write_handler(std::shared_ptr<WriteHandler> handler) noexcept {
    if (!pImpl) return;
    {
        std::lock_guard lk(pImpl->handler_mu);
        pImpl->write_handler = std::move(handler);
    }
    // Under write_mu: a write thread between its handler check and its wait
    // cannot miss this wake-up.
    std::lock_guard lk(pImpl->write_mu);
    pImpl->write_cv.notify_all();
}

bool Producer::has_realtime_handler() const noexcept {
    if (!pImpl) return false;
    std::lock_guard lk(pImpl->handler_mu);
    return pImpl->write_handler != nullptr;
}

const ProducerMessagingFacade &Producer::_messaging_facade() const { return pImpl->facade; }

bool Producer::_has_shm() const { return pImpl && !pImpl->closed && pImpl->shm != nullptr; }

bool Producer::_is_started_and_has_shm() const {
    return pImpl && !pImpl->closed && pImpl->shm != nullptr && pImpl->running;
}

} // namespace quorvane::hub
