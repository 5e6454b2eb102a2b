// hub::ManagedConsumer: the consumer endpoint as a lifecycle module.
#include "hub/managed_consumer.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quorvane::hub {

namespace {

std::mutex g_consumer_registry_mu;
std::unordered_map<std::string, ManagedConsumer *> g_consumer_registry;

// Held by a lifecycle callback for its whole run and by the destructor and
// the moves: an object is never destroyed or moved under a running callback.
// Lock order: g_consumer_callback_mu before g_consumer_registry_mu.
std::recursive_mutex g_consumer_callback_mu;

ManagedConsumer *find_consumer_entry(const char *name) {
    if (!name) return nullptr;
    std::lock_guard lk(g_consumer_registry_mu);
    auto it = g_consumer_registry.find(name);
    return it == g_consumer_registry.end() ? nullptr : it->second;
}

// Removes `name`'s entry when it holds `self`.
void erase_consumer_entry_if_mine(const std::string &name, const ManagedConsumer *self) {
    auto it = g_consumer_registry.find(name);
    if (it != g_consumer_registry.end() && it->second == self) g_consumer_registry.erase(it);
}

} // namespace

ManagedConsumer::ManagedConsumer(Messenger &messenger, ConsumerOptions options)
    : messenger_(&messenger), options_(std::move(options)),
      module_name_("quorvane::hub::Consumer::" + options_.channel_name) {}

ManagedConsumer::~ManagedConsumer() {
    std::lock_guard cb(g_consumer_callback_mu);
    if (consumer_) consumer_->close();
    std::lock_guard lk(g_consumer_registry_mu);
    erase_consumer_entry_if_mine(module_name_, this);
}

ManagedConsumer::ManagedConsumer(ManagedConsumer &&other) noexcept : messenger_(other.messenger_) {
    std::lock_guard cb(g_consumer_callback_mu);
    options_ = std::move(other.options_);
    consumer_ = std::move(other.consumer_);
    other.consumer_.reset();
    module_name_ = std::move(other.module_name_);
    other.module_name_.clear();
    std::lock_guard lk(g_consumer_registry_mu);
    auto it = g_consumer_registry.find(module_name_);
    if (it != g_consumer_registry.end() && it->second == &other) it->second = this;
}

ManagedConsumer &ManagedConsumer::operator=(ManagedConsumer &&other) noexcept {
    if (this == &other) return *this;
    std::lock_guard cb(g_consumer_callback_mu);
    {
        // This object's own entry would otherwise lead to other's options.
        std::lock_guard lk(g_consumer_registry_mu);
        erase_consumer_entry_if_mine(module_name_, this);
    }
    messenger_ = other.messenger_;
    options_ = std::move(other.options_);
    consumer_ = std::move(other.consumer_); // closes the endpoint it replaces
    other.consumer_.reset();
    module_name_ = std::move(other.module_name_);
    other.module_name_.clear();
    std::lock_guard lk(g_consumer_registry_mu);
    auto it = g_consumer_registry.find(module_name_);
    if (it != g_consumer_registry.end() && it->second == &other) it->second = this;
    return *this;
}

utils::ModuleDef ManagedConsumer::get_module_def() {
    // Built first: a name the lifecycle refuses leaves nothing registered.
    utils::ModuleDef def(module_name_);
    def.add_dependency("quorvane::hub::DataExchangeHub");
    def.set_startup(&ManagedConsumer::s_startup, module_name_);
    def.set_shutdown(&ManagedConsumer::s_shutdown, std::chrono::milliseconds(10000), module_name_);
    std::lock_guard lk(g_consumer_registry_mu);
    g_consumer_registry[module_name_] = this;
    return def;
}

Consumer &ManagedConsumer::get() {
    if (!consumer_) throw std::runtime_error("ManagedConsumer::get(): not initialized (lifecycle not started?)");
    return *consumer_;
}

bool ManagedConsumer::is_initialized() const { return consumer_.has_value(); }

void ManagedConsumer::s_startup(const char *name) {
    std::lock_guard cb(g_consumer_callback_mu);
    ManagedConsumer *self = find_consumer_entry(name);
    if (!self) return;
    auto consumer = Consumer::connect(*self->messenger_, self->options_);
    if (!consumer) {
        throw std::runtime_error("ManagedConsumer: failed to connect to channel: " +
                                 self->options_.channel_name);
    }
    consumer->start();
    self->consumer_ = std::move(consumer);
}

void ManagedConsumer::s_shutdown(const char *name) {
    std::lock_guard cb(g_consumer_callback_mu);
    ManagedConsumer *self = find_consumer_entry(name);
    if (!self || !self->consumer_) return;
    self->consumer_->stop();
    self->consumer_->close();
}

} // namespace quorvane::hub
