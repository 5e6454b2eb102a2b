// How a running producer role ends: a signal with and without a terminal,
// the script's own stop, a dead hub, the broker's force shutdown; and a
// restart after the process was killed. Every ending leaves the channel
// unlisted and its data block removed, and exits with 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/program_runner.hpp"
#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

constexpr const char *kNotStartedLine = "Failed to start producer \xe2\x80\x94 loop did not start.";

bool log_has(const RoleDir &role, const std::string &needle) {
    return read_file(script_log(role)).find(needle) != std::string::npos;
}

// The role runs: on_init has been called and the broker lists the channel.
void expect_running(Hub &hub, const RoleDir &role, const std::string &channel) {
    ASSERT_TRUE(eventually([&] { return log_has(role, "init"); }, 30s)) << read_file(script_log(role));
    ASSERT_TRUE(eventually([&] { return !hub.channel_row(channel).is_null(); }, 10s));
}

// Nothing of the role is left: the broker no longer lists the channel and
// its shared memory is gone.
void expect_nothing_left(Hub &hub, const std::string &channel) {
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }, 3s)) << hub.channel_row(channel);
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// Both transports: the ZeroMQ queue belongs to the endpoint, which stops it.
class SigtermStop : public ::testing::TestWithParam<bool> {};

TEST_P(SigtermStop, WithoutATerminalStopsInOrder) {
    const bool zmq = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("sigterm");
    RoleDir role(hub, channel);
    if (zmq) role.use_zmq_transport();
    role.write_script(standard_script());
    ProducerRole producer(role);
    expect_running(hub, role, channel);
    EXPECT_EQ(shm_entries_of(channel).empty(), zmq);
    if (zmq) {
        EXPECT_EQ(hub.discover(channel).value("data_transport", ""), "zmq") << hub.discover(channel);
    }

    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(20s), 0) << producer.err();
    EXPECT_NE(producer.err().find("quorvane-producer: signal received, shutting down.\n"), std::string::npos)
        << producer.err();
    EXPECT_TRUE(log_has(role, "on_stop normal")) << read_file(script_log(role));
    EXPECT_EQ(producer.err().find(kNotStartedLine), std::string::npos);
    expect_nothing_left(hub, channel);
}

INSTANTIATE_TEST_SUITE_P(ProducerLifecycle, SigtermStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "zmq" : "shm"; });

// The script stops the role from on_produce: the program leaves its wait at
// once (on_stop follows within a few 10 ms steps), deregisters the channel
// and exits with 0.
// libzmq leaves a named ipc:// socket's file when the socket closes: the
// files of the output and the inbox the role bound are removed at its clean
// stop.
TEST(ProducerLifecycle, CleanStopRemovesTheIpcSocketFilesItMade) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("ipc_files");
    RoleDir role(hub, channel);
    role.config["inbox_schema"] = nlohmann::json::parse(R"({"fields": [{"name": "value", "type": "float64"}]})");
    role.config["inbox_endpoint"] = "ipc://" + (role.path() / "run" / "inbox.sock").string();
    role.use_zmq_transport();
    role.write_script(standard_script({}, R"PY(

def on_inbox(item, sender, api):
    pass
)PY"));
    const fs::path out = role.path() / "run" / "out.sock";
    const fs::path inbox = role.path() / "run" / "inbox.sock";
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    EXPECT_TRUE(fs::is_socket(out));
    EXPECT_TRUE(fs::is_socket(inbox));
    stop_and_expect_clean(producer, hub, role);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << producer.err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox))) << producer.err();
}

