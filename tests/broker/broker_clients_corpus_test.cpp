// The broker_clients fuzz target's corpus through its entry point: the broker
// in this process at max_connections 1, each input sent through a connection
// it refuses and through the one it serves, which must still be answered.
#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"

namespace {

TEST(BrokerClientsFuzzCorpus, Replays) { quorvane::test::replay_fuzz_corpus("broker_clients", LLVMFuzzerTestOneInput); }

} // namespace
