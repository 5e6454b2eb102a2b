// hub::ManagedConsumer: the consumer endpoint as a lifecycle module.
#include "hub/managed_consumer.hpp"

#include <utility>

#include "hub/endpoints/managed_endpoint.hpp"

namespace quorvane::hub {

using ConsumerShared = detail::ManagedEndpoint<ManagedConsumer>;

// The name is built from options_, since the parameter has already been moved from; options_ must
// therefore stay declared before module_name_. Channel "a" gives "quorvane::hub::Consumer::a".
ManagedConsumer::ManagedConsumer(Messenger &messenger, ConsumerOptions options)
    : messenger_(&messenger), options_(std::move(options)),
      module_name_("quorvane::hub::Consumer::" + options_.channel_name) {}

ManagedConsumer::~ManagedConsumer() { ConsumerShared::destroy(*this); }

// Only messenger_ is set here, because the shared move takes the options, endpoint and name but
// not the messenger.
ManagedConsumer::ManagedConsumer(ManagedConsumer &&other) noexcept : messenger_(other.messenger_) {
    ConsumerShared::move_construct(*this, other);
}

ManagedConsumer &ManagedConsumer::operator=(ManagedConsumer &&other) noexcept {
    ConsumerShared::move_assign(*this, other);
    return *this;
}

// Registers this object's address under its module name, which is how s_startup finds it.
utils::ModuleDef ManagedConsumer::get_module_def() { return ConsumerShared::module_def(*this); }

Consumer &ManagedConsumer::get() {
    return ConsumerShared::get(*this, "ManagedConsumer::get(): not initialized (lifecycle not started?)");
}

// Stays true after s_shutdown, which closes the endpoint but leaves the optional filled.
bool ManagedConsumer::is_initialized() const { return endpoint_.has_value(); }

void ManagedConsumer::s_startup(const char *name) {
    ConsumerShared::startup(name, &Consumer::connect, "ManagedConsumer: failed to connect to channel: ");
}

void ManagedConsumer::s_shutdown(const char *name) { ConsumerShared::shutdown(name); }

} // namespace quorvane::hub