TEST(ProducerLifecycle, ApiStopFromOnProduceEndsTheProgramPromptly) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("apistop");
    RoleDir role(hub, channel);
    // No consumer reads: a Sequential ring would stop taking records when full.
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.save();
    role.write_script(standard_script(R"PY(    if state["n"] == 20:
        report("stop_at %d" % time.monotonic_ns())
        api.stop()
)PY",
                                      R"PY(
def on_stop(api):
    report("stopped_at %d %s" % (time.monotonic_ns(), api.stop_reason()))
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(eventually([&] { return log_has(role, "stop_at "); }, 30s)) << producer.err();
    EXPECT_EQ(producer.wait_exit(10s), 0) << producer.err();
    const uint64_t exited_ns = monotonic_ns();

    std::istringstream lines(read_file(script_log(role)));
    uint64_t stop_ns = 0, stopped_ns = 0;
    std::string reason;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "stop_at") words >> stop_ns;
        if (word == "stopped_at") words >> stopped_ns >> reason;
    }
    ASSERT_NE(stop_ns, 0u);
    ASSERT_NE(stopped_ns, 0u) << read_file(script_log(role));
    EXPECT_EQ(reason, "normal");
    // The interpreter thread polls every 50 ms and main every 100 ms; the
    // role is stopped within a few of those steps, and far within the 2 s
    // heartbeat or any time-out, however late its threads wake on a loaded
    // machine.
    EXPECT_LT(stopped_ns - stop_ns, static_cast<uint64_t>(scaled_ms(1000)) * 1'000'000u)
        << "on_stop came " << (stopped_ns - stop_ns) / 1000 << " us late";
    EXPECT_LT(exited_ns - stop_ns, 10'000'000'000u);
    expect_nothing_left(hub, channel);
}

