// producer_run_consumer: a consumer role on hub::Consumer for the producer
// role's end-to-end tests. It computes the channel schema hash itself from the
// test layout's canonical text, connects through its own messenger, reads and
// checks records (shared memory or ZeroMQ), and reports on stdout, one line
// per event; the test drives it with lines on stdin.
//
// Arguments: --broker EP [--pubkey KEY] --channel NAME [--secret N]
//   [--queue shm|zmq] [--count N] [--no-read] [--hold] [--uid U] [--name N]
//   [--timeout-ms N] [--peer-dead-ms N]
// Commands: "ctrl <type> <hex>", "data <hex>", "stats", "release", "close"
// (also on EOF).
// --hold: the first shared-memory record read is kept ("holding slot=<index>
// id=<slot id>"), as by a reader killed or stopped inside it, until
// "release" ("released", then reading goes on).
// Reports: "connected ...", "connect_failed", "done <stats>", "stats <stats>"
//   (max_gap_ms: the longest wait between two records read), "sent ok=<0|1> at=<ns>",
//   "released", "producer_message type=<t> data=<hex> at=<monotonic ns>",
//   "zmq_data data=<hex> at=<ns>", "channel_closing", "force_shutdown",
//   "channel_error event=<e> body=<json>", "peer_dead", "closed".
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/consumer.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/hub_module.hpp"
#include "hub/item_queue.hpp"
#include "hub/messenger.hpp"
#include "hub/zmq_context.hpp"
#include "producer_run/run_layout.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::test::run;

// Reports come from the main thread, from the reader thread and from the consumer's callbacks;
// holding this across text, newline and flush keeps each one a whole line.
std::mutex g_out_mu;

void report(const std::string &line) {
    std::lock_guard lk(g_out_mu);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Stdout on a pipe is buffered in blocks, so without the flush a report would sit here while
    // the test waits for it.
    std::fflush(stdout);
}

// The monotonic clock is shared by the processes of one machine, so a time printed here can be
// subtracted from one taken in another process. A reading of 2 s and 5 ns becomes 2000000005.
uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::string to_hex(const void *data, std::size_t len) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Unsigned bytes keep the index within 0 to 15: 0xff gives "ff", where a signed char would
    // shift to a negative index.
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Gives nullopt for an odd length or any character outside 0-9 and a-f, capitals included. An
// empty string is valid and gives an empty value, which is how a command without hex sends an
// empty payload.
std::optional<std::string> from_hex(const std::string &hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "7f" is 7 * 16 + 15 = 127.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

struct Args {
    // Keys keep their leading dashes, so lookups must use "--count", not "count".
    std::map<std::string, std::string> values;
    bool has(const std::string &k) const { return values.count(k) != 0; }
    std::string get(const std::string &k, const std::string &def = {}) const {
        const auto it = values.find(k);
        return it == values.end() ? def : it->second;
    }
    // The default covers a missing option only; a value that does not start with a number makes
    // stoll throw.
    long long num(const std::string &k, long long def) const { return has(k) ? std::stoll(get(k)) : def; }
};

// "--count 40 --hold" becomes {"--count": "40", "--hold": "1"}. Option names are not checked, a
// repeated option keeps its last value, and a last word still lacking its value is dropped.
Args parse_args(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--no-read" || k == "--hold") {
            a.values[k] = "1";
        } else if (i + 1 < argc) {
            // Takes the next word whatever it looks like, and steps over it so that it is not read
            // as a key.
            a.values[k] = argv[++i];
        }
    }
    return a;
}

// What the reader has seen so far; written by the reader thread only.
struct ReadStats {
    // Atomic because the main thread prints these for "stats" while the reader thread is still
    // counting. Each is loaded separately, so a line printed in mid-read may mix the states of
    // neighbouring records.
    std::atomic<uint64_t> records{0};
    std::atomic<uint64_t> first_seq{0};
    std::atomic<uint64_t> last_seq{0};
    std::atomic<uint64_t> gaps{0};     // a seq more than one above the last
    std::atomic<uint64_t> disorder{0}; // a seq not above the last
    std::atomic<uint64_t> bad_payload{0};
    std::atomic<uint64_t> bad_checksum{0};
    std::atomic<uint64_t> bad_flexzone{0};
    std::atomic<uint64_t> t_ns_backwards{0};
    std::atomic<uint64_t> max_gap_ns{0}; // longest wait between two records read, after the first
    // Plain fields, since take() alone touches them, on the reader thread.
    uint64_t last_t_ns = 0;
    uint64_t last_read_ns = 0;

