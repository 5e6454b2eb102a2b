// quorvane-demo-consumer: attaches to one channel through the broker as a
// hub::Consumer, prints the first records (decoded by the producer's layout
// when it is known) and the rate once a second, and stops on SIGINT or
// SIGTERM, after --count records, after --duration seconds or when the
// producer closes the channel. The expected schema hash is the one every
// consumer of a producer's channel must present: BLAKE2b-256 of the canonical
// layout text of the slot and flexzone layouts.
//
// Threads: the main thread waits and prints the rate; records are read by the
// endpoint's shared-memory thread (read handler) or, for the "zmq"
// transport, by the main thread from the endpoint's item queue.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_args.hpp"
#include "hub/consumer.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_header.hpp"
#include "hub/hub_module.hpp"
#include "hub/item_queue.hpp"
#include "hub/messenger.hpp"
#include "hub/zmq_context.hpp"
#include "producer_config.hpp"
#include "record_layout.hpp"
#include "scripting/python/schema_spec.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/file_lock.hpp"
#include "utils/format_tools.hpp"
#include "utils/json_config.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/role_directory.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

namespace {

using namespace quorvane;
using demo::DemoArgs;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char *kLogLevelModule = "quorvane-demo-consumer::LogLevel";
constexpr auto kWaitStep = std::chrono::milliseconds(50);
constexpr auto kRateEvery = std::chrono::seconds(1);
constexpr int kReadTimeoutMs = 50;

std::atomic<bool> g_signalled{false};

extern "C" void on_signal(int) { g_signalled.store(true); }

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN); // a closed stdout must not end the consumer before its BYE
}

void print_err(const std::string &line) { std::fprintf(stderr, "quorvane-demo-consumer: %s\n", line.c_str()); }

void line_out(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Everything the connection needs, from the command line and producer.json.
struct Target {
    std::string endpoint;
    std::string pubkey;
    std::string channel;
    std::string schema_hash; // raw bytes; empty: no comparison
    uint64_t secret = 0;
    bool zmq = false;
    std::string zmq_packing = "aligned";
    scripting::SchemaSpec slot;
    scripting::SchemaSpec flexzone;
};

// Throws std::runtime_error naming the fault. producer.json is read by the
// producer's own reader: what the producer refuses is refused here alike.
Target resolve_target(const DemoArgs &args) {
    Target t;
    t.channel = args.channel;
    std::string hub_dir = args.hub_dir;
    if (!args.producer_config.empty()) {
        const fs::path path = args.producer_config;
        const producer::ProducerConfig cfg = producer::ProducerConfig::from_config_file(path.string(), /*identity_notes=*/false);
        if (t.channel.empty()) t.channel = cfg.channel;
        // A relative hub_dir is taken under the role directory, as the producer takes it.
        if (hub_dir.empty() && args.broker.empty() && !cfg.hub_dir.empty()) {
            const fs::path h = cfg.hub_dir;
            hub_dir = (h.is_absolute() ? h : fs::absolute(path).parent_path() / h).string();
        }
        t.secret = cfg.shm_secret;
        t.zmq = cfg.transport == producer::Transport::Zmq;
        t.zmq_packing = cfg.zmq_packing;
        std::vector<std::string> extra;
        if (!hub_dir.empty()) extra.push_back((fs::path(hub_dir) / "schemas").string());
        t.slot = scripting::resolve_schema(cfg.slot_schema_json, false, {producer::kConfigContext, "slot_schema"},
                                           extra);
        t.flexzone = scripting::resolve_schema(cfg.flexzone_schema_json, true,
                                               {producer::kConfigContext, "flexzone_schema"}, extra);
        t.schema_hash = scripting::channel_schema_hash(t.slot, t.flexzone);
    }
    if (args.shm_secret) t.secret = *args.shm_secret;
    if (!args.schema_hash_hex.empty()) t.schema_hash = *demo::hash_from_hex(args.schema_hash_hex);
    if (t.channel.empty()) throw std::runtime_error("no channel: neither --channel nor \"channel\" in the config");
    if (!args.broker.empty()) {
        t.endpoint = args.broker;
        t.pubkey = args.broker_pubkey;
    } else if (!hub_dir.empty()) {
        t.endpoint = utils::RoleDirectory::hub_broker_endpoint(hub_dir);
        t.pubkey = utils::RoleDirectory::hub_broker_pubkey(hub_dir);
    } else {
        throw std::runtime_error("no broker: neither --hub-dir, --broker nor \"hub_dir\" in the config");
    }
    return t;
}

// Counts and prints what the reader hands over; one reader thread at a time.
class RecordSink {
public:
    RecordSink(const DemoArgs &args, const Target &target)
        : print_(args.print), limit_(args.count), slot_layout_(demo::layout_of(target.slot)),
          fz_layout_(demo::layout_of(target.flexzone)) {}

    // One record with its slot id (shared memory), from which skipped
    // records are counted; the ZeroMQ queue counts its gaps itself (nullopt).
    void take(std::span<const std::byte> record, std::optional<uint64_t> id, std::span<const std::byte> flexzone,
              bool fz_ok) {
        if (done()) return;
        const uint64_t n = records_.load(std::memory_order_relaxed);
        if (n == 0) {
            first_ = Clock::now();
            if (!flexzone.empty() && !fz_layout_.fields.empty())
                line_out("flexzone: " + demo::format_record(fz_layout_, flexzone) +
                         (fz_ok ? "" : "  (checksum MISMATCH)"));
        } else if (id && *id > last_id_ + 1) {
            skipped_.fetch_add(*id - last_id_ - 1, std::memory_order_relaxed);
        }
        if (id) last_id_ = *id;
        last_ = Clock::now();
        if (n < print_)
            line_out("#" + std::to_string(n) + (id ? " id " + std::to_string(*id) : std::string()) + ": " +
                     demo::format_record(slot_layout_, record));
        records_.store(n + 1, std::memory_order_release);
    }
    // Counters the ZeroMQ queue kept while reading.
    void add_queue_counts(const hub::QueueMetrics &m) {
        skipped_.fetch_add(m.recv_gap_count + m.recv_overflow_count, std::memory_order_relaxed);
        failed_.fetch_add(m.recv_frame_error_count, std::memory_order_relaxed);
    }
    void count_failed_release() { failed_.fetch_add(1, std::memory_order_relaxed); }

    bool done() const { return limit_ != 0 && records() >= limit_; }
    uint64_t records() const { return records_.load(std::memory_order_acquire); }
    uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }
    uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
    // Seconds from the first record to the last one; written by the reader
    // before it publishes a count, so read it after the reader stopped.
    double span_s() const { return std::chrono::duration<double>(last_ - first_).count(); }

private:
    const uint64_t print_;
    const uint64_t limit_;
    const demo::RecordLayout slot_layout_;
    const demo::RecordLayout fz_layout_;
    std::atomic<uint64_t> records_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> failed_{0};
    uint64_t last_id_ = 0;
    Clock::time_point first_{};
    Clock::time_point last_{};
};

