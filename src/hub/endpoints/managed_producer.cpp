// hub::ManagedProducer: the producer endpoint as a lifecycle module.
#include "hub/managed_producer.hpp"

#include <utility>

#include "hub/endpoints/managed_endpoint.hpp"

namespace quorvane::hub {

using ProducerShared = detail::ManagedEndpoint<ManagedProducer>;

ManagedProducer::ManagedProducer(Messenger &messenger, ProducerOptions options)
    : messenger_(&messenger), options_(std::move(options)),
      module_name_("quorvane::hub::Producer::" + options_.channel_name) {}

// Closes the endpoint, then removes the registry entry only if it still points here, so an object
// registered later under the same name keeps its entry.
ManagedProducer::~ManagedProducer() { ProducerShared::destroy(*this); }

ManagedProducer::ManagedProducer(ManagedProducer &&other) noexcept : messenger_(other.messenger_) {
    ProducerShared::move_construct(*this, other);
}

// Self-assignment changes nothing. Otherwise this object's own entry goes first, and other's entry
// is then re-pointed here.
ManagedProducer &ManagedProducer::operator=(ManagedProducer &&other) noexcept {
    ProducerShared::move_assign(*this, other);
    return *this;
}

utils::ModuleDef ManagedProducer::get_module_def() { return ProducerShared::module_def(*this); }

// The reference points into this object's optional, so a move of the object leaves it stale.
Producer &ManagedProducer::get() {
    return ProducerShared::get(*this, "ManagedProducer::get(): not initialized (lifecycle not started?)");
}

bool ManagedProducer::is_initialized() const { return endpoint_.has_value(); }

// Does nothing when the name is not registered; a refused creation throws with the channel name
// appended.
void ManagedProducer::s_startup(const char *name) {
    ProducerShared::startup(name, &Producer::create, "ManagedProducer: failed to create producer for channel: ");
}

void ManagedProducer::s_shutdown(const char *name) { ProducerShared::shutdown(name); }

} // namespace quorvane::hub
