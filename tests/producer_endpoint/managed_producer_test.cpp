// hub::ManagedProducer as a lifecycle module.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hub/hub_module.hpp"
#include "hub/managed_producer.hpp"
#include "hub/zmq_context.hpp"
#include "support/producer_fixture.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ManagedProducer;
namespace test = quorvane::test;
namespace utils = quorvane::utils;
using test::ChannelBroker;
using test::ConnectedMessenger;
using test::ScenarioLog;

// The definition itself: name, the hub module as its one dependency, both
// callbacks and the 10000 ms shut-down limit. Building it starts nothing.
TEST(ManagedProducer, ModuleDefinition) {
    test::run_producer_scenario([](const ScenarioLog &) {
        // This messenger is never connected, which is enough here: making the definition needs no
        // broker.
        quorvane::hub::Messenger messenger;
        ManagedProducer mp(messenger, test::options_for("temp"));
        auto def = mp.get_module_def();
        // The definition keeps its contents private, so the test reads them through the
        // lifecycle's internal accessor.
        const auto *impl = utils::lifecycle_internal::ModuleDefAccess::impl(def);
        ASSERT_NE(impl, nullptr);
        // The module name is a fixed prefix followed by the channel name, so two producers for the
        // same channel would share one name.
        EXPECT_EQ(impl->name, "quorvane::hub::Producer::temp");
        EXPECT_EQ(impl->dependencies, std::vector<std::string>{"quorvane::hub::DataExchangeHub"});
        EXPECT_TRUE(impl->startup);
        EXPECT_TRUE(impl->shutdown);
        EXPECT_EQ(impl->shutdown_timeout, 10000ms);
        EXPECT_FALSE(impl->is_persistent);
        EXPECT_FALSE(mp.is_initialized());
    });
}

TEST(ManagedProducer, LoadsAsADynamicModuleAndShutsDownClosed) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ManagedProducer mp(m.messenger, test::options_for("temp"));
        EXPECT_EQ(mp.module_name(), "quorvane::hub::Producer::temp");
        EXPECT_FALSE(mp.is_initialized());
        // Before the start-up callback has run there is no producer to return, so get() throws and
        // does not hand out an unusable reference.
        try {
            mp.get();
            ADD_FAILURE() << "get() before start";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "ManagedProducer::get(): not initialized (lifecycle not started?)");
        }
        // A move re-points the registration: callbacks reach the new object only.
        ManagedProducer other(m.messenger, test::options_for("temp"));
        auto &lm = utils::LifecycleManager::instance();
        // The definition is registered while the object is still called other, and the move comes
        // after that. The lifecycle knows only the module name, so the name must lead to the new
        // address by the time load_module runs the start-up.
        ASSERT_TRUE(lm.register_dynamic_module(other.get_module_def()));
        ManagedProducer moved(std::move(other));
        ASSERT_TRUE(lm.load_module("quorvane::hub::Producer::temp"));
        EXPECT_TRUE(broker.broker.wait_for("REG_REQ", 1, 5s));
        // The start-up must not have touched the object that was moved from.
        EXPECT_FALSE(other.is_initialized());
        ASSERT_TRUE(moved.is_initialized());
        EXPECT_TRUE(moved.get().is_running());
        ASSERT_TRUE(lm.unload_module("quorvane::hub::Producer::temp"));
        // The checks on the closed state need the shut-down callback to have finished, so the test
        // waits for the unload before looking at the producer.
        lm.wait_for_unload("quorvane::hub::Producer::temp", test::scaled(15000ms));
        // Shutting down closes the producer but does not discard it: get() still returns it
        // without throwing, and it reports itself as neither valid nor running.
        EXPECT_TRUE(moved.is_initialized());
        EXPECT_FALSE(moved.get().is_valid());
        EXPECT_FALSE(moved.get().is_running());
        EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
    });
}

TEST(ManagedProducer, DestroyedFirstLeavesNothingForTheShutdown) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        auto &lm = utils::LifecycleManager::instance();
        {
            // The inner block ends the ManagedProducer while the lifecycle still has its module
            // loaded, the reverse of the usual order.
            ManagedProducer mp(m.messenger, test::options_for("first"));
            ASSERT_TRUE(lm.register_dynamic_module(mp.get_module_def()));
            ASSERT_TRUE(lm.load_module("quorvane::hub::Producer::first"));
            ASSERT_TRUE(mp.get().is_running());
        } // closes the endpoint and removes the registry entry
        EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
        // The unload still calls the shut-down callback by name, but the name no longer leads to
        // an object, so the callback must return without touching freed memory.
        ASSERT_TRUE(lm.unload_module("quorvane::hub::Producer::first"));
        lm.wait_for_unload("quorvane::hub::Producer::first", test::scaled(15000ms));
        // The one request came from the destructor; a second would mean that the shut-down had
        // closed the endpoint again.
        EXPECT_EQ(broker.count("DEREG_REQ"), 1u);
    });
}