    // Sequence numbers 5, 6, 9, 9 give first=5, last=9, gaps=1 and disorder=1: a gap counts once
    // however many records are missing, and a repeat counts as disorder.
    void take(const Record &r) {
        const uint64_t n = records.load();
        if (n == 0) {
            first_seq = r.seq;
        } else if (r.seq <= last_seq.load()) {
            ++disorder;
        } else if (r.seq != last_seq.load() + 1) {
            ++gaps;
        }
        const uint64_t now = monotonic_ns();
        // The first record is left out: last_read_ns is still 0 then, and the difference would be
        // the whole clock reading.
        if (n != 0 && now - last_read_ns > max_gap_ns.load()) max_gap_ns = now - last_read_ns;
        last_read_ns = now;
        // Equal times pass, and the first record cannot count because last_t_ns starts at 0.
        if (r.t_ns < last_t_ns) ++t_ns_backwards;
        last_t_ns = r.t_ns;
        // Follows the sequence backwards too: after 9 and then 3, a 4 counts as neither gap nor
        // disorder.
        last_seq = r.seq;
        if (!record_payload_ok(r)) ++bad_payload;
        // Stored last, so whoever sees this count finds the other counters already updated for
        // those records in any later load.
        records = n + 1;
    }
    std::string text(hub::QueueReader *queue) const {
        std::string s = "n=" + std::to_string(records.load()) + " first=" + std::to_string(first_seq.load()) +
                        " last=" + std::to_string(last_seq.load()) + " gaps=" + std::to_string(gaps.load()) +
                        " disorder=" + std::to_string(disorder.load()) +
                        " bad_payload=" + std::to_string(bad_payload.load()) +
                        " bad_checksum=" + std::to_string(bad_checksum.load()) +
                        " bad_flexzone=" + std::to_string(bad_flexzone.load()) +
                        " t_back=" + std::to_string(t_ns_backwards.load()) +
                        " max_gap_ms=" + std::to_string(max_gap_ns.load() / 1000000);
        // With no queue, as a null pointer says, the q_ fields are absent from the line rather
        // than zero.
        if (queue != nullptr) {
            const hub::QueueMetrics m = queue->metrics();
            s += " q_gaps=" + std::to_string(m.recv_gap_count) + " q_overflow=" +
                 std::to_string(m.recv_overflow_count) + " q_frame_errors=" + std::to_string(m.recv_frame_error_count);
        }
        return s;
    }
};

// Reads records until stopped: from the data block (checksums and flexzone
// verified per record) or from the ZeroMQ queue.
void read_loop(hub::Consumer &consumer, ReadStats &stats, uint64_t want, bool hold, const std::atomic<bool> &release,
               const std::atomic<bool> &stop) {
    hub::DataBlockConsumer *shm = consumer.shm();
    hub::QueueReader *queue = consumer.queue();
    bool done_reported = false;
    std::unique_ptr<hub::SlotConsumeHandle> held;
    while (!stop.load()) {
        // The handle belongs to this thread, so the command merely sets a flag and the slot is let
        // go here, at the next pass. Clearing hold keeps the next record from being held as well.
        // A "release" that came before any record was held stays set, and the hold then lasts one
        // pass.
        if (held && release.load()) {
            held.reset();
            hold = false;
            report("released");
        }
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (shm != nullptr && consumer.data_transport() == "shm") {
            // The bounded wait brings the loop back to its stop check even when no records arrive.
            auto handle = shm->acquire_consume_slot(50);
            if (!handle) continue;
            if (hold) {
                report("holding slot=" + std::to_string(handle->slot_index()) +
                       " id=" + std::to_string(handle->slot_id()));
                // The held record skips take(), so it is missing from the statistics, and first=
                // is that of a record read after the release.
                held = std::move(handle);
                continue;
            }
            Record r{};
            const auto span = handle->buffer_span();
            // The smaller size guards both sides: a short span leaves the rest of r zero, a long
            // one cannot overrun it.
            std::memcpy(&r, span.data(), std::min(span.size(), sizeof r));
            if (!handle->verify_checksum_slot()) ++stats.bad_checksum;
            const auto fz = handle->flexible_zone_span();
            Flexzone f{};
            std::memcpy(&f, fz.data(), std::min(fz.size(), sizeof f));
            // A zone that is too short, has wrong contents or fails its checksum adds one, even if
            // several of these hold.
            if (fz.size() < sizeof f || !flexzone_ok(f) || !handle->verify_checksum_flexible_zone())
                ++stats.bad_flexzone;
            // The checks that need the handle are done by now; take() works on the local copy, so
            // the slot is not held during the bookkeeping.
            shm->release_consume_slot(*handle);
            stats.take(r);
        } else if (queue != nullptr) {
            const void *item = queue->read_acquire(std::chrono::milliseconds(50));
            if (item == nullptr) continue;
            Record r{};
            std::memcpy(&r, item, std::min(queue->item_size(), sizeof r));
            // The item is copied out first, because the pointer belongs to the queue.
            queue->read_release();
            stats.take(r);
        } else {
            // With neither source the reader thread ends, while the main thread goes on serving
            // commands.
            return;
        }
        // A want of 0 gives no "done" line. Reading goes on after the line, so a later "stats" can
        // show a higher n.
        if (!done_reported && want != 0 && stats.records.load() >= want) {
            done_reported = true;
            report("done " + stats.text(queue));
        }
    }
}

