// The hub's FORCE_SHUTDOWN at each step of the producer's start (the
// registration's reply, the channel's creation, the output's binding,
// on_init) ends the role: it runs no cycle, binds nothing once it knows, and
// exits 0. A scripted broker sends the notice at the step: right behind the
// registration's reply (over ZeroMQ; with a data block, while the block is
// made), and while the role is held at the binding by a TCP port or an
// ipc:// path the test listens on, or at on_init by a script that waits for
// the test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "hub/detail/broker_notices.hpp"
#include "hub/detail/broker_replies.hpp"
#include "producer_run/role_harness.hpp"
#include "support/scripted_broker.hpp"

namespace quorvane::test::run {
namespace {

namespace proto = hub::protocol;
using Frames = ScriptedBroker::Frames;

enum class Step { Registration, Creation, Binding, OnInit };

struct StepCase {
    const char *name;
    Step step;
    bool ipc = false; // the binding's address: ipc:// instead of TCP
};

// An ipc:// path a listening socket of the test's own holds.
class BusyIpcPath {
public:
    explicit BusyIpcPath(const fs::path &path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string text = path.string();
        if (fd_ < 0 || text.size() >= sizeof addr.sun_path) throw std::runtime_error("cannot hold an ipc path");
        std::memcpy(addr.sun_path, text.data(), text.size());
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot hold an ipc path");
    }
    ~BusyIpcPath() { ::close(fd_); }
    BusyIpcPath(const BusyIpcPath &) = delete;
    BusyIpcPath &operator=(const BusyIpcPath &) = delete;

private:
    int fd_ = -1;
};

// on_init waits here until the test creates <role>/run/release.
constexpr const char *kHeldInit = R"PY(    report("init_waiting")
    while not os.path.exists(os.path.join(os.path.dirname(_LOG), "release")):
        time.sleep(0.01)
)PY";

// The first cycle leaves a mark.
constexpr const char *kMarkCycle = R"PY(    if not state.get("ran"):
        state["ran"] = True
        report("cycle")
)PY";

class ProducerRunStartShutdown : public ::testing::TestWithParam<StepCase> {};

TEST_P(ProducerRunStartShutdown, EndsTheRoleWithoutACycle) {
    const Step step = GetParam().step;
    Hub hub; // only for the role directory's template
    ASSERT_TRUE(hub.ready());
    ScriptedBroker broker(true);
    const std::string channel = unique_channel("startfs");
    RoleDir role(hub, channel);
    TakenPort busy;
    if (step != Step::Creation) role.use_zmq_transport(); // Creation makes a data block
    std::unique_ptr<BusyIpcPath> busy_ipc;
    if (step == Step::Binding && GetParam().ipc) {
        const fs::path held = role.path() / "run" / "held.sock";
        busy_ipc = std::make_unique<BusyIpcPath>(held);
        role.config["zmq_out_endpoint"] = "ipc://" + held.string();
    } else if (step == Step::Binding) {
        role.config["zmq_out_endpoint"] = "tcp://127.0.0.1:" + std::to_string(busy.port());
    }
    role.config.erase("hub_dir");
    role.config["broker"] = broker.endpoint();
    role.config["broker_pubkey"] = broker.public_key();
    role.save();
    role.write_script(standard_script(kMarkCycle, {}, step == Step::OnInit ? kHeldInit : ""));

    const auto force_shutdown = [&] {
        return ScriptedBroker::control("FORCE_SHUTDOWN", proto::make_force_shutdown(channel));
    };
    broker.on("REG_REQ", [&](const ScriptedBroker::Received &r) {
        // Sent right behind the reply: it arrives while the reply is handled
        // and, with a data block, while the block is made.
        if (step == Step::Registration || step == Step::Creation) broker.push(force_shutdown(), r.identity);
        return std::vector<Frames>{ScriptedBroker::control("REG_ACK", proto::make_reg_ack(channel))};
    });
    broker.reply_to("DEREG_REQ", "DEREG_ACK", proto::make_dereg_ack());

    // A binding wait far longer than every bound here: only the notice ends it.
    ProducerRole producer(role, {{"QUORVANE_WAIT_SCALE", "1000"}});
    if (step == Step::Binding) {
        ASSERT_TRUE(producer.wait_err("is in use; waiting up to", 30s)) << producer.err();
        broker.push(force_shutdown());
    } else if (step == Step::OnInit) {
        ASSERT_TRUE(wait_script(role, "init_waiting\n", 30s)) << producer.err();
        broker.push(force_shutdown());
        ASSERT_TRUE(producer.wait_err("FORCE_SHUTDOWN for '", 30s)) << producer.err();
        write_file(role.path() / "run" / "release", "");
    }
    EXPECT_EQ(producer.wait_exit(30s), 0) << producer.err();
    const std::string log = read_file(script_log(role));
    EXPECT_EQ(log.find("cycle"), std::string::npos) << log << producer.err();
    if (step == Step::Binding) {
        EXPECT_EQ(producer.err().find("ZMQ PUSH socket created"), std::string::npos) << producer.err();
    }
    // The hub dropped the registration: withdrawing it could only remove the
    // registration of the producer that replaced this one.
    EXPECT_TRUE(broker.received_of("DEREG_REQ").empty()) << producer.err();
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, ProducerRunStartShutdown,
                         ::testing::Values(StepCase{"registration", Step::Registration},
                                           StepCase{"creation", Step::Creation},
                                           StepCase{"binding", Step::Binding},
                                           StepCase{"binding_ipc", Step::Binding, true},
                                           StepCase{"on_init", Step::OnInit}),
                         [](const ::testing::TestParamInfo<StepCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::run
