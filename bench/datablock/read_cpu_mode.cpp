// bench_datablock --read-cpu [rounds] [reads] [readers]: the CPU one read
// of a 64 B record costs the reading thread (CLOCK_THREAD_CPUTIME_ID), with
// 1 and with 4 readers (or only `readers`), each reading `reads` times per
// round (2,000,000).
//
// Instructions per read, as callgrind counts them: the whole run's count
// with one reader for N reads and for 2N reads; the difference over N is
// one read, the setup cancels:
//   valgrind --tool=callgrind bench_datablock --read-cpu 1 N 1
// bench_datablock_shared runs the same mode through the shared library.
//
// One process: a writer fills a ring of 8 slots once and stops; each reader
// thread attaches its own consumer and reads the 8 committed ids round and
// round (acquire by id, copy the record out, release) for a fixed number of
// reads. Without a writer running, the figure is the read path's own cost:
// the acquisition, the slot protocol, the bookkeeping of holds and the
// release, plus, with 4 readers, the sharing of the slot records' cache
// lines among the cores. Each round prints the mean over the readers of
// (thread CPU / reads); the median of the rounds closes the run. Run the
// binaries to compare in turn (interleaved), on a machine as quiet as can be
// had: the load average is printed before and after.
#include "read_cpu_mode.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::bench {

namespace {

namespace hub = quorvane::hub;
namespace utils = quorvane::utils;

constexpr uint64_t kReadCpuSecret = 0x7eadc0de5ec12e7ULL;
constexpr size_t kRecordSize = 64;
constexpr uint32_t kSlots = 8;
constexpr uint64_t kDefaultReadsPerThread = 2'000'000;

uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// One reader thread: CPU ns per read, or a negative value on a failed read.
double reader_thread(const std::string &name, int index, uint64_t reads, std::atomic<int> &ready,
                     std::atomic<bool> &go) {
    auto c = hub::find_datablock_consumer_impl(name, kReadCpuSecret, nullptr, nullptr, nullptr, "BENCH-CPU-READER",
                                               ("reader " + std::to_string(index)).c_str());
    ready.fetch_add(1);
    if (!c) {
        return -1;
    }
    while (!go.load(std::memory_order_acquire)) {
        cpu_relax();
    }
    std::byte dst[kRecordSize];
    const uint64_t t0 = thread_cpu_ns();
    for (uint64_t i = 0; i < reads; ++i) {
        auto h = c->acquire_consume_slot(i % kSlots, 0);
        if (!h || !h->read(dst, kRecordSize, 0) || !c->release_consume_slot(*h)) {
            return -1;
        }
    }
    return static_cast<double>(thread_cpu_ns() - t0) / static_cast<double>(reads);
}

// One round with `readers` threads: mean CPU ns per read, negative on failure.
double one_round(int readers, int round, uint64_t reads) {
    const std::string name = "/qvr_bench_cpu_" + std::to_string(getpid()) + "_" + std::to_string(readers) + "_" +
                             std::to_string(round);
    hub::DataBlockConfig cfg;
    cfg.shared_secret = kReadCpuSecret;
    cfg.physical_page_size = hub::system_page_size();
    cfg.logical_unit_size = kRecordSize;
    cfg.ring_buffer_capacity = kSlots;
    cfg.policy = hub::DataBlockPolicy::RingBuffer;
    cfg.consumer_sync_policy = hub::ConsumerSyncPolicy::Latest_only;
    cfg.checksum_policy = hub::ChecksumPolicy::None;
    cfg.hub_name = "bench hub";
    cfg.producer_name = "bench writer";
    auto p = hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, cfg, nullptr, nullptr);
    if (!p) {
        return -1;
    }
    for (uint32_t i = 0; i < kSlots; ++i) {
        auto h = p->acquire_write_slot(1000);
        if (!h) {
            return -1;
        }
        std::memset(h->buffer_span().data(), static_cast<int>(i), kRecordSize);
        if (!h->commit(kRecordSize) || !p->release_write_slot(*h)) {
            return -1;
        }
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> per_read(static_cast<size_t>(readers), -1);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] { per_read[static_cast<size_t>(r)] = reader_thread(name, r, reads, ready, go); });
    }
    while (ready.load() < readers) {
        std::this_thread::yield();
    }
    go.store(true, std::memory_order_release);
    for (auto &t : threads) {
        t.join();
    }
    double sum = 0;
    for (const double v : per_read) {
        if (v < 0) {
            return -1;
        }
        sum += v;
    }
    return sum / readers;
}

} // namespace

int run_read_cpu_mode(int argc, char **argv) {
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const uint64_t reads = argc > 3 ? std::max<uint64_t>(1, std::strtoull(argv[3], nullptr, 10)) : kDefaultReadsPerThread;
    const int only_readers = argc > 4 ? std::atoi(argv[4]) : 0;
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    modules.push_back(crypto::GetLifecycleModule());
    modules.push_back(hub::GetLifecycleModule());
    utils::LifecycleGuard guard(std::move(modules));
    utils::Logger::instance().set_logfile("/dev/null");
    std::printf("read CPU per 64 B record (CLOCK_THREAD_CPUTIME_ID, ns per read, mean over readers); load average %s\n",
                load_average().c_str());
    bool ok = true;
    for (const int readers : {1, 4}) {
        if (only_readers != 0 && readers != only_readers) {
            continue;
        }
        std::vector<double> got;
        std::printf("%d reader%s:", readers, readers == 1 ? " " : "s");
        for (int round = 0; round < rounds; ++round) {
            const double ns = one_round(readers, round, reads);
            ok = ok && ns > 0;
            got.push_back(ns);
            std::printf(" %7.2f", ns);
            std::fflush(stdout);
        }
        std::sort(got.begin(), got.end());
        std::printf("   median %7.2f ns\n", got[got.size() / 2]);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    return ok ? 0 : 1;
}

} // namespace quorvane::bench