void set_log_level(const char *arg) {
    utils::Logger::instance().set_level(static_cast<utils::Logger::Level>(arg[0] - '0'));
}

std::vector<utils::ModuleDef> consumer_modules(bool verbose) {
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    utils::ModuleDef level(kLogLevelModule);
    level.add_dependency("quorvane::utils::Logger");
    const auto lvl = verbose ? utils::Logger::Level::INFO : utils::Logger::Level::WARN;
    level.set_startup(&set_log_level, std::string(1, static_cast<char>('0' + static_cast<int>(lvl))));
    modules.push_back(std::move(level));
    modules.push_back(utils::FileLock::GetLifecycleModule());
    modules.push_back(crypto::GetLifecycleModule());
    modules.push_back(utils::JsonConfig::GetLifecycleModule());
    utils::ModuleDef zmq_context = hub::GetZMQContextModule();
    zmq_context.add_dependency(kLogLevelModule);
    modules.push_back(std::move(zmq_context));
    utils::ModuleDef data_hub = hub::GetLifecycleModule();
    data_hub.add_dependency(kLogLevelModule);
    modules.push_back(std::move(data_hub));
    return modules;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool channel_listed(hub::Messenger &messenger, const std::string &channel) {
    for (const nlohmann::json &row : messenger.list_channels(1000))
        if (row.is_object() && row.value("name", std::string()) == channel) return true;
    return false;
}

// The producer may still be starting: a channel the broker does not list yet
// would fail discovery at once. nullopt once it is listed, else the exit code.
std::optional<int> wait_for_channel(hub::Messenger &messenger, const DemoArgs &args, const Target &target) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(args.timeout_ms);
    while (!channel_listed(messenger, target.channel)) {
        if (g_signalled.load()) {
            line_out("quorvane-demo-consumer: signal; stopped while waiting for channel '" + format_tools::printable(target.channel) + "'");
            return 0;
        }
        if (Clock::now() >= deadline) {
            print_err("channel '" + format_tools::printable(target.channel) + "' was not registered within " + std::to_string(args.timeout_ms) +
                      " ms");
            return 1;
        }
        std::this_thread::sleep_for(kWaitStep * 2);
    }
    return std::nullopt;
}