TEST(ProducerLifecycle, HubDeathStopsTheRoleWithHubDead) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("hubdead");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ProducerRole producer(role);
    expect_running(hub, role, channel);

    hub.kill_now();
    EXPECT_EQ(producer.wait_exit(30s), 0) << producer.err();
    EXPECT_TRUE(log_has(role, "on_stop hub_dead")) << read_file(script_log(role));
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// A script stuck in on_produce sends no heartbeats: the broker closes the
// channel, then orders the producer to shut down after the grace period.
TEST(ProducerLifecycle, ForceShutdownAfterTheGracePeriodStopsTheRole) {
    // Long enough that a role slow to start on a loaded machine is stuck
    // before the broker gives up on it.
    Hub hub(HubSettings{.channel_timeout_s = 3, .consumer_liveness_check_s = 1, .channel_shutdown_grace_s = 1});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("force");
    RoleDir role(hub, channel);
    // Stuck until the test has seen the broker's order, however late the
    // broker comes to it.
    role.write_script(standard_script(R"PY(    if state["n"] == 5:
        report("stuck")
        while not os.path.exists(os.path.join(os.path.dirname(_LOG), "release")):
            time.sleep(0.01)
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(eventually([&] { return log_has(role, "stuck"); }, 30s)) << producer.err();
    EXPECT_TRUE(wait_for_text(hub.log_path(), "FORCE_SHUTDOWN", 20s)) << hub.log();
    write_file(role.path() / "run" / "release", "");
    EXPECT_EQ(producer.wait_exit(30s), 0) << producer.err();
    EXPECT_TRUE(log_has(role, "on_stop normal")) << read_file(script_log(role));
    expect_nothing_left(hub, channel);
}

// A producer process stopped (SIGSTOP) past the hub's time-out reads the
// FORCE_SHUTDOWN when it resumes: an orderly end, status 0, with one line on
// stderr that tells the user why it ended.
TEST(ProducerLifecycle, ResumedAfterTheTimeOutSaysWhyItStopped) {
    Hub hub(HubSettings{.channel_timeout_s = 1, .consumer_liveness_check_s = 1, .channel_shutdown_grace_s = 1});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("resumed");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    producer.signal(SIGSTOP);
    const bool forced = wait_for_text(hub.log_path(), "FORCE_SHUTDOWN", 30s);
    producer.signal(SIGCONT);
    ASSERT_TRUE(forced) << hub.log();
    EXPECT_EQ(producer.wait_exit(30s), 0) << producer.err();
    const std::string err = producer.err();
    EXPECT_NE(err.find("Channel '" + channel + "' was dropped by the hub (FORCE_SHUTDOWN: no heartbeat within its "
                       "channel_timeout"),
              std::string::npos)
        << err;
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// A hub that is behind with the producer's connection when the role stops
// (here stopped, with more queued ahead of the withdrawal than ZeroMQ reads
// from a connection at once): ZeroMQ stops reading a peer whose receive queue
// is full, and drops what it has not read once that peer hangs up. The
// producer keeps its connection until the hub has answered the withdrawal, so
// the channel goes as soon as the hub catches up, not at its time-out (600 s
// here); a hub that never answers holds the exit only a bounded time.
struct StalledHubStop {
    const char *name;
    bool script_error; // the stop: a script error (stop_on_script_error), else SIGTERM
    bool hub_resumes;  // the hub resumes while the producer waits, else only after it has gone
};

class ProducerStopBehindAStalledHub : public ::testing::TestWithParam<StalledHubStop> {};

TEST_P(ProducerStopBehindAStalledHub, WithdrawsTheChannelOnceTheHubAnswers) {
    const StalledHubStop &c = GetParam();
    Hub hub(HubSettings{.channel_timeout_s = 600});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("stalledhub");
    RoleDir role(hub, channel);
    role.config["validation"]["stop_on_script_error"] = true;
    role.save();
    // on_stop queues 64 KB of broadcasts ahead of the withdrawal.
    role.write_script(standard_script(R"PY(    if os.path.exists(os.path.join(os.path.dirname(_LOG), "break")):
        raise RuntimeError("broken")
)PY",
                                      R"PY(
_report_stop = on_stop


def on_stop(api):
    for _ in range(16):
        api.broadcast_channel(api.channel(), "fill", "x" * 4096)
    _report_stop(api)
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ASSERT_EQ(::kill(hub.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } const resume{hub.pid()};
    if (c.script_error) {
        std::ofstream(script_log(role).parent_path() / "break") << "now\n";
    } else {
        producer.signal(SIGTERM);
    }
    ASSERT_TRUE(wait_script(role, "on_stop ")) << read_file(script_log(role)) << producer.err();
    const auto stopping = std::chrono::steady_clock::now();
    const int expected = c.script_error ? 1 : 0;

    if (c.hub_resumes) {
        // Long enough for a producer that does not wait to be gone.
        int code = producer.wait_exit(1s);
        ASSERT_EQ(::kill(hub.pid(), SIGCONT), 0);
        if (code == -2) code = producer.wait_exit(30s);
        EXPECT_EQ(code, expected) << producer.err();
        EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }))
            << hub.channel_row(channel).dump() << producer.err();
    } else {
        EXPECT_EQ(producer.wait_exit(30s), expected) << producer.err();
        // The bound is 2 s (scaled); the rest of the stop takes far less.
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, scaled(6s));
        EXPECT_NE(producer.err().find("a withdrawal is still unanswered"), std::string::npos) << producer.err();
    }
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(ProducerLifecycle, ProducerStopBehindAStalledHub,
                         ::testing::Values(StalledHubStop{"signal_hub_resumes", false, true},
                                           StalledHubStop{"script_error_hub_resumes", true, true},
                                           StalledHubStop{"signal_hub_silent", false, false}),
                         [](const ::testing::TestParamInfo<StalledHubStop> &info) { return std::string(info.param.name); });

TEST(ProducerLifecycle, RestartAfterSigkillRegistersAgainAndServesANewConsumer) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("restart");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    {
        ProducerRole killed(role);
        expect_running(hub, role, channel);
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait_exit(10s), -1);
    }
    std::filesystem::remove(script_log(role));

    ProducerRole producer(role);
    expect_running(hub, role, channel);
    EXPECT_EQ(producer.err().find(kNotStartedLine), std::string::npos) << producer.err();
    // on_init ran, so the broker took the new registration.
    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = 20});
    ASSERT_TRUE(consumer.wait_connected().has_value()) << consumer.err();
    EXPECT_TRUE(consumer.wait_out("done ", 30s)) << consumer.out() << consumer.err();

    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(20s), 0) << producer.err();
    expect_nothing_left(hub, channel);
}

