// quorvane-demo-consumer as a child process: a bad command line ends it with
// one line and exit 1; against a live channel it reads every record in order,
// decodes them by the producer's layouts, checks the flexible zone and
// presents the channel schema hash (a wrong one is refused by the broker);
// without the channel's data block it says why and exits 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/data_block_consumer.hpp"
#include "hub/data_block_header.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/messenger.hpp"
#include "hub/item_queue.hpp"
#include "hub/producer.hpp"
#include "hub/zmq_queue.hpp"
#include "support/live_hub.hpp"
#include "support/program_runner.hpp"
#include "record_layout.hpp"
#include "scripting/python/schema_spec.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/crypto_utils.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

ProgramResult run_demo(const std::vector<std::string> &args) {
    return run_program(QUORVANE_DEMO_CONSUMER_EXE, ProgramRun{.args = args});
}

// A live row's run: the demo's own waits (--timeout-ms, --duration) end
// within the row's time, and it is killed only after them.
ProgramResult run_demo(const std::vector<std::string> &args, const RowBudget &budget) {
    return run_program(QUORVANE_DEMO_CONSUMER_EXE, ProgramRun{.args = args, .limit = budget.left_for_child(300s)});
}

// --timeout-ms for a wait of `bound` (scaled) within the row's time.
std::string timeout_ms(const RowBudget &budget, std::chrono::milliseconds bound) {
    return std::to_string(std::max<std::int64_t>(1, budget.left(bound).count()));
}

// --duration (seconds) the same way.
std::string duration_s(const RowBudget &budget, std::chrono::milliseconds bound) {
    return std::to_string(std::max<std::int64_t>(1, budget.left(bound).count() / 1000));
}

struct ArgCase {
    std::vector<std::string> args;
    const char *message;
};

