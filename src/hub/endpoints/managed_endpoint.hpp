#pragma once
// The body shared by hub::ManagedProducer and hub::ManagedConsumer: a
// process-wide registry by module name that the lifecycle callbacks look the
// object up in, and the moves and destruction that keep it pointing at a live
// object.
//
// Each Owner has its own registry and locks (one instantiation per owner
// type). Lock order: callback_mu before registry_mu. callback_mu is held by a
// lifecycle callback for its whole run and by the destructor and the moves:
// an object is never destroyed or moved under a running callback.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "utils/module_def.hpp"

namespace quorvane::hub::detail {

template <class Owner> class ManagedEndpoint {
public:
    static void destroy(Owner &self) {
        std::lock_guard cb(callback_mu_);
        if (self.endpoint_) self.endpoint_->close();
        std::lock_guard lk(registry_mu_);
        erase_if_mine(self.module_name_, &self);
    }

    static void move_construct(Owner &self, Owner &other) {
        std::lock_guard cb(callback_mu_);
        take_from(self, other);
    }

    static void move_assign(Owner &self, Owner &other) {
        if (&self == &other) return;
        std::lock_guard cb(callback_mu_);
        {
            // This object's own entry would otherwise lead to other's options.
            std::lock_guard lk(registry_mu_);
            erase_if_mine(self.module_name_, &self);
        }
        self.messenger_ = other.messenger_;
        take_from(self, other); // closes the endpoint it replaces
    }

    static utils::ModuleDef module_def(Owner &self) {
        // Built first: a name the lifecycle refuses leaves nothing registered.
        utils::ModuleDef def(self.module_name_);
        def.add_dependency("quorvane::hub::DataExchangeHub");
        def.set_startup(&Owner::s_startup, self.module_name_);
        def.set_shutdown(&Owner::s_shutdown, std::chrono::milliseconds(10000), self.module_name_);
        std::lock_guard lk(registry_mu_);
        registry_[self.module_name_] = &self;
        return def;
    }

    // `not_initialized`: the text of the std::runtime_error before start-up.
    static auto &get(Owner &self, const char *not_initialized) {
        if (!self.endpoint_) throw std::runtime_error(not_initialized);
        return *self.endpoint_;
    }

    // Opens the endpoint with `open` (messenger, options) and starts it; a
    // refusal throws std::runtime_error `open_failed` + the channel's name.
    template <typename Open> static void startup(const char *name, Open open, const char *open_failed) {
        std::lock_guard cb(callback_mu_);
        Owner *self = find(name);
        if (!self) return;
        auto endpoint = open(*self->messenger_, self->options_);
        if (!endpoint) throw std::runtime_error(open_failed + self->options_.channel_name);
        endpoint->start();
        self->endpoint_ = std::move(endpoint);
    }

    static void shutdown(const char *name) {
        std::lock_guard cb(callback_mu_);
        Owner *self = find(name);
        if (!self || !self->endpoint_) return;
        self->endpoint_->stop();
        self->endpoint_->close();
    }

private:
    static Owner *find(const char *name) {
        if (!name) return nullptr;
        std::lock_guard lk(registry_mu_);
        auto it = registry_.find(name);
        return it == registry_.end() ? nullptr : it->second;
    }

    // Removes `name`'s entry when it holds `self`; registry_mu_ held.
    static void erase_if_mine(const std::string &name, const Owner *self) {
        auto it = registry_.find(name);
        if (it != registry_.end() && it->second == self) registry_.erase(it);
    }

    // Moves other's state into self and re-points other's entry; callback_mu_ held.
    static void take_from(Owner &self, Owner &other) {
        self.options_ = std::move(other.options_);
        self.endpoint_ = std::move(other.endpoint_);
        other.endpoint_.reset();
        self.module_name_ = std::move(other.module_name_);
        other.module_name_.clear();
        std::lock_guard lk(registry_mu_);
        auto it = registry_.find(self.module_name_);
        if (it != registry_.end() && it->second == &other) it->second = &self;
    }

    static inline std::mutex registry_mu_;
    static inline std::unordered_map<std::string, Owner *> registry_;
    static inline std::recursive_mutex callback_mu_;
};

} // namespace quorvane::hub::detail