// What the library's threads report to the main loop.
struct StopFlags {
    std::atomic<bool> closed{false};   // the producer closed the channel, or the broker shut it down
    std::atomic<bool> hub_dead{false}; // the broker connection is lost
};

bool over_zmq(const hub::Consumer &consumer) { return consumer.data_transport() == "zmq"; }

bool connect_to_broker(hub::Messenger &messenger, const Target &target, StopFlags &flags) {
    messenger.on_hub_dead([&flags] { flags.hub_dead.store(true); });
    if (messenger.connect(target.endpoint, target.pubkey)) return true;
    print_err("cannot connect to the broker at " + target.endpoint);
    return false;
}

hub::ConsumerOptions consumer_options(const DemoArgs &args, const Target &target) {
    hub::ConsumerOptions o;
    o.channel_name = target.channel;
    o.expected_schema_hash = target.schema_hash;
    o.shared_secret = target.secret;
    o.consumer_name = "demo consumer";
    o.timeout_ms = args.timeout_ms;
    if (target.zmq) {
        o.consumer_queue_type = "zmq";
        o.zmq_packing = target.zmq_packing;
        o.zmq_schema = scripting::schema_spec_to_zmq_fields(target.slot, demo::layout_of(target.slot).size);
    }
    return o;
}

// Why a shared-memory consumer came without its data block.
std::string no_block_reason(hub::ConsumerAttachRefusal refusal, uint64_t secret) {
    if (secret == 0) return "no shm secret (--shm-secret, or \"shm\".\"secret\" in --producer-config)";
    switch (refusal) {
    case hub::ConsumerAttachRefusal::ReaderLimit:
        return "the block's limit of " + std::to_string(hub::kMaxConsumerHeartbeats) +
               " attached readers is reached (all of them live processes); try again once one has left";
    case hub::ConsumerAttachRefusal::NotAccepted:
        return "the block refused this consumer: a wrong shm secret, or a layout it does not accept (see the log "
               "lines)";
    case hub::ConsumerAttachRefusal::Unavailable:
        return "the block could not be mapped (see the log lines)";
    case hub::ConsumerAttachRefusal::None:
        break;
    }
    return "the channel offers none";
}

// Discovery and registration with the broker, then the data block (or the
// ZeroMQ queue) the channel offers; the flags hear when the channel ends.
std::optional<hub::Consumer> attach(hub::Messenger &messenger, const DemoArgs &args, const Target &target,
                                    StopFlags &flags) {
    std::optional<hub::Consumer> consumer = hub::Consumer::connect(messenger, consumer_options(args, target));
    if (!consumer) {
        print_err("cannot attach to channel '" + format_tools::printable(target.channel) + "' (see the log lines)");
        return std::nullopt;
    }
    // The connection stands without a data block; over shared memory this
    // consumer would then wait for records that never come.
    if (!over_zmq(*consumer) && !consumer->has_shm()) {
        print_err("channel '" + format_tools::printable(target.channel) + "': no data block attached: " +
                  no_block_reason(consumer->shm_refusal(), target.secret));
        consumer->close();
        return std::nullopt;
    }
    consumer->on_channel_closing([&flags] { flags.closed.store(true); });
    consumer->on_force_shutdown([&flags] { flags.closed.store(true); });
    return consumer;
}

// One pass of the endpoint's shared-memory thread: at most one record, read
// under the slot protocol and released again. The first record brings the
// flexible zone along.
void read_one_slot(hub::ConsumerMessagingFacade &f, RecordSink &sink) {
    if (sink.done()) {
        std::this_thread::sleep_for(kWaitStep);
        return;
    }
    hub::DataBlockConsumer *block = f.shm_fn(f.ctx);
    auto slot = block->acquire_consume_slot(kReadTimeoutMs);
    if (!slot) return;
    const bool first = sink.records() == 0;
    sink.take(slot->buffer_span(), slot->slot_id(), first ? block->flexible_zone_span() : std::span<const std::byte>{},
              !first || block->verify_checksum_flexible_zone());
    if (!block->release_consume_slot(*slot)) sink.count_failed_release();
}

// Shared memory is read on the endpoint's thread, ZeroMQ items by the main
// loop (read_queue_item).
bool start_reading(hub::Consumer &consumer, RecordSink &sink, const Target &target) {
    const bool zmq = over_zmq(consumer);
    if (!zmq)
        consumer._store_read_handler(std::make_shared<hub::Consumer::ReadHandler>(
            [&sink](hub::ConsumerMessagingFacade &f) { read_one_slot(f, sink); }));
    if (!consumer.start()) {
        print_err("cannot start the consumer of '" + format_tools::printable(target.channel) + "'");
        return false;
    }
    line_out("quorvane-demo-consumer: attached to '" + format_tools::printable(target.channel) + "' (" + (zmq ? "zmq" : "shm") +
             ", schema hash " +
             (target.schema_hash.empty() ? std::string("not checked") : format_tools::bytes_to_hex(target.schema_hash)) + ")");
    return true;
}