TEST(DemoConsumerArgs, BadCommandLinesEndWithOneLineAndExit1) {
    const std::string hex64(64, 'a');
    const ArgCase cases[] = {
        {{}, "no channel given"},
        {{"--channel", "c"}, "no broker given"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--channel"}, "--channel needs a value"},
        {{"--channel", ""}, "--channel needs a value"},
        {{"--hub-dir", "h", "--broker", "tcp://127.0.0.1:1", "--channel", "c"}, "not both"},
        {{"--broker-pubkey", std::string(40, 'k'), "--channel", "c", "--hub-dir", "h"}, "--broker-pubkey needs --broker"},
        {{"--broker", "tcp://127.0.0.1:1", "--broker-pubkey", "short", "--channel", "c"}, "40-character"},
        {{"--schema-hash", hex64.substr(1)}, "64 hexadecimal digits"},
        {{"--schema-hash", std::string(63, 'a') + "g"}, "64 hexadecimal digits"},
        {{"--count", "-1"}, "--count needs an unsigned number"},
        {{"--print", "3x"}, "--print needs an unsigned number"},
        {{"--shm-secret", "18446744073709551616"}, "--shm-secret needs an unsigned number"},
        {{"--duration", "nan"}, "--duration needs a number of seconds"},
        {{"--duration", "-2"}, "--duration needs a number of seconds"},
        {{"--timeout-ms", "0"}, "--timeout-ms needs a number from 1"},
    };
    for (const ArgCase &c : cases) {
        const ProgramResult r = run_demo(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(see --help)"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(DemoConsumerArgs, FilesThatCannotBeReadAreNamed) {
    TempDir dir;
    const ProgramResult missing = run_demo({"--producer-config", (dir.path() / "none.json").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos) << missing.err;

    write_file(dir.path() / "bad.json", R"({"producer": {}, "channel": "c", "slot_schema": {"fields": []}})");
    const ProgramResult bad = run_demo({"--producer-config", (dir.path() / "bad.json").string(), "--broker", "tcp://127.0.0.1:1"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("'fields' array must not be empty"), std::string::npos) << bad.err;

    // The hub directory named by the config has no hub.json.
    write_file(dir.path() / "nohub.json", R"({"producer": {}, "channel": "c", "hub_dir": "nohub"})");
    const ProgramResult nohub = run_demo({"--producer-config", (dir.path() / "nohub.json").string()});
    EXPECT_EQ(nohub.exit_code, 1);
    EXPECT_NE(nohub.err.find("hub.json"), std::string::npos) << nohub.err;

    const ProgramResult help = run_demo({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
}

// producer.json is read by the producer's own reader: what the producer
// refuses, the demo refuses with the same line, before it connects anywhere.
TEST(DemoConsumerArgs, ProducerConfigIsRefusedAsTheProducerRefusesIt) {
    struct Case {
        const char *what;
        const char *members; // after "producer" and "channel" unless it sets them
        const char *refusal;
    };
    const Case cases[] = {
        {"numeric transport", R"("channel": "c", "transport": 5)",
         "Producer config: 'transport' must be a string, got 5"},
        {"transport in capitals", R"("channel": "c", "transport": "ZMQ")",
         "Producer config: invalid 'transport': 'ZMQ' (expected 'shm' or 'zmq')"},
        {"secret as text", R"("channel": "c", "shm": {"secret": "12345"})",
         "Producer config: 'shm.secret' must be an integer from 0 to 18446744073709551615, got \"12345\""},
        {"numeric channel", R"("channel": 7)", "Producer config: 'channel' must be a string, got 7"},
        {"channel with a bidi control", "\"channel\": \"ab\xe2\x80\xae" "cd\"",
         "Producer config: 'channel' must be a string of at most 256 bytes without control or bidirectional-override "
         "characters, got \"ab\\u202ecd\""},
        {"member given twice", R"("channel": "c", "shm": {"secret": "x", "secret": 5})",
         "Producer config: member 'shm.secret' is given more than once"},
        {"field name with NUL", R"("channel": "c", "slot_schema": {"fields": [{"name": "a\u0000b", "type": "int8"}]})",
         "Producer config: 'slot_schema.fields[0].name' must be a string of at most 256 bytes without control or "
         "bidirectional-override characters, got \"a\\u0000b\""},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = std::string(R"({"producer": {"uid": "PROD-DEMOTEST-00000001"}, )") + c.members + "}";
        write_file(dir.path() / "producer.json", text);
        const std::string path = (dir.path() / "producer.json").string();
        const ProgramResult r = run_demo({"--producer-config", path, "--broker", "tcp://127.0.0.1:1"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, std::string("quorvane-demo-consumer: ") + c.refusal + "\n");
        const ProgramResult producer = run_program(QUORVANE_PRODUCER_EXE, {.args = {"--config", path, "--validate"}});
        EXPECT_EQ(producer.exit_code, 1);
        EXPECT_EQ(producer.err, std::string("Config error: ") + c.refusal + "\n");
    }
}

// The record of the channel: seq uint64, t_ns uint64, samples float32 x 16,
// label string 16 (96 bytes, no padding); flexible zone: rate_hz float64.
constexpr const char *kCanonicalText =
    "slot:seq:uint64:1:0|t_ns:uint64:1:0|samples:float32:16:0|label:string:1:16|fz:rate_hz:float64:1:0";
constexpr size_t kRecordSize = 96;
constexpr uint64_t kSecret = 0x5EC2E7DE30ULL;
constexpr uint64_t kRecords = 40;
// No row waits for a channel to time out: a producer starved of CPU, whose
// beats come late, must never lose its channel.
constexpr int kChannelTimeoutS = kQuietChannelTimeoutS;

// `zmq_endpoint` empty: the shared-memory transport.
nlohmann::json producer_json(const std::string &channel, const std::string &zmq_endpoint = {}) {
    using nlohmann::json;
    json doc{{"producer", {{"uid", "PROD-DEMOTEST-00000001"}}},
                {"channel", channel},
                {"shm", {{"secret", kSecret}}},
                {"slot_schema",
                 {{"fields", json::array({{{"name", "seq"}, {"type", "uint64"}},
                                          {{"name", "t_ns"}, {"type", "uint64"}},
                                          {{"name", "samples"}, {"type", "float32"}, {"count", 16}},
                                          {{"name", "label"}, {"type", "string"}, {"length", 16}}})}}},
                {"flexzone_schema", {{"fields", json::array({{{"name", "rate_hz"}, {"type", "float64"}}})}}}};
    if (!zmq_endpoint.empty()) {
        doc["transport"] = "zmq";
        doc["zmq_out_endpoint"] = zmq_endpoint;
        doc["shm"]["enabled"] = false;
    }
    return doc;
}

// One record as the producer's ctypes view lays it out.
void fill_record(std::byte *rec, uint64_t seq) {
    std::memset(rec, 0, kRecordSize);
    const uint64_t t = seq * 1000;
    const float first = 0.5f * static_cast<float>(seq);
    std::memcpy(rec, &seq, 8);
    std::memcpy(rec + 8, &t, 8);
    std::memcpy(rec + 16, &first, 4);
    std::memcpy(rec + 80, "rec", 3);
}

// The channel's producer options: the layout above over shared memory or,
// with `zmq_endpoint`, over the ZeroMQ item queue.
hub::ProducerOptions channel_options(const std::string &channel, const std::string &zmq_endpoint = {}) {
    hub::ProducerOptions o;
    o.channel_name = channel;
    o.has_shm = true;
    o.shm_config.policy = hub::DataBlockPolicy::RingBuffer;
    o.shm_config.consumer_sync_policy = hub::ConsumerSyncPolicy::Sequential;
    o.shm_config.physical_page_size = hub::system_page_size();
    o.shm_config.logical_unit_size = kRecordSize;
    o.shm_config.ring_buffer_capacity = 4;
    o.shm_config.shared_secret = kSecret;
    o.shm_config.flexible_zone_size = 4096;
    o.timeout_ms = scaled_ms(5000); // the CURVE handshake alone may take seconds under load
    const auto digest = crypto::compute_blake2b_array(kCanonicalText, std::strlen(kCanonicalText));
    o.schema_hash.assign(reinterpret_cast<const char *>(digest.data()), digest.size());
    if (!zmq_endpoint.empty()) {
        o.has_shm = false;
        o.data_transport = "zmq";
        o.zmq_node_endpoint = zmq_endpoint;
        o.zmq_overflow_policy = hub::OverflowPolicy::Block; // nothing lost before the PULL connects
        o.zmq_schema = {{"uint64", 1, 0}, {"uint64", 1, 0}, {"float32", 16, 0}, {"string", 1, 16}};
    }
    return o;
}

// A hub::Producer with the layout above, in a forked child: waits for one
// consumer, sets the flexible zone (shared memory), writes kRecords records
// to the data block or, with `zmq_endpoint`, to the ZeroMQ item queue, then
// waits for the consumer to leave and closes; with `close_at_once`, closes as
// soon as the records are written. Its waits end within the row's time.
pid_t spawn_producer(const LiveHub &hub, const RowBudget &budget, const std::string &channel,
                     const std::string &zmq_endpoint = {}, bool close_at_once = false) {
    const std::string endpoint = hub.endpoint();
    const std::string key = hub.key();
    return spawn_logged_scenario(
        [=](const ScenarioLog &) {
            hub::Messenger messenger;
            ASSERT_TRUE(messenger.connect(endpoint, key));
            const bool zmq = !zmq_endpoint.empty();
            auto p = hub::Producer::create(messenger, channel_options(channel, zmq_endpoint));
            ASSERT_TRUE(p.has_value());
            std::atomic<int> joined{0};
            std::atomic<int> left{0};
            p->on_consumer_joined([&](const std::string &) { ++joined; });
            p->on_consumer_left([&](const std::string &) { ++left; });
            ASSERT_TRUE(p->start());
            if (!zmq) {
                const double rate = 250.0;
                std::memcpy(p->shm()->flexible_zone_span().data(), &rate, sizeof rate);
                ASSERT_TRUE(p->shm()->update_checksum_flexible_zone());
            }
            ASSERT_TRUE(eventually([&] { return joined.load() >= 1; }, budget.until(60s), 10ms));
            std::this_thread::sleep_for(200ms);
            for (uint64_t seq = 0; seq < kRecords; ++seq) {
                if (zmq) {
                    hub::QueueWriter *q = p->queue();
                    ASSERT_NE(q, nullptr);
                    ASSERT_EQ(q->item_size(), kRecordSize);
                    void *item = q->write_acquire(budget.left(30s));
                    ASSERT_NE(item, nullptr);
                    fill_record(static_cast<std::byte *>(item), seq);
                    q->write_commit();
                    continue;
                }
                auto slot = p->shm()->acquire_write_slot(static_cast<int>(budget.left(30s).count()));
                ASSERT_TRUE(slot);
                fill_record(slot->buffer_span().data(), seq);
                ASSERT_TRUE(slot->commit(kRecordSize));
                ASSERT_TRUE(p->shm()->release_write_slot(*slot));
            }
            if (!close_at_once) {
                EXPECT_TRUE(eventually([&] { return left.load() >= 1; }, budget.until(60s), 10ms));
            }
            p->close();
        },
        ScenarioSetup().with_zmq_context().with_hub().echoing_log(LogEcho::OnFailure));
}

// A named schema of the library (outside text) may name a field with any
// character: the demo shows the name escaped, so a record's line can be
// neither reordered nor cut.
TEST(DemoConsumerLayout, FieldNamesAreShownEscaped) {
    scripting::SchemaSpec spec;
    spec.has_schema = true;
    spec.fields.push_back({.name = "ab\xe2\x80\xae" "cd", .type_str = "uint8", .count = 1, .length = 0});
    spec.fields.push_back({.name = std::string("n\0ul", 4), .type_str = "uint8", .count = 1, .length = 0});
    const demo::RecordLayout layout = demo::layout_of(spec);
    const std::vector<std::byte> bytes{std::byte{7}, std::byte{9}};
    EXPECT_EQ(demo::format_record(layout, bytes), "ab\\xe2\\x80\\xaecd=7 n\\x00ul=9");
}

// A numpy record is one array, or a structure of fields: its size is what the
// producer writes (the ZeroMQ item size as well), and its elements are printed.
TEST(DemoConsumerLayout, NumpyRecordsAreOneArray) {
    struct Case {
        const char *dtype;
        std::vector<int64_t> shape;
        size_t size; // 0: not printable, no fields
        std::vector<uint8_t> bytes;
        const char *text;
    };
    const auto f32 = [](std::initializer_list<float> v) {
        std::vector<uint8_t> out(v.size() * 4);
        std::memcpy(out.data(), std::data(v), out.size());
        return out;
    };
    const auto record = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const std::vector<uint8_t> &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        {"float32", {4}, 16, f32({1.5f, 2, 0, -3}), "array=[1.5, 2, 0, -3]"},
        {"<f4", {2, 3}, 24, f32({1, 2, 3, 4, 5, 6}), "array=[1, 2, 3, 4, ... (6)]"},
        {"int16", {}, 2, {0xff, 0xff}, "array=-1"},
        {"u1", {3}, 3, {7, 8, 9}, "array=[7, 8, 9]"},
        {"?", {2}, 2, {1, 0}, "array=[true, false]"},
        {"=i8", {1}, 8, {5, 0, 0, 0, 0, 0, 0, 0}, "array=5"},
        {">f4", {4}, 0, {1, 2}, "bytes=0102"},
        {"S16", {}, 0, {0x61}, "bytes=61"},
        {"float64", {1LL << 40, 1LL << 40}, 0, {}, "bytes="},
        // Structured records: fields f0, f1, ... packed as numpy lays out a
        // comma-separated dtype; a shape repeats the whole record.
        {"u8,(4,)f4", {}, 24, record({{5, 0, 0, 0, 0, 0, 0, 0}, f32({1.5f, 2, 0, -3})}),
         "f0=5 f1=[1.5, 2, 0, -3]"},
        {"u1, <f4", {2}, 10, record({{9}, f32({0.25f}), {0, 0, 0, 0, 0}}), "f0=9 f1=0.25"},
        {"i2,(2,2)u1", {}, 6, {0xfe, 0xff, 1, 2, 3, 4}, "f0=-2 f1=[1, 2, 3, 4]"},
        {"u8,S4", {}, 0, {0x61}, "bytes=61"},
        {"u8,(4,f4", {}, 0, {0x61}, "bytes=61"},
    };
    for (const Case &c : cases) {
        nlohmann::json schema{{"expose_as", "numpy_array"}, {"dtype", c.dtype}};
        if (!c.shape.empty()) schema["shape"] = c.shape;
        const demo::RecordLayout layout = demo::layout_of(scripting::parse_schema_json(schema));
        EXPECT_EQ(layout.size, c.size) << c.dtype;
        EXPECT_EQ(layout.fields.empty(), c.size == 0) << c.dtype;
        const auto *data = reinterpret_cast<const std::byte *>(c.bytes.data());
        EXPECT_EQ(demo::format_record(layout, {data, c.bytes.size()}), c.text) << c.dtype;
    }
}

TEST(DemoConsumerLive, ReadsEveryRecordDecodedAndRefusesAWrongSchemaHash) {
    const RowBudget budget;
    TempDir dir;
    const std::string channel = "demo.t" + std::to_string(::getpid());
    write_file(dir.path() / "producer.json", producer_json(channel).dump(2));
    LiveHub hub(true, kChannelTimeoutS);
    const pid_t producer = spawn_producer(hub, budget, channel);

    const std::vector<std::string> base{"--broker", hub.endpoint(), "--broker-pubkey", hub.key(),
                                        "--producer-config", (dir.path() / "producer.json").string()};
    // A hash other than the channel's: the broker's discovery refuses it.
    // The demo waits for the starting producer's registration as long as the
    // row's time allows, so only the hash can be refused; the refusal itself
    // comes at once.
    std::vector<std::string> wrong = base;
    wrong.insert(wrong.end(), {"--schema-hash", std::string(64, '0'), "--timeout-ms", timeout_ms(budget, 60s)});
    const ProgramResult refused = run_demo(wrong, budget);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("cannot attach to channel"), std::string::npos) << refused.err;

    // A channel the broker never lists: the wait ends at the time-out.
    const ProgramResult absent = run_demo({"--broker", hub.endpoint(), "--broker-pubkey", hub.key(), "--channel",
                                           channel + ".absent", "--timeout-ms", "300"},
                                          budget);
    EXPECT_EQ(absent.exit_code, 1) << absent.out << absent.err;
    EXPECT_NE(absent.err.find("was not registered within 300 ms"), std::string::npos) << absent.err;

    std::vector<std::string> args = base;
    args.insert(args.end(), {"--count", std::to_string(kRecords), "--print", "2", "--duration", duration_s(budget, 60s),
                             "--timeout-ms", timeout_ms(budget, 30s)});
    const ProgramResult r = run_demo(args, budget);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("flexzone: rate_hz=250\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": seq=0 t_ns=0 samples=[0, 0, 0, 0, ... (16)] label=\"rec\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": seq=1 t_ns=1000 samples=[0.5, 0, 0, 0, ... (16)] label=\"rec\"\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("seq=2 "), std::string::npos) << r.out; // --print 2
    EXPECT_NE(r.out.find("count reached; 40 records in"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 skipped, 0 failed checks"), std::string::npos) << r.out;

    const ChildResult done = wait_child_for(producer, budget.left_for_child(60s));
    EXPECT_TRUE(done.exited && done.exit_code == 0) << done.output;
    ::shm_unlink(channel.c_str());
}

// The producer closes the channel while the consumer reads on: the hub
// forgets the channel with its consumers, so the consumer's end withdraws
// nothing and says nothing of a failed deregistration.
TEST(DemoConsumerLive, ChannelClosedByItsProducerEndsTheConsumerWithoutAFailedDeregistration) {
    const RowBudget budget;
    TempDir dir;
    const std::string channel = "demo.c" + std::to_string(::getpid());
    write_file(dir.path() / "producer.json", producer_json(channel).dump(2));
    LiveHub hub(true, kChannelTimeoutS);
    const pid_t producer = spawn_producer(hub, budget, channel, {}, true);
    const ProgramResult r =
        run_demo({"--broker", hub.endpoint(), "--broker-pubkey", hub.key(), "--producer-config",
                  (dir.path() / "producer.json").string(), "--print", "0", "--duration", duration_s(budget, 120s),
                  "--timeout-ms", timeout_ms(budget, 30s)},
                 budget);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("channel closed by the producer"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("deregister_consumer('" + channel + "') failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not registered"), std::string::npos) << r.err;
    const ChildResult done = wait_child_for(producer, budget.left_for_child(60s));
    EXPECT_TRUE(done.exited && done.exit_code == 0) << done.output;
    ::shm_unlink(channel.c_str());
}

// A channel whose data block serves the limit of live readers already (its
// producer's process holds all of them), in a forked child: `ready` is
// written once they are attached; the child waits to be killed.
pid_t spawn_full_channel(const LiveHub &hub, const std::string &channel, const std::filesystem::path &ready) {
    const std::string endpoint = hub.endpoint();
    const std::string key = hub.key();
    return spawn_logged_scenario(
        [=](const ScenarioLog &) {
            hub::Messenger messenger;
            ASSERT_TRUE(messenger.connect(endpoint, key));
            auto p = hub::Producer::create(messenger, channel_options(channel));
            ASSERT_TRUE(p.has_value());
            ASSERT_TRUE(p->start());
            std::vector<std::unique_ptr<hub::DataBlockConsumer>> readers;
            for (uint32_t i = 0; i < hub::kMaxConsumerHeartbeats; ++i) {
                readers.push_back(hub::find_datablock_consumer_impl(p->channel_handle().shm_name(), kSecret, nullptr,
                                                                    nullptr, nullptr, nullptr, nullptr));
                ASSERT_TRUE(readers.back());
            }
            write_file(ready, "");
            std::this_thread::sleep_for(scaled(120s));
        },
        ScenarioSetup().with_zmq_context().with_hub().echoing_log(LogEcho::OnFailure));
}

// A consumer that gets no data block has nothing to read: it says why (the
// block's reader limit, a wrong secret) and exits 1 instead of waiting.
TEST(DemoConsumerLive, NoDataBlockIsNamedAndEndsTheConsumer) {
    const RowBudget budget;
    TempDir dir;
    const std::string channel = "demo.f" + std::to_string(::getpid());
    write_file(dir.path() / "producer.json", producer_json(channel).dump(2));
    LiveHub hub(true, kChannelTimeoutS);
    ChildGuard full(spawn_full_channel(hub, channel, dir.path() / "ready"));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "ready"); }, budget.until(60s)));

    struct Case {
        std::vector<std::string> extra;
        const char *why;
    };
    const Case cases[] = {
        {{}, "the block's limit of 8 attached readers is reached"},
        {{"--shm-secret", "12345"}, "a wrong shm secret"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--broker", hub.endpoint(), "--broker-pubkey", hub.key(), "--producer-config",
                                      (dir.path() / "producer.json").string(), "--timeout-ms", timeout_ms(budget, 30s)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramResult r = run_demo(args, budget);
        EXPECT_EQ(r.exit_code, 1) << c.why << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("channel '" + channel + "': no data block attached: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("attached to '"), std::string::npos) << r.out;
    }
    full.kill_and_reap();
    ::shm_unlink(channel.c_str());
}

// The "zmq" transport: records come through the endpoint's item queue, whose
// items carry the schema tag the consumer's hash must match.
TEST(DemoConsumerLive, ReadsEveryRecordOverZeroMq) {
    const RowBudget budget;
    TempDir dir;
    const std::string channel = "demo.z" + std::to_string(::getpid());
    const std::string endpoint = "ipc://" + (dir.path() / "out.ipc").string();
    write_file(dir.path() / "producer.json", producer_json(channel, endpoint).dump(2));
    LiveHub hub(false, kChannelTimeoutS);
    const pid_t producer = spawn_producer(hub, budget, channel, endpoint);
    const ProgramResult r = run_demo({"--broker", hub.endpoint(), "--producer-config",
                                      (dir.path() / "producer.json").string(), "--count", std::to_string(kRecords),
                                      "--print", "1", "--duration", duration_s(budget, 60s), "--timeout-ms",
                                      timeout_ms(budget, 30s)},
                                     budget);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("(zmq, schema hash "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("#0: seq=0 t_ns=0 samples=[0, 0, 0, 0, ... (16)] label=\"rec\"\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("count reached; 40 records in"), std::string::npos) << r.out << r.err << hub.log();
    EXPECT_NE(r.out.find("0 skipped, 0 failed checks"), std::string::npos) << r.out;
    const ChildResult done = wait_child_for(producer, budget.left_for_child(60s));
    EXPECT_TRUE(done.exited && done.exit_code == 0) << done.output;
}

} // namespace
} // namespace quorvane::test