// Returns 2 when the messenger cannot connect, 3 for an unreadable --schema-hash or a refused
// consumer, 4 when start fails, and 0 after an orderly close; the layout test relies on the 3.
int run(const Args &args) {
    hub::Messenger messenger;
    if (!messenger.connect(args.get("--broker"), args.get("--pubkey"))) {
        report("connect_failed messenger");
        return 2;
    }
    const std::string text = kChannelSchemaText;
    const auto digest = crypto::compute_blake2b_array(text.data(), text.size());

    hub::ConsumerOptions o;
    o.channel_name = args.get("--channel");
    // The raw digest bytes, not their hex form; --schema-hash is decoded to raw bytes for the same
    // reason.
    o.expected_schema_hash.assign(reinterpret_cast<const char *>(digest.data()), digest.size());
    // Another layout's hash, for a reader that only holds the ring (--no-read).
    if (args.has("--schema-hash")) {
        const auto hash = from_hex(args.get("--schema-hash"));
        if (!hash) {
            report("connect_failed schema_hash");
            return 3;
        }
        o.expected_schema_hash = *hash;
    }
    o.shared_secret = static_cast<uint64_t>(args.num("--secret", 0));
    // The process id keeps probes that run side by side from sharing a default uid.
    o.consumer_uid = args.get("--uid", "CONS-RUN-" + std::to_string(::getpid()));
    o.consumer_name = args.get("--name", "run-consumer");
    o.timeout_ms = static_cast<int>(args.num("--timeout-ms", 15000));
    o.peer_dead_timeout_ms = static_cast<int>(args.num("--peer-dead-ms", 30000));
    if (args.get("--queue") == "zmq") {
        o.consumer_queue_type = "zmq";
        if (args.has("--zmq-depth")) o.zmq_buffer_depth = static_cast<uint64_t>(args.num("--zmq-depth", 64));
        // The fields of one item in order; read_loop copies the item's bytes straight into a
        // Record, so this list must agree with that layout.
        o.zmq_schema = {{"uint64", 1, 0}, {"uint64", 1, 0}, {"float32", kSampleCount, 0}, {"string", 1, kLabelLength}};
    }
    std::optional<hub::Consumer> consumer = hub::Consumer::connect(messenger, o);
    if (!consumer) {
        report("connect_failed consumer");
        return 3;
    }
    // The callbacks are set before start(), so no event can arrive before its handler is there.
    consumer->on_producer_message([](std::string_view type, std::span<const std::byte> payload) {
        // Taken first, so that neither the hex conversion nor a wait for the output lock counts as
        // latency.
        const uint64_t at = monotonic_ns();
        report("producer_message type=" + std::string(type) + " data=" + to_hex(payload.data(), payload.size()) +
               " at=" + std::to_string(at));
    });
    consumer->on_zmq_data([](std::span<const std::byte> payload) {
        const uint64_t at = monotonic_ns();
        report("zmq_data data=" + to_hex(payload.data(), payload.size()) + " at=" + std::to_string(at));
    });
    consumer->on_channel_closing([] { report("channel_closing"); });
    consumer->on_force_shutdown([] { report("force_shutdown"); });
    consumer->on_channel_error([](const std::string &event, const nlohmann::json &body) {
        report("channel_error event=" + event + " body=" + body.dump());
    });
    consumer->on_peer_dead([] { report("peer_dead"); });
    if (!consumer->start()) {
        report("connect_failed start");
        return 4;
    }
    // The hash shown is the one computed from the test layout, even when --schema-hash replaced it
    // for the connection.
    report("connected transport=" + consumer->data_transport() + " endpoint=" + consumer->zmq_node_endpoint() +
           " shm=" + (consumer->has_shm() ? "1" : "0") + " hash=" + to_hex(digest.data(), digest.size()));

    ReadStats stats;
    std::atomic<bool> stop{false};
    std::atomic<bool> release{false};
    std::thread reader;
    if (!args.has("--no-read"))
        reader = std::thread([&] {
            read_loop(*consumer, stats, static_cast<uint64_t>(args.num("--count", 0)), args.has("--hold"), release,
                      stop);
        });

    // Holds the unfinished tail between reads: "sta" followed by "ts\n" still makes one "stats"
    // command.
    std::string line;
    char buf[4096];
    bool open = true;
    while (open) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // A time-out and an interrupted wait are both simply tried again.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input closes the probe just as "close" does; a last line without its newline is
        // not run.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        // One read may bring several commands, and those behind a "close" are left alone.
        for (std::size_t nl; open && (nl = line.find('\n')) != std::string::npos;) {
            const std::string cmd = line.substr(0, nl);
            line.erase(0, nl + 1);
            const std::size_t sp = cmd.find(' ');
            const std::string verb = cmd.substr(0, sp);
            const std::string rest = sp == std::string::npos ? std::string() : cmd.substr(sp + 1);
            if (verb == "close") {
                open = false;
            } else if (verb == "release") {
                release = true;
            } else if (verb == "stats") {
                report("stats " + stats.text(consumer->queue()));
            } else if (verb == "ctrl") {
                const std::size_t sp2 = rest.find(' ');
                // "ctrl msg 73746f70" sends type "msg" with the bytes "stop"; "ctrl BYE" has no
                // second space and sends an empty payload.
                const auto data = from_hex(sp2 == std::string::npos ? std::string() : rest.substr(sp2 + 1));
                const uint64_t at = monotonic_ns();
                // Bad hex sends nothing but still reports ok=0, so a test can count one "sent"
                // line per command.
                const bool ok = data && consumer->send_ctrl(rest.substr(0, sp2), data->data(), data->size());
                report(std::string("sent ok=") + (ok ? "1" : "0") + " at=" + std::to_string(at));
            } else if (verb == "data") {
                const auto data = from_hex(rest);
                const uint64_t at = monotonic_ns();
                const bool ok = data && consumer->send(data->data(), data->size());
                report(std::string("sent ok=") + (ok ? "1" : "0") + " at=" + std::to_string(at));
            }
        }
    }
    // The reader uses the consumer and stats by reference, so it must be joined before either goes
    // away. A record still held needs no "release": its handle is destroyed when read_loop
    // returns.
    stop = true;
    if (reader.joinable()) reader.join();
    report("final " + stats.text(consumer->queue()));
    consumer->close();
    // Destroys the consumer while the messenger it was connected through still exists, and before
    // "closed" is printed.
    consumer.reset();
    report("closed");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const Args args = parse_args(argc, argv);
    int rc = 0;
    {
        std::vector<utils::ModuleDef> modules;
        modules.push_back(utils::Logger::GetLifecycleModule());
        modules.push_back(hub::GetZMQContextModule());
        modules.push_back(crypto::GetLifecycleModule());
        modules.push_back(hub::GetLifecycleModule());
        // The inner block ends the guard's life before main returns, and after run() has destroyed
        // its messenger and consumer, which need these modules.
        utils::LifecycleGuard guard(std::move(modules));
        rc = run(args);
    }
    return rc;
}
