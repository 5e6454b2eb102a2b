#pragma once
// hub::ManagedProducer: a producer endpoint created and started (threaded)
// as a lifecycle module "quorvane::hub::Producer::<channel>", after the hub
// module, and stopped and closed when the module shuts down.
//
// The lifecycle callbacks find the object through a process-wide registry by
// module name. A move re-points the registry entry to the new object, and
// destroying the object removes its entry, so no callback ever reaches a
// moved-from or destroyed object; a callback that is running holds off the
// destructor and the moves until it returns.
#include <optional>
#include <string>

#include "hub/producer.hpp"
#include "utils/export.hpp"
#include "utils/module_def.hpp"

namespace quorvane::hub {

class Messenger;
namespace detail {
template <class Owner> class ManagedEndpoint;
}

class QUORVANE_API ManagedProducer {
public:
    // Nothing is registered until get_module_def().
    ManagedProducer(Messenger &messenger, ProducerOptions options);
    // Closes the endpoint, then removes the registry entry.
    ~ManagedProducer();
    ManagedProducer(ManagedProducer &&other) noexcept;
    ManagedProducer &operator=(ManagedProducer &&other) noexcept;
    ManagedProducer(const ManagedProducer &) = delete;
    ManagedProducer &operator=(const ManagedProducer &) = delete;

    // Registers this object under its module name and returns the module's
    // definition. Throws the lifecycle's std::length_error for a name over
    // its limit (nothing registered then).
    utils::ModuleDef get_module_def();

    // Throws std::runtime_error before the module's start-up created it.
    Producer &get();
    bool is_initialized() const;
    const std::string &module_name() const { return module_name_; }

    static void s_startup(const char *name);
    static void s_shutdown(const char *name);

private:
    template <class Owner> friend class detail::ManagedEndpoint;

    Messenger *messenger_;
    ProducerOptions options_;
    std::optional<Producer> endpoint_;
    std::string module_name_;
};

} // namespace quorvane::hub
