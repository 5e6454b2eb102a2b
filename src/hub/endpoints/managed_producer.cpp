// hub::ManagedProducer: the producer endpoint as a lifecycle module.
#include "hub/managed_producer.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorvane::hub {

namespace {

std::mutex g_producer_registry_mu;
std::unordered_map<std::string, ManagedProducer *> g_producer_registry;

// Held by a lifecycle callback for its whole run and by the destructor and
// the moves: an object is never destroyed or moved under a running callback.
// Lock order: g_producer_callback_mu before g_producer_registry_mu.
std::recursive_mutex g_producer_callback_mu;

ManagedProducer *find_registered(const char *name) {
    if (!name) return nullptr;
    std::lock_guard lk(g_producer_registry_mu);
    auto it = g_producer_registry.find(name);
    return it == g_producer_registry.end() ? nullptr : it->second;
}

// Removes `name`'s entry when it holds `self`.
void erase_if_mine(const std::string &name, const ManagedProducer *self) {
    auto it = g_producer_registry.find(name);
    if (it != g_producer_registry.end() && it->second == self) g_producer_registry.erase(it);
}

} // namespace

ManagedProducer::ManagedProducer(Messenger &messenger, ProducerOptions options)
    : messenger_(&messenger), options_(std::move(options)),
      module_name_("quorvane::hub::Producer::" + options_.channel_name) {}

ManagedProducer::~ManagedProducer() {
    std::lock_guard cb(g_producer_callback_mu);
    if (producer_) producer_->close();
    std::lock_guard lk(g_producer_registry_mu);
    erase_if_mine(module_name_, this);
}

ManagedProducer::ManagedProducer(ManagedProducer &&other) noexcept : messenger_(other.messenger_) {
    std::lock_guard cb(g_producer_callback_mu);
    options_ = std::move(other.options_);
    producer_ = std::move(other.producer_);
    other.producer_.reset();
    module_name_ = std::move(other.module_name_);
    other.module_name_.clear();
    std::lock_guard lk(g_producer_registry_mu);
    auto it = g_producer_registry.find(module_name_);
    if (it != g_producer_registry.end() && it->second == &other) it->second = this;
}

ManagedProducer &ManagedProducer::operator=(ManagedProducer &&other) noexcept {
    if (this == &other) return *this;
    std::lock_guard cb(g_producer_callback_mu);
    {
        // This object's own entry would otherwise lead to other's options.
        std::lock_guard lk(g_producer_registry_mu);
        erase_if_mine(module_name_, this);
    }
    messenger_ = other.messenger_;
    options_ = std::move(other.options_);
    producer_ = std::move(other.producer_); // closes the endpoint it replaces
    other.producer_.reset();
    module_name_ = std::move(other.module_name_);
    other.module_name_.clear();
    std::lock_guard lk(g_producer_registry_mu);
    auto it = g_producer_registry.find(module_name_);
    if (it != g_producer_registry.end() && it->second == &other) it->second = this;
    return *this;
}

utils::ModuleDef ManagedProducer::get_module_def() {
    // Built first: a name the lifecycle refuses leaves nothing registered.
    utils::ModuleDef def(module_name_);
    def.add_dependency("quorvane::hub::DataExchangeHub");
    def.set_startup(&ManagedProducer::s_startup, module_name_);
    def.set_shutdown(&ManagedProducer::s_shutdown, std::chrono::milliseconds(10000), module_name_);
    std::lock_guard lk(g_producer_registry_mu);
    g_producer_registry[module_name_] = this;
    return def;
}

Producer &ManagedProducer::get() {
    if (!producer_) throw std::runtime_error("ManagedProducer::get(): not initialized (lifecycle not started?)");
    return *producer_;
}

bool ManagedProducer::is_initialized() const { return producer_.has_value(); }

void ManagedProducer::s_startup(const char *name) {
    std::lock_guard cb(g_producer_callback_mu);
    ManagedProducer *self = find_registered(name);
    if (!self) return;
    auto producer = Producer::create(*self->messenger_, self->options_);
    if (!producer) {
        throw std::runtime_error("ManagedProducer: failed to create producer for channel: " +
                                 self->options_.channel_name);
    }
    producer->start();
    self->producer_ = std::move(producer);
}

void ManagedProducer::s_shutdown(const char *name) {
    std::lock_guard cb(g_producer_callback_mu);
    ManagedProducer *self = find_registered(name);
    if (!self || !self->producer_) return;
    self->producer_->stop();
    self->producer_->close();
}

} // namespace quorvane::hub
