#pragma once
// State of the lifecycle manager. Internal: the static side lives in
// lifecycle_manager.cpp, the dynamic side in dynamic_modules.cpp.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/lifecycle.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::utils {

// Lock order: registry_mutex -> graph_mutex -> unload_mutex. log_sink_mutex is
// a leaf, held only to copy or swap the sink pointer.
class LifecycleManagerImpl {
public:
    // Static side: Registered -> Starting -> Started (or StartFailed, abort);
    // finalize: Started -> ShutDown | ShutdownFailed | ShutdownTimedOut.
    enum class ModuleStatus : uint8_t {
        Registered = 0,
        Starting = 1,
        Started = 2,
        StartFailed = 3,
        ShutDown = 4,
        ShutdownFailed = 5,
        ShutdownTimedOut = 6,
    };

    // Dynamic side:
    //
    //   Unloaded --load--> Loading --ok--> Loaded --unload--> Unloading --ok--> (node erased)
    //                         |                                   |
    //                         +--fail--> LoadFailed (final)       +--threw--> ShutdownFailed (final)
    //                                                             +--overran-> ShutdownTimedOut (final)
    enum class DynamicStatus : uint8_t {
        Unloaded = 0,
        Loading = 1,
        Loaded = 2,
        LoadFailed = 3,
        Unloading = 4,
        ShutdownTimedOut = 5,
        ShutdownFailed = 6,
    };

    struct InternalGraphNode {
        std::string name;
        std::function<void()> startup;
        std::function<void()> shutdown;
        std::chrono::milliseconds shutdown_timeout{0};
        // Edges are only ever read from here, by name, in the graph as it
        // stands: a module registered again is a new node, and whoever names
        // it depends on that node.
        std::vector<std::string> dependencies;
        ModuleStatus status = ModuleStatus::Registered;
        bool is_dynamic = false;
        bool is_persistent = false;
        DynamicStatus dynamic_status = DynamicStatus::Unloaded;
        std::atomic<int32_t> ref_count{0};
    };

    LifecycleManagerImpl();
    ~LifecycleManagerImpl();

    // ---- static side (lifecycle_manager.cpp) ----
    void registerStaticModule(lifecycle_internal::InternalModuleDef def);
    void initialize(std::source_location loc);
    void finalize(std::source_location loc);
    void buildStaticGraph();
    // Dependencies first; edges to nodes outside `nodes` are ignored.
    static std::vector<InternalGraphNode *> topologicalSort(const std::vector<InternalGraphNode *> &nodes);
    [[noreturn]] void printStatusAndAbort(const std::string &reason, const std::string &module_name);
    void shutdownModuleWithTimeout(InternalGraphNode &node);

    // Hands a line to the log sink. Call it with none of the manager's locks
    // held (except on the refusal paths, where the caller cannot release
    // them); a line logged from inside the sink on the same thread goes to
    // stderr instead of into the sink again.
    void lifecycleLog(LifecycleLogLevel level, std::string text) const;
    void setLifecycleLogSink(std::shared_ptr<LifecycleLogSink> sink);
    void clearLifecycleLogSink();

    // Sets the unload thread's stop flag and joins it (it drains its queue
    // first). Idempotent; used by finalize and by the exit hook.
    void stopUnloadThread();
    // The exit hook: as stopUnloadThread, but from a thread that holds
    // graph_mutex (std::exit inside a start-up callback run by load_module) it
    // only asks the unload thread to stop; joining it could wait on that lock.
    void stopUnloadThreadAtExit();

    // ---- dynamic side (dynamic_modules.cpp) ----
    bool registerDynamicModule(ModuleDef &&def);
    bool loadModule(std::string_view name, std::source_location loc);
    bool unloadModule(std::string_view name, std::source_location loc);
    DynModuleState waitForUnload(std::string_view name, std::chrono::milliseconds timeout);
    DynModuleState getDynamicModuleState(std::string_view name);

    // ---- members ----
    uint64_t pid = 0;
    std::string executable_name;
    std::atomic<bool> initialized{false};
    std::atomic<bool> finalized{false};
    std::mutex registry_mutex;
    std::mutex graph_mutex;
    std::vector<lifecycle_internal::InternalModuleDef> registered_modules;
    std::map<std::string, InternalGraphNode, std::less<>> module_graph;
    std::vector<InternalGraphNode *> startup_order;
    std::vector<InternalGraphNode *> shutdown_order;

    // Dynamic bookkeeping, guarded by graph_mutex unless noted.
    std::set<std::string> unloading_modules;
    std::set<std::string> failed_unloads;
    std::map<std::string, std::set<std::string>> pending_unloads;
    // Requests whose chain stopped at a failed shut-down; their pending entry
    // never empties. Lets an unlimited wait_for_unload return.
    std::set<std::string> halted_unloads;
    std::thread unload_thread;
    std::atomic<std::thread::id> unload_thread_id{};
    bool unload_thread_started = false;
    std::mutex unload_mutex;
    std::condition_variable unload_cv;      // with unload_mutex
    std::deque<std::string> unload_queue;   // guarded by unload_mutex
    bool unload_stop = false;               // guarded by unload_mutex
    bool unload_idle = false;               // guarded by unload_mutex: waiting, holds no lock
    std::condition_variable unload_done_cv; // with graph_mutex

    mutable std::mutex log_sink_mutex;
    std::shared_ptr<LifecycleLogSink> log_sink;

private:
    bool loadModuleInternal(InternalGraphNode &node);
    std::optional<bool> queueUnloadLocked(std::string_view name, int32_t &users);
    void recalculateReferenceCounts();
    std::set<std::string> computeUnloadClosure(const std::string &name);
    bool isLeaving(const std::string &name) const;
    void dropStrandedMembers();
    void startDynShutdownThread();
    void dynShutdownThreadMain();
    void processOneUnloadInThread(const std::string &name);
    // Same-thread call from a module callback while this thread loads modules
    // (graph_mutex held): logs the refusal and returns true.
    bool refuseReentry(const char *operation) const;
    // A started or still-stopping dynamic module keeps its dependencies running.
    static bool holdsDependencies(DynamicStatus status);
    static DynModuleState publicState(DynamicStatus status);
};

} // namespace quorvane::utils