// A move assignment gives up the assigned object's own registry entry and
// takes over the source's: the source's start-up and shut-down reach the
// assigned object, its own old name reaches nothing.
TEST(ManagedProducer, MoveAssignmentTakesOverTheSourcesEntry) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        const std::string own = test::unique_channel("own");
        const std::string taken = test::unique_channel("taken");
        ManagedProducer target(m.messenger, test::options_for(own));
        ManagedProducer source(m.messenger, test::options_for(taken));
        (void)target.get_module_def();
        (void)source.get_module_def();
        // Both definitions have been requested by now, so both names have a registry entry and the
        // assignment has one to give up and one to take over.
        target = std::move(source);
        EXPECT_EQ(target.module_name(), "quorvane::hub::Producer::" + taken);
        // The static callbacks are called directly with the module name, as the lifecycle would
        // do, which lets the test try a name that should no longer reach an object. Nothing may
        // start and no registration may be sent to the broker.
        ManagedProducer::s_startup(("quorvane::hub::Producer::" + own).c_str());
        EXPECT_FALSE(target.is_initialized());
        EXPECT_EQ(broker.count("REG_REQ"), 0u);
        // The source's name now starts the target, which runs on the source's channel because the
        // options moved along with the entry.
        ManagedProducer::s_startup(("quorvane::hub::Producer::" + taken).c_str());
        ASSERT_TRUE(target.is_initialized());
        EXPECT_TRUE(target.get().is_running());
        EXPECT_EQ(target.get().channel_name(), taken);
        // The source must stay without a producer although the callback was given the name it used
        // to have.
        EXPECT_FALSE(source.is_initialized());
        ManagedProducer::s_shutdown(("quorvane::hub::Producer::" + taken).c_str());
        EXPECT_FALSE(target.get().is_valid());
        EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
    });
}

TEST(ManagedProducer, OverlongNameThrowsTheLifecycleLengthError) {
    test::run_producer_scenario([](const ScenarioLog &) {
        quorvane::hub::Messenger messenger;
        // The prefix has 25 characters, so the full module name has 285. The constructor accepts
        // the channel name, and the error appears only when the definition is made.
        ManagedProducer mp(messenger, test::options_for(std::string(260, 'n')));
        EXPECT_THROW(mp.get_module_def(), std::length_error);
    });
}

// A static start-up whose creation fails: the lifecycle reports and ends the process.
TEST(ManagedProducer, CreationFailureFailsTheStartUp) {
    // The failing start-up ends the process it runs in, so it runs in a child whose exit status
    // and output can be examined.
    const auto r = test::run_in_child([]() -> int {
        quorvane::hub::Messenger messenger; // never connected: creation fails
        ManagedProducer mp(messenger, test::options_for("temp"));
        std::vector<utils::ModuleDef> modules;
        // The producer's module joins the logger, ZMQ context, crypto and hub modules. The hub is
        // the dependency its definition names, so leaving it out would make the start-up fail for
        // a different reason than the one tested.
        modules.push_back(utils::Logger::GetLifecycleModule());
        modules.push_back(quorvane::hub::GetZMQContextModule());
        modules.push_back(quorvane::crypto::GetLifecycleModule());
        modules.push_back(quorvane::hub::GetLifecycleModule());
        modules.push_back(mp.get_module_def());
        // Constructing the guard runs the start-up of all modules, so the return of 0 is reached
        // only if creating the producer did not end the process.
        utils::LifecycleGuard guard(std::move(modules));
        return 0;
    });
    // Only a clean exit with 0 counts as a failure of this test; ending by a signal or with
    // another exit code is accepted, as the lifecycle's way of stopping is not what is tested.
    EXPECT_FALSE(r.exited && r.exit_code == 0);
    // The message names the channel, which shows that the process ended because of this producer
    // and not because of another module.
    EXPECT_NE(r.output.find("ManagedProducer: failed to create producer for channel: temp"), std::string::npos)
        << r.output;
}

} // namespace
