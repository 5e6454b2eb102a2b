// Lifecycle manager, dynamic side: modules registered after initialize(),
// loaded on the caller's thread and unloaded by a dedicated unload thread.
//
// An unload request marks the requested module and its unload closure (the
// dynamic, non-persistent, loaded dependencies nobody else still needs)
// Unloading, queues only the requested name and returns. A dependent that is
// already on its way out (Unloading in a request that has not halted) no
// longer counts as needing its dependencies: two overlapping requests
// together take a shared dependency along, as two sequential ones would. The
// unload thread shuts the requested module down, then, on success, each
// closure member whose last dependent has gone, depth first. A failed
// shut-down halts the chain: the remaining members stay Unloading for good,
// as do members of other requests that a halted module still needs.
#include <fmt/format.h>

#include <algorithm>

#include "utils/debug_info.hpp"
#include "utils/format_tools.hpp"
#include "utils/recursion_guard.hpp"
#include "utils/service/lifecycle_manager_impl.hpp"

namespace quorvane::utils {

using Node = LifecycleManagerImpl::InternalGraphNode;
using DynamicStatus = LifecycleManagerImpl::DynamicStatus;
using basics::RecursionGuard;

DynModuleState LifecycleManagerImpl::publicState(DynamicStatus status) {
    switch (status) {
    case DynamicStatus::Unloaded:
    case DynamicStatus::LoadFailed: return DynModuleState::Unloaded;
    case DynamicStatus::Loading: return DynModuleState::Loading;
    case DynamicStatus::Loaded: return DynModuleState::Loaded;
    case DynamicStatus::Unloading: return DynModuleState::Unloading;
    case DynamicStatus::ShutdownTimedOut: return DynModuleState::ShutdownTimedOut;
    case DynamicStatus::ShutdownFailed: return DynModuleState::ShutdownFailed;
    }
    return DynModuleState::Unknown;
}

// load_module holds graph_mutex while it runs start-up callbacks, with a
// recursion guard keyed by this manager on that thread. The operations that
// take graph_mutex without such a guard of their own would deadlock there.
bool LifecycleManagerImpl::refuseReentry(const char *operation) const {
    if (!RecursionGuard::is_recursing(this)) return false;
    lifecycleLog(LifecycleLogLevel::Warn,
                 fmt::format("[QVR_LifeCycle] Refused '{}' from inside a module callback on the loading thread; "
                             "it would deadlock.",
                             operation));
    return true;
}

bool LifecycleManagerImpl::registerDynamicModule(ModuleDef &&def) {
    // The contents leave the definition whatever the outcome.
    auto rec = lifecycle_internal::ModuleDefAccess::take(def);
    if (!rec) return false;
    if (!initialized.load() || finalized.load()) return false;
    if (refuseReentry("register_dynamic_module")) return false;

    std::lock_guard lock(graph_mutex);
    if (finalized.load()) return false;
    if (module_graph.contains(rec->name)) return false;
    for (const auto &dep : rec->dependencies) {
        if (!module_graph.contains(dep) || failed_unloads.contains(dep)) return false;
    }
    auto [it, inserted] = module_graph.try_emplace(rec->name);
    Node &node = it->second;
    node.name = rec->name;
    node.startup = std::move(rec->startup);
    node.shutdown = std::move(rec->shutdown);
    node.shutdown_timeout = rec->shutdown_timeout;
    node.dependencies = std::move(rec->dependencies);
    node.is_dynamic = true;
    node.is_persistent = rec->is_persistent;
    return true;
}

bool LifecycleManagerImpl::loadModule(std::string_view name, std::source_location loc) {
    if (!initialized.load()) {
        debug::panic(std::source_location::current(),
                     "[QVR_LifeCycle] [{}]:PID[{}]\n     **** loadModule() called from {} ({}:{})\n     **** FATAL: "
                     "load_module called before initialization.",
                     executable_name, pid, loc.function_name(), format_tools::filename_only(loc.file_name()),
                     loc.line());
    }
    lifecycle_internal::validate_module_name(name, "load_module name");
    if (RecursionGuard::is_recursing(this)) return false;
    RecursionGuard guard(this);

    std::lock_guard lock(graph_mutex);
    if (finalized.load()) return false;
    auto it = module_graph.find(name);
    if (it == module_graph.end() || !it->second.is_dynamic) return false;
    const bool ok = loadModuleInternal(it->second);
    recalculateReferenceCounts();
    return ok;
}

// graph_mutex held.
bool LifecycleManagerImpl::loadModuleInternal(Node &node) {
    switch (node.dynamic_status) {
    case DynamicStatus::Loaded: return true; // no load count
    case DynamicStatus::Unloaded: break;
    default: return false;
    }
    if (failed_unloads.contains(node.name)) {
        node.dynamic_status = DynamicStatus::LoadFailed;
        return false;
    }
    node.dynamic_status = DynamicStatus::Loading;
    for (const auto &dep_name : node.dependencies) {
        auto it = module_graph.find(dep_name);
        bool dep_ok = false;
        if (it != module_graph.end()) {
            Node &dep = it->second;
            dep_ok = dep.is_dynamic ? loadModuleInternal(dep) : dep.status == ModuleStatus::Started;
        }
        if (!dep_ok) {
            node.dynamic_status = DynamicStatus::LoadFailed;
            return false;
        }
    }
    try {
        if (node.startup) node.startup();
    } catch (...) {
        node.dynamic_status = DynamicStatus::LoadFailed;
        return false;
    }
    node.dynamic_status = DynamicStatus::Loaded;
    return true;
}

// The rule that keeps the stop order sound, whatever the graph: a module never
// stops while a module that depends on it is started or still stopping. A
// dependent in Unloading (or whose shut-down failed or overran, and may still
// run) therefore keeps counting until it is gone from the graph.
bool LifecycleManagerImpl::holdsDependencies(DynamicStatus status) {
    switch (status) {
    case DynamicStatus::Loading:
    case DynamicStatus::Loaded:
    case DynamicStatus::Unloading:
    case DynamicStatus::ShutdownTimedOut:
    case DynamicStatus::ShutdownFailed: return true;
    case DynamicStatus::Unloaded:
    case DynamicStatus::LoadFailed: return false;
    }
    return true;
}

// graph_mutex held. ref_count: the dependency entries naming the node in
// dynamic modules that hold their dependencies (see holdsDependencies).
void LifecycleManagerImpl::recalculateReferenceCounts() {
    for (auto &[name, node] : module_graph) {
        if (node.is_dynamic) node.ref_count.store(0);
    }
    for (auto &[name, node] : module_graph) {
        if (!node.is_dynamic || !holdsDependencies(node.dynamic_status)) continue;
        for (const auto &dep_name : node.dependencies) {
            auto it = module_graph.find(dep_name);
            if (it == module_graph.end()) continue;
            Node &dep = it->second;
            if (dep.is_dynamic && !dep.is_persistent) dep.ref_count.fetch_add(1);
        }
    }
}

bool LifecycleManagerImpl::unloadModule(std::string_view name, std::source_location loc) {
    if (!initialized.load()) {
        debug::panic(std::source_location::current(),
                     "[QVR_LifeCycle] [{}]:PID[{}]\n     **** unloadModule called from {} ({}:{})\n     **** FATAL: "
                     "unload_module called without initialization.",
                     executable_name, pid, loc.function_name(), format_tools::filename_only(loc.file_name()),
                     loc.line());
    }
    lifecycle_internal::validate_module_name(name, "unload_module name");
    if (RecursionGuard::is_recursing(this)) return false;
    int32_t users = 0;
    {
        RecursionGuard guard(this);
        std::lock_guard lock(graph_mutex);
        const auto accepted = queueUnloadLocked(name, users);
        if (accepted) return *accepted;
    }
    // Logged with no lock held and the guard gone: the sink may call back.
    lifecycleLog(LifecycleLogLevel::Warn,
                 fmt::format("[QVR_LifeCycle] Cannot unload module '{}': it is a dependency for {} other module(s).",
                             name, users));
    return false;
}

// graph_mutex held. nullopt: refused because `users` dependents still hold it.
std::optional<bool> LifecycleManagerImpl::queueUnloadLocked(std::string_view name, int32_t &users) {
    if (finalized.load()) return false;
    auto it = module_graph.find(name);
    if (it == module_graph.end() || !it->second.is_dynamic) return false;
    Node &node = it->second;
    if (node.dynamic_status != DynamicStatus::Loaded) return false;
    if (node.is_persistent) return true; // only finalize stops it
    if (users = node.ref_count.load(); users > 0) return std::nullopt;
    auto closure = computeUnloadClosure(node.name);
    for (const auto &member : closure) {
        if (failed_unloads.contains(member)) return false;
    }
    for (const auto &member : closure) {
        unloading_modules.insert(member);
        module_graph.find(member)->second.dynamic_status = DynamicStatus::Unloading;
    }
    pending_unloads[node.name] = std::move(closure);
    halted_unloads.erase(node.name);
    startDynShutdownThread();
    {
        std::lock_guard queue_lock(unload_mutex);
        unload_queue.push_back(node.name);
    }
    unload_cv.notify_one();
    return true;
}

// graph_mutex held.
std::set<std::string> LifecycleManagerImpl::computeUnloadClosure(const std::string &name) {
    std::set<std::string> closure{name};
    std::deque<std::string> work{name};
    while (!work.empty()) {
        const std::string current = std::move(work.front());
        work.pop_front();
        auto it = module_graph.find(current);
        if (it == module_graph.end()) continue;
        for (const auto &dep_name : it->second.dependencies) {
            if (closure.contains(dep_name)) continue;
            auto dep_it = module_graph.find(dep_name);
            if (dep_it == module_graph.end()) continue;
            const Node &dep = dep_it->second;
            if (!dep.is_dynamic || dep.is_persistent || dep.dynamic_status != DynamicStatus::Loaded) continue;
            int users = 0;
            for (const auto &[other_name, other] : module_graph) {
                if (!other.is_dynamic || !holdsDependencies(other.dynamic_status)) continue;
                if (closure.contains(other_name) || isLeaving(other_name)) continue;
                for (const auto &d : other.dependencies) users += d == dep_name ? 1 : 0;
            }
            if (users == 0) {
                closure.insert(dep_name);
                work.push_back(dep_name);
            }
        }
    }
    return closure;
}

// graph_mutex held. Unloading as part of a request that can still finish:
// the module will stop, and a dependency it holds may be released for a stop
// after it (the unload thread stops a dependency only once its last
// dependent is gone).
bool LifecycleManagerImpl::isLeaving(const std::string &name) const {
    const auto it = module_graph.find(name);
    if (it == module_graph.end() || it->second.dynamic_status != DynamicStatus::Unloading) return false;
    for (const auto &[request, members] : pending_unloads) {
        if (members.contains(name)) return !halted_unloads.contains(request);
    }
    return false;
}

// graph_mutex held. After a failed shut-down: a module that failed, or that a
// halted request leaves behind, keeps its dependencies for good. A member of
// another request that such a module needs can then never stop: it leaves
// that request (staying Unloading, as a halted chain's members do) so the
// request still ends with the rest. Repeated, since what stays behind holds
// its own dependencies too.
void LifecycleManagerImpl::dropStrandedMembers() {
    std::set<std::string> stuck;
    for (const auto &[name, node] : module_graph) {
        if (node.is_dynamic && (node.dynamic_status == DynamicStatus::ShutdownFailed ||
                                node.dynamic_status == DynamicStatus::ShutdownTimedOut))
            stuck.insert(name);
    }
    for (const auto &request : halted_unloads) {
        const auto it = pending_unloads.find(request);
        if (it != pending_unloads.end()) stuck.insert(it->second.begin(), it->second.end());
    }
    const auto needed_by_stuck = [&](const std::string &member) {
        return std::any_of(stuck.begin(), stuck.end(), [&](const std::string &holder) {
            const auto it = module_graph.find(holder);
            if (it == module_graph.end()) return false;
            const auto &deps = it->second.dependencies;
            return std::find(deps.begin(), deps.end(), member) != deps.end();
        });
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (auto it = pending_unloads.begin(); it != pending_unloads.end();) {
            auto &[request, members] = *it;
            if (halted_unloads.contains(request)) {
                ++it;
                continue;
            }
            for (auto m = members.begin(); m != members.end();) {
                if (*m == request || !needed_by_stuck(*m)) {
                    ++m;
                    continue;
                }
                stuck.insert(*m);
                m = members.erase(m);
                changed = true;
            }
            it = members.empty() ? pending_unloads.erase(it) : std::next(it);
        }
    }
}

// graph_mutex held.
void LifecycleManagerImpl::startDynShutdownThread() {
    if (unload_thread_started) return;
    unload_thread_started = true;
    unload_thread = std::thread([this] { dynShutdownThreadMain(); });
}

void LifecycleManagerImpl::dynShutdownThreadMain() {
    unload_thread_id.store(std::this_thread::get_id());
    for (;;) {
        std::string name;
        {
            std::unique_lock lock(unload_mutex);
            unload_idle = true;
            unload_cv.wait(lock, [this] { return unload_stop || !unload_queue.empty(); });
            if (unload_queue.empty()) return; // stop requested and nothing left
            unload_idle = false;
            name = std::move(unload_queue.front());
            unload_queue.pop_front();
        }
        processOneUnloadInThread(name);
    }
}

void LifecycleManagerImpl::processOneUnloadInThread(const std::string &name) {
    std::function<void()> shutdown;
    std::chrono::milliseconds limit{0};
    std::vector<std::string> dependencies;
    {
        std::lock_guard lock(graph_mutex);
        auto it = module_graph.find(name);
        if (it == module_graph.end() || it->second.dynamic_status != DynamicStatus::Unloading) return;
        shutdown = it->second.shutdown;
        limit = it->second.shutdown_timeout;
        dependencies = it->second.dependencies;
    }

    // No lock held: the callback may call any operation of the manager.
    const auto outcome = lifecycle_internal::timedShutdown(shutdown, limit);

    // graph_mutex held. Takes `name` out of every pending request; with
    // `halted`, the requests it belonged to end their unlimited waits.
    const auto settle_requests = [this, &name](bool halted) {
        std::vector<std::string> halted_requests;
        for (auto it = pending_unloads.begin(); it != pending_unloads.end();) {
            if (it->second.erase(name) > 0 && halted) halted_requests.push_back(it->first);
            it = it->second.empty() ? pending_unloads.erase(it) : std::next(it);
        }
        for (auto &request : halted_requests) {
            if (pending_unloads.contains(request)) halted_unloads.insert(std::move(request));
        }
        if (halted) dropStrandedMembers();
        unload_done_cv.notify_all();
    };

    std::unique_lock lock(graph_mutex);
    auto node_it = module_graph.find(name);
    if (outcome.success) {
        settle_requests(false);
        unloading_modules.erase(name);
        if (node_it != module_graph.end()) module_graph.erase(node_it);
        recalculateReferenceCounts();
        std::vector<std::string> next;
        for (const auto &dep_name : dependencies) {
            auto dep_it = module_graph.find(dep_name);
            if (dep_it == module_graph.end()) continue;
            const Node &dep = dep_it->second;
            if (dep.is_dynamic && !dep.is_persistent && dep.dynamic_status == DynamicStatus::Unloading &&
                dep.ref_count.load() <= 0) {
                next.push_back(dep_name);
            }
        }
        lock.unlock();
        for (const auto &dep_name : next) processOneUnloadInThread(dep_name);
        return;
    }

    failed_unloads.insert(name);
    unloading_modules.erase(name);
    std::vector<std::string> errors;
    if (node_it != module_graph.end()) {
        if (outcome.timed_out) {
            node_it->second.dynamic_status = DynamicStatus::ShutdownTimedOut;
            errors.push_back(fmt::format("[QVR_LifeCycle] [{}]:PID[{}] ERROR: Dynamic module '{}' shutdown TIMED OUT ({}ms).",
                                     executable_name, pid, name, limit.count()));
        } else {
            node_it->second.dynamic_status = DynamicStatus::ShutdownFailed;
            errors.push_back(fmt::format("[QVR_LifeCycle] [{}]:PID[{}] ERROR: Dynamic module '{}' shutdown threw: {}",
                                     executable_name, pid, name, outcome.error));
        }
    }
    errors.push_back(fmt::format("[QVR_LifeCycle] [{}]:PID[{}] ERROR: Unsuccessful unload of dynamic module '{}' may have "
                             "destabilized the system! Halting unload of its dependency chain.",
                             executable_name, pid, name));
    lock.unlock();
    // The sink runs with no lock of the manager held, so it may call back.
    // Waiters are released after it, so a returned wait has seen the lines.
    for (auto &text : errors) lifecycleLog(LifecycleLogLevel::Error, std::move(text));
    lock.lock();
    settle_requests(true);
}

// Left open by the design: after a failed shut-down the rest of that request's
// closure stays pending for good. A wait without a limit (0) must not block for
// ever on such a chain, so it also ends when the request's chain halted (the
// requested module or any member of its closure reached a failed state) and
// returns the requested module's state. Waits with a limit keep waiting until
// their deadline and then report Unloading.
DynModuleState LifecycleManagerImpl::waitForUnload(std::string_view name, std::chrono::milliseconds timeout) {
    if (name.empty()) return DynModuleState::Unknown;
    if (refuseReentry("wait_for_unload")) return DynModuleState::Unknown;

    const std::string key(name);
    std::unique_lock lock(graph_mutex);
    // On the unload thread (its log sink) a wait for a request still queued
    // would wait for this very thread.
    if (std::this_thread::get_id() == unload_thread_id.load() && pending_unloads.contains(key) &&
        !halted_unloads.contains(key)) {
        lock.unlock();
        lifecycleLog(LifecycleLogLevel::Warn,
                     "[QVR_LifeCycle] Refused 'wait_for_unload' from the unload thread; it would deadlock.");
        return DynModuleState::Unknown;
    }
    if (timeout.count() == 0) {
        unload_done_cv.wait(lock, [&] { return !pending_unloads.contains(key) || halted_unloads.contains(key); });
    } else {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (!unload_done_cv.wait_until(lock, deadline, [&] { return !pending_unloads.contains(key); })) {
            return DynModuleState::Unloading;
        }
    }
    auto it = module_graph.find(key);
    if (it == module_graph.end() || !it->second.is_dynamic) return DynModuleState::Unknown;
    return publicState(it->second.dynamic_status);
}

DynModuleState LifecycleManagerImpl::getDynamicModuleState(std::string_view name) {
    if (name.empty() || name.size() > kMaxModuleNameLength) return DynModuleState::Unknown;
    if (refuseReentry("dynamic_module_state")) return DynModuleState::Unknown;

    std::lock_guard lock(graph_mutex);
    auto it = module_graph.find(name);
    if (it == module_graph.end() || !it->second.is_dynamic) return DynModuleState::Unknown;
    return publicState(it->second.dynamic_status);
}

} // namespace quorvane::utils