// Under a terminal the first Ctrl-C asks: the status text names the role
// and its counters, "n" resumes (records go on), "y" stops.
TEST(ProducerLifecycle, InteractiveInterruptShowsStatusAndAsks) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("pty");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.save();
    role.write_script(standard_script(R"PY(    if state["n"] % 10 == 0:
        print("TICK %d" % state["n"], flush=True)
)PY"));
    const std::string prompt = "Shut down? (y/[n], 5s timeout) ";
    const PtyResult r = run_producer_in_pty({.args = {role.path().string()},
                                             .cwd = role.path().string(),
                                             .env = {{"QUORVANE_PYTHON_HOME", "/usr"}}},
                                            {{"TICK 20", "\x03"},
                                             {prompt, "n\n"},
                                             {"Resuming operation.", ""},
                                             {"TICK", ""},
                                             {"TICK", "\x03"},
                                             {prompt, "y\n"}});
    std::string out = r.output;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    ASSERT_TRUE(r.all_steps_seen) << out;
    EXPECT_EQ(r.exit_code, 0) << out;
    EXPECT_NE(out.find("quorvane-producer interrupted\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Shutdown confirmed.\n"), std::string::npos) << out;

    const std::regex status(
        "  Quorvane [^\n]+ \\(quorvane-producer\\)\n"
        "  Config:    " + std::regex_replace(role.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "\n"
        "  UID:       " + role.uid() + "\n"
        "  Channel:   " + channel + "\n"
        "  Status:    running \\(([0-9]+) slots written, 0 drops, 0 errors\\)\n"
        "  Uptime:    0h 0m [0-9]+s\n\n" + std::regex_replace(prompt, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    std::vector<uint64_t> written;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), status); it != std::sregex_iterator(); ++it)
        written.push_back(std::stoull((*it)[1].str()));
    ASSERT_EQ(written.size(), 2u) << out;
    EXPECT_GE(written[0], 20u);
    EXPECT_GT(written[1], written[0]) << "records did not go on after resuming";
    expect_nothing_left(hub, channel);
}

// on_init decides before the loop runs: a stop there ends the program by
// itself (exit 0, on_stop called); an exception there is counted and the
// loop starts anyway.
TEST(ProducerLifecycle, StopInOnInitEndsTheProgram) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("initstop");
    RoleDir role(hub, channel);
    role.write_script(standard_script({}, {}, "    api.stop()\n"));
    ProducerRole producer(role);
    EXPECT_EQ(producer.wait_exit(30s), 0) << producer.err();
    EXPECT_TRUE(log_has(role, "on_stop normal")) << read_file(script_log(role));
    expect_nothing_left(hub, channel);
}

TEST(ProducerLifecycle, RaisingOnInitStillStartsTheLoop) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("initraise");
    RoleDir role(hub, channel);
    role.write_script(standard_script(R"PY(    if state["n"] == 3:
        report("produced errors=%d" % api.script_error_count())
)PY",
                                      {}, "    raise ValueError('init went wrong')\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(eventually([&] { return log_has(role, "produced errors=1"); }, 30s))
        << read_file(script_log(role)) << producer.err();
    EXPECT_NE(producer.err().find("[prod] on_init error: "), std::string::npos) << producer.err();
    EXPECT_NE(producer.err().find("init went wrong"), std::string::npos) << producer.err();
    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(20s), 0) << producer.err();
    expect_nothing_left(hub, channel);
}

} // namespace
} // namespace quorvane::test::run
