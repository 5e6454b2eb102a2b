// Lifecycle manager, static side: registration, graph, ordered start-up,
// timed reverse shut-down, fatal start-up report, log sink; and the guard.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/debug_info.hpp"
#include "utils/lifecycle.hpp"
#include "utils/platform.hpp"
#include "utils/recursion_guard.hpp"
#include "utils/service/lifecycle_manager_impl.hpp"

namespace quorvane::utils {

using lifecycle_internal::InternalModuleDef;
using Node = LifecycleManagerImpl::InternalGraphNode;
using DynamicStatus = LifecycleManagerImpl::DynamicStatus;
using basics::RecursionGuard;

// ---------------------------------------------------------------------------
// Singleton and process exit
//
// Abandoned shut-down callbacks run on detached threads that may still be
// running during static destruction at exit, and they may call back into the
// manager. The manager is therefore deliberately never destroyed (it is
// reachable through a static pointer for the whole process life); an exit hook
// only stops and joins the unload thread, which is what the destructor would
// have done.
// ---------------------------------------------------------------------------

LifecycleManager &LifecycleManager::instance() {
    static LifecycleManager *const manager = [] {
        auto *m = new LifecycleManager();
        std::atexit([] { LifecycleManager::instance().pimpl_->stopUnloadThreadAtExit(); });
        return m;
    }();
    return *manager;
}

LifecycleManager::LifecycleManager() : pimpl_(std::make_unique<LifecycleManagerImpl>()) {}
LifecycleManager::~LifecycleManager() = default;

void LifecycleManager::register_module(ModuleDef &&def) {
    auto rec = lifecycle_internal::ModuleDefAccess::take(def);
    if (!rec) return;
    pimpl_->registerStaticModule(std::move(*rec));
}

void LifecycleManager::initialize(std::source_location loc) { pimpl_->initialize(loc); }
void LifecycleManager::finalize(std::source_location loc) { pimpl_->finalize(loc); }
bool LifecycleManager::is_initialized() const { return pimpl_->initialized.load(); }
bool LifecycleManager::is_finalized() const { return pimpl_->finalized.load(); }

void LifecycleManager::set_lifecycle_log_sink(LifecycleLogSink sink) {
    if (!sink) {
        pimpl_->clearLifecycleLogSink();
        return;
    }
    pimpl_->setLifecycleLogSink(std::make_shared<LifecycleLogSink>(std::move(sink)));
}

void LifecycleManager::clear_lifecycle_log_sink() { pimpl_->clearLifecycleLogSink(); }

bool LifecycleManager::register_dynamic_module(ModuleDef &&def) { return pimpl_->registerDynamicModule(std::move(def)); }
bool LifecycleManager::load_module(std::string_view name, std::source_location loc) {
    return pimpl_->loadModule(name, loc);
}
bool LifecycleManager::unload_module(std::string_view name, std::source_location loc) {
    return pimpl_->unloadModule(name, loc);
}
DynModuleState LifecycleManager::wait_for_unload(std::string_view name, std::chrono::milliseconds timeout) {
    return pimpl_->waitForUnload(name, timeout);
}
DynModuleState LifecycleManager::dynamic_module_state(std::string_view name) {
    return pimpl_->getDynamicModuleState(name);
}

// ---------------------------------------------------------------------------
// Impl: static side
// ---------------------------------------------------------------------------

LifecycleManagerImpl::LifecycleManagerImpl()
    : pid(platform::get_pid()), executable_name(platform::get_executable_name(false)) {}

LifecycleManagerImpl::~LifecycleManagerImpl() { stopUnloadThread(); }

void LifecycleManagerImpl::registerStaticModule(InternalModuleDef def) {
    std::lock_guard lock(registry_mutex);
    if (initialized.load()) {
        debug::panic(std::source_location::current(),
                     "[QVR_LifeCycle]\nEXEC[{}]:PID[{}]\n      **  FATAL: register_module called after initialization.",
                     executable_name, pid);
    }
    registered_modules.push_back(std::move(def));
}

void LifecycleManagerImpl::buildStaticGraph() {
    std::lock_guard lock(registry_mutex);
    std::lock_guard graph_lock(graph_mutex);
    for (auto &rec : registered_modules) {
        if (module_graph.contains(rec.name)) throw std::runtime_error("Duplicate module name: " + rec.name);
        auto [it, inserted] = module_graph.try_emplace(rec.name);
        Node &node = it->second;
        node.name = rec.name;
        node.startup = std::move(rec.startup);
        node.shutdown = std::move(rec.shutdown);
        node.shutdown_timeout = rec.shutdown_timeout;
        node.dependencies = std::move(rec.dependencies);
        node.is_persistent = rec.is_persistent;
    }
    for (auto &[name, node] : module_graph) {
        for (const auto &dep : node.dependencies) {
            if (!module_graph.contains(dep)) throw std::runtime_error("Undefined dependency: " + dep);
        }
    }
    registered_modules.clear();
}

// Kahn's algorithm with a FIFO queue; edges leaving the input set are ignored.
// The edges come from each node's dependency names, so the order follows the
// graph as it is now, re-registered modules included.
std::vector<Node *> LifecycleManagerImpl::topologicalSort(const std::vector<Node *> &nodes) {
    std::unordered_map<std::string_view, Node *> by_name;
    for (Node *n : nodes) by_name.emplace(n->name, n);
    std::unordered_map<Node *, int> in_degree;
    std::unordered_map<Node *, std::vector<Node *>> dependents;
    for (Node *n : nodes) in_degree.emplace(n, 0);
    for (Node *n : nodes) {
        for (const auto &dep_name : n->dependencies) {
            auto it = by_name.find(dep_name);
            if (it == by_name.end()) continue;
            ++in_degree[n];
            dependents[it->second].push_back(n);
        }
    }
    std::deque<Node *> queue;
    for (Node *n : nodes) {
        if (in_degree[n] == 0) queue.push_back(n);
    }
    std::vector<Node *> result;
    result.reserve(nodes.size());
    while (!queue.empty()) {
        Node *n = queue.front();
        queue.pop_front();
        result.push_back(n);
        for (Node *d : dependents[n]) {
            if (--in_degree[d] == 0) queue.push_back(d);
        }
    }
    if (result.size() < nodes.size()) {
        std::string names;
        for (Node *n : nodes) {
            if (in_degree[n] <= 0) continue;
            if (!names.empty()) names += ", ";
            names += n->name;
        }
        throw std::runtime_error("Circular dependency detected involving: " + names);
    }
    return result;
}

void LifecycleManagerImpl::printStatusAndAbort(const std::string &reason, const std::string &module_name) {
    // The process is going down: report even if another thread holds the lock.
    std::unique_lock lock(graph_mutex, std::try_to_lock);
    try {
        fmt::print(stderr, "\n\n[QVR_LifeCycle] FATAL: {}. Aborting.\n", reason);
        if (!module_name.empty()) fmt::print(stderr, "[QVR_LifeCycle] Module '{}' was point of failure.\n", module_name);
        fmt::print(stderr, "\n--- Module Status ---\n");
        for (const auto &[name, node] : module_graph) {
            fmt::print(stderr, "  - '{}' [{}]\n", name, node.is_dynamic ? "Dynamic" : "Static");
        }
        fmt::print(stderr, "---------------------\n\n");
    } catch (...) {
    }
    std::fflush(stderr);
    debug::print_stack_trace(false);
    std::fflush(stderr);
    std::abort();
}

void LifecycleManagerImpl::initialize(std::source_location) {
    if (initialized.exchange(true)) return;

    std::string graph_error;
    try {
        buildStaticGraph();
        std::lock_guard lock(graph_mutex);
        std::vector<Node *> statics;
        for (auto &[name, node] : module_graph) {
            if (!node.is_dynamic) statics.push_back(&node);
        }
        startup_order = topologicalSort(statics);
        shutdown_order.assign(startup_order.rbegin(), startup_order.rend());
    } catch (const std::exception &e) {
        graph_error = e.what();
    }
    if (!graph_error.empty()) printStatusAndAbort(graph_error, "");

    // Start-up callbacks run without graph_mutex, so they may use the dynamic
    // operations; the status writes are locked for readers on other threads.
    for (Node *node : startup_order) {
        {
            std::lock_guard lock(graph_mutex);
            node->status = ModuleStatus::Starting;
        }
        std::string reason;
        try {
            if (node->startup) node->startup();
        } catch (const std::exception &e) {
            reason = std::string("\n     **** Exception during startup: ") + e.what();
        } catch (...) {
            reason = "\n     **** Unknown exception during startup.";
        }
        std::unique_lock lock(graph_mutex);
        if (!reason.empty()) {
            node->status = ModuleStatus::StartFailed;
            lock.unlock();
            printStatusAndAbort(reason, node->name);
        }
        node->status = ModuleStatus::Started;
    }
}

void LifecycleManagerImpl::shutdownModuleWithTimeout(Node &node) {
    const auto outcome = lifecycle_internal::timedShutdown(node.shutdown, node.shutdown_timeout);
    if (outcome.success) {
        node.status = ModuleStatus::ShutDown;
    } else if (outcome.timed_out) {
        node.status = ModuleStatus::ShutdownTimedOut;
    } else {
        node.status = ModuleStatus::ShutdownFailed;
    }
}

void LifecycleManagerImpl::stopUnloadThreadAtExit() {
    if (!RecursionGuard::is_recursing(this)) {
        stopUnloadThread();
        return;
    }
    // This thread holds graph_mutex. An idle unload thread ends without
    // taking it, so it can be joined; a busy one may need it, so it is
    // detached and left to end with the process.
    bool idle = false;
    {
        std::lock_guard lock(unload_mutex);
        unload_stop = true;
        idle = unload_idle && unload_queue.empty();
    }
    unload_cv.notify_all();
    if (!unload_thread_started || !unload_thread.joinable()) return;
    if (idle && unload_thread.get_id() != std::this_thread::get_id())
        unload_thread.join();
    else
        unload_thread.detach();
}

void LifecycleManagerImpl::stopUnloadThread() {
    {
        std::lock_guard lock(unload_mutex);
        unload_stop = true;
    }
    unload_cv.notify_all();
    std::thread thread;
    {
        std::lock_guard lock(graph_mutex);
        if (unload_thread_started && unload_thread.joinable()) thread = std::move(unload_thread);
    }
    if (!thread.joinable()) return;
    // A shut-down callback on the unload thread that ends the process lands
    // here on that very thread; it cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void LifecycleManagerImpl::finalize(std::source_location) {
    if (!initialized.load()) return;
    if (finalized.exchange(true)) return;

    stopUnloadThread();

    std::lock_guard lock(graph_mutex);
    std::vector<Node *> loaded;
    for (auto &[name, node] : module_graph) {
        if (node.is_dynamic && node.dynamic_status == DynamicStatus::Loaded) loaded.push_back(&node);
    }
    if (!loaded.empty()) {
        // Reverse dependency order of the graph as it stands: a module stops
        // only after every loaded module that depends on it.
        std::vector<Node *> order;
        try {
            order = topologicalSort(loaded);
        } catch (const std::exception &) {
            order = loaded; // dynamic registration cannot form a cycle
        }
        for (auto it = order.rbegin(); it != order.rend(); ++it) shutdownModuleWithTimeout(**it);
    }
    for (Node *node : shutdown_order) {
        if (node->status == ModuleStatus::Started) {
            shutdownModuleWithTimeout(*node);
        } else {
            node->status = ModuleStatus::ShutDown;
        }
    }
}

namespace {
// Set while this thread runs the log sink.
thread_local bool t_in_log_sink = false;
} // namespace

void LifecycleManagerImpl::lifecycleLog(LifecycleLogLevel level, std::string text) const {
    if (t_in_log_sink) {
        // The sink called back into the manager and that call logged (a
        // refusal): feeding the line to the sink again would recurse.
        text += '\n';
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        return;
    }
    std::shared_ptr<LifecycleLogSink> sink;
    {
        std::lock_guard lock(log_sink_mutex);
        sink = log_sink;
    }
    if (!sink || !*sink) return;
    t_in_log_sink = true;
    try {
        (*sink)(level, text);
    } catch (...) {
        // a throwing sink loses its line, never the manager's state
    }
    t_in_log_sink = false;
}

void LifecycleManagerImpl::setLifecycleLogSink(std::shared_ptr<LifecycleLogSink> sink) {
    {
        std::lock_guard lock(log_sink_mutex);
        log_sink.swap(sink);
    }
    // `sink` now holds the previous one and is released outside the lock.
}

void LifecycleManagerImpl::clearLifecycleLogSink() {
    std::shared_ptr<LifecycleLogSink> old;
    std::lock_guard lock(log_sink_mutex);
    log_sink.swap(old);
}

// ---------------------------------------------------------------------------
// Guard
// ---------------------------------------------------------------------------

std::atomic<bool> &LifecycleGuard::owner_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

LifecycleGuard::LifecycleGuard(std::vector<ModuleDef> &&modules, std::source_location loc) : location_(loc) {
    init_owner_if_first(std::move(modules));
}

LifecycleGuard::~LifecycleGuard() {
    if (owner_) LifecycleManager::instance().finalize(location_);
}

void LifecycleGuard::init_owner_if_first(std::vector<ModuleDef> &&modules) {
    bool expected = false;
    if (!owner_flag().compare_exchange_strong(expected, true)) {
        // Another guard already owns the lifecycle; this one's modules are
        // dropped with the vector.
        debug::print_stack_trace(false);
        return;
    }
    owner_ = true;
    auto &manager = LifecycleManager::instance();
    for (auto &def : modules) manager.register_module(std::move(def));
    manager.initialize(location_);
}

} // namespace quorvane::utils