// Why the main loop ends, or nullptr to go on.
const char *stop_reason(const DemoArgs &args, const StopFlags &flags, const RecordSink &sink, Clock::time_point start) {
    if (g_signalled.load()) return "signal";
    if (flags.closed.load()) return "channel closed by the producer";
    if (flags.hub_dead.load()) return "broker connection lost";
    if (sink.done()) return "count reached";
    if (args.duration_s > 0 && seconds_since(start) >= args.duration_s) return "duration reached";
    return nullptr;
}

// Waits up to one step for an item of the ZeroMQ queue.
void read_queue_item(hub::QueueReader &queue, RecordSink &sink) {
    const void *item = queue.read_acquire(kWaitStep);
    if (!item) return;
    sink.take({static_cast<const std::byte *>(item), queue.item_size()}, std::nullopt, {}, true);
    queue.read_release();
}

// The "rate:" line, once a second, over the records since the last one.
class RateLine {
public:
    explicit RateLine(Clock::time_point start) : next_(start + kRateEvery), last_at_(start) {}

    void print_when_due(const RecordSink &sink) {
        if (Clock::now() < next_) return;
        const uint64_t records = sink.records();
        const double dt = seconds_since(last_at_);
        line_out("rate: " + std::to_string(static_cast<uint64_t>(static_cast<double>(records - last_count_) / dt)) +
                 " records/s (" + std::to_string(records) + " in all)");
        last_count_ = records;
        last_at_ = Clock::now();
        next_ += kRateEvery;
    }

private:
    Clock::time_point next_;
    Clock::time_point last_at_;
    uint64_t last_count_ = 0;
};

// The main thread until a stop reason: it reads the ZeroMQ queue (shared
// memory is read on the endpoint's thread) and prints the rate.
const char *read_until_stopped(const DemoArgs &args, const StopFlags &flags, RecordSink &sink,
                               hub::QueueReader *queue) {
    const Clock::time_point start = Clock::now();
    RateLine rate(start);
    for (;;) {
        if (const char *why = stop_reason(args, flags, sink, start)) return why;
        if (queue)
            read_queue_item(*queue, sink);
        else
            std::this_thread::sleep_for(kWaitStep);
        rate.print_when_due(sink);
    }
}

void print_summary(const char *why, const RecordSink &sink) {
    const uint64_t n = sink.records();
    const double span = n > 1 ? sink.span_s() : 0.0;
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "quorvane-demo-consumer: %s; %llu records in %.2f s (%.0f records/s), %llu skipped, %llu failed "
                  "checks",
                  why, static_cast<unsigned long long>(n), span, span > 0 ? static_cast<double>(n - 1) / span : 0.0,
                  static_cast<unsigned long long>(sink.skipped()), static_cast<unsigned long long>(sink.failed()));
    line_out(summary);
}

// The life of one consumer: connect, wait for the channel, attach, read
// until told to stop, print what was read, close. 0, or 1 after a failure
// (a lost broker included).
int consume(const DemoArgs &args, const Target &target) {
    // Declared before the messenger and the endpoint: their threads call
    // into these until both are gone.
    StopFlags flags;
    RecordSink sink(args, target);
    hub::Messenger messenger;
    if (!connect_to_broker(messenger, target, flags)) return 1;
    if (const std::optional<int> exit_code = wait_for_channel(messenger, args, target)) return *exit_code;
    std::optional<hub::Consumer> consumer = attach(messenger, args, target, flags);
    if (!consumer || !start_reading(*consumer, sink, target)) return 1;

    hub::QueueReader *queue = over_zmq(*consumer) ? consumer->queue() : nullptr;
    const char *why = read_until_stopped(args, flags, sink, queue);
    if (queue) sink.add_queue_counts(queue->metrics());
    consumer->stop(); // the reader thread has ended: the sink is ours
    print_summary(why, sink);
    consumer->close();
    return flags.hub_dead.load() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    install_signals();
    const std::optional<DemoArgs> args = demo::parse_demo_args(argc, argv);
    if (!args) return 1;
    if (args->help) {
        std::fputs(demo::demo_usage().c_str(), stdout);
        return 0;
    }
    Target target;
    try {
        target = resolve_target(*args);
    } catch (const std::exception &e) {
        print_err(e.what());
        return 1;
    }
    utils::LifecycleGuard lifecycle(consumer_modules(args->verbose));
    return consume(*args, target);
}
