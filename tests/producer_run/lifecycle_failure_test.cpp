// A producer role that cannot start: its ERROR line, the program's verdict,
// exit status 1, and nothing left registered or in /dev/shm. And --validate,
// which starts nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "producer_run/role_harness.hpp"
#include "support/program_runner.hpp"

namespace quorvane::test::run {
namespace {

// Drives the producer program through starts that must not succeed and through --validate, judging
// it from outside by its exit status, its output, the hub's channel row and the shared-memory
// names. Each parameterised case supplies a set_up that spoils an otherwise working role, and a
// shared test body runs the program and checks the outcome. The role's edited configuration has to
// be saved after set_up and before the program starts. The script log serves as a witness, since
// it exists only once the script has reported something.
constexpr const char *kFailedToStart = "Failed to start producer \xe2\x80\x94 loop did not start.\n";
constexpr const char *kScriptLoadFailed = "Script load failed.\n";

// Two fields whose record is 16 bytes aligned and 9 bytes packed.
const nlohmann::json kPaddedFields = nlohmann::json::parse(
    R"({"fields": [{"name": "flag", "type": "uint8"}, {"name": "value", "type": "uint64"}]})");

// One way to spoil a start. The expected text is returned by set_up and not stored, because it
// often contains the channel, the endpoint or the port, which are known only while the test runs.
struct FailureCase {
    const char *name;
    // Edits the role before the start; may stop the hub. `taken_port` is a
    // loopback port in use. Returns the ERROR text expected on stderr.
    std::function<std::string(Hub &, RoleDir &, const std::string &channel, int taken_port)> set_up;
};

// Prints the case name in failure messages, as the std::function member has no useful text form.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, ReportsExitsWithOneAndLeavesNothing) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("fail");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    // Holds its port until the test ends, so the port is still in use when the role tries it.
    TakenPort taken;
    const std::string expected = GetParam().set_up(hub, role, channel, taken.port());
    // The cases change role.config in memory only. Without this save the program would read the
    // unspoiled configuration.
    role.save();

    ProducerRole producer(role);
    EXPECT_EQ(producer.wait_exit(60s), 1) << producer.err();
    const std::string err = producer.err();
    EXPECT_NE(err.find(expected), std::string::npos) << "expected: " << expected << "\n" << err;
    EXPECT_NE(err.find("[prod] Failed to start producer"), std::string::npos) << err;
    EXPECT_NE(err.find(kFailedToStart), std::string::npos) << err;
    // The verdict comes after the lines that explain it.
    EXPECT_LT(err.find(expected), err.find(kFailedToStart)) << err;
    // Neither a raw escape byte nor the UTF-8 bytes of U+202E, which reverses text direction, may
    // reach the terminal. HubEndpointTextShownEscaped feeds in both, and the check holds for the
    // other cases as well.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find("\xe2\x80\xae"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(script_log(role))) << "on_init ran: " << read_file(script_log(role));
    // The withdrawal leaves before the exit but reaches the hub on its own
    // connection, so a query may overtake it.
    if (hub.ready()) {
        // Only asked while the hub runs, as some cases have killed it in set_up.
        EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); })) << hub.channel_row(channel);
    }
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProducerLifecycle, StartFailure,
    ::testing::Values(
        FailureCase{"NoBroker",
                    [](Hub &hub, RoleDir &, const std::string &channel, int) {
                        // The hub is killed before the role starts, so the registration finds
                        // nobody at the endpoint.
                        hub.kill_now();
                        return "[prod] Failed to create producer for channel '" + channel + "'";
                    }},
        // A registration that nobody answers says where to look.
        FailureCase{"NoBrokerSaysTheHubMayBeDown",
                    [](Hub &hub, RoleDir &, const std::string &, int) {
                        // The endpoint is read while the hub still runs, since the expected
                        // message needs it after the kill.
                        const std::string endpoint = hub.endpoint();
                        hub.kill_now();
                        return "Messenger: no broker answered at " + endpoint +
                               ": the hub may be down, or its public key (hub.pubkey) does not match the one "
                               "configured.";
                    }},
        FailureCase{"PlainTcpSaysTheKeyMayBeMissing",
                    [](Hub &, RoleDir &role, const std::string &, int taken_port) {
                        // With hub_dir gone the role has only the bare broker address and no
                        // public key. The taken port belongs to something that is no hub, so no
                        // answer comes, and the message must name the missing key as a possible
                        // cause.
                        role.config.erase("hub_dir");
                        role.config["broker"] = "tcp://127.0.0.1:" + std::to_string(taken_port);
                        return "Messenger: no broker answered at tcp://127.0.0.1:" + std::to_string(taken_port) +
                               ": the hub may be down, or it expects CurveZMQ and its public key (hub.pubkey) is "
                               "missing.";
                    }},
        // The hub directory's endpoint is outside text like any other: the
        // start-failure line shows it escaped.
        FailureCase{"HubEndpointTextShownEscaped",
                    [](Hub &, RoleDir &role, const std::string &, int taken_port) {
                        const fs::path other_hub = role.path() / "other_hub";
                        const std::string port = std::to_string(taken_port);
                        write_file(other_hub / "hub.json", R"({"hub": {"broker_endpoint": "tcp://127.0.0.1:)" + port +
                                                               R"(\u001b[31m\u202e"}})");
                        role.config["hub_dir"] = other_hub.string();
                        // The expected text has each unprintable byte in hex: the escape character
                        // as \x1b, and U+202E as its three UTF-8 bytes e2, 80 and ae.
                        return "[prod] broker connect failed (tcp://127.0.0.1:" + port +
                               "\\x1b[31m\\xe2\\x80\\xae); aborting";
                    }},
        FailureCase{"StartupWaitTimesOut",
                    [](Hub &, RoleDir &role, const std::string &, int) {
                        // No role with this uid is ever started on the test's own hub, so the wait
                        // must run its full 700 ms and the message repeats that figure.
                        role.config["startup"] = {
                            {"wait_for_roles", {{{"uid", "PROD-ABSENT-00000001"}, {"timeout_ms", 700}}}}};
                        return std::string(
                            "[prod] Startup wait failed: role 'PROD-ABSENT-00000001' not present after 700ms");
                    }},
        FailureCase{"OutputPackingMismatch",
                    [](Hub &, RoleDir &role, const std::string &, int) {
                        role.use_zmq_transport();
                        role.config["slot_schema"] = kPaddedFields;
                        role.config["zmq_packing"] = "packed";
                        // Packed, the record is 1 + 8 = 9 bytes. Aligned, 7 bytes of padding
                        // follow the flag to bring the uint64 to offset 8, which gives 16.
                        return std::string("[prod] Item size mismatch: output queue items are 9 bytes but the slot "
                                           "schema's record is 16 bytes (zmq_packing 'packed')");
                    }},
        FailureCase{"InboxPackingMismatch",
                    [](Hub &, RoleDir &role, const std::string &, int) {
                        // The same zmq_packing setting governs the inbox, so the mismatch shows
                        // there without moving the output to the ZeroMQ transport.
                        role.config["inbox_schema"] = kPaddedFields;
                        role.config["zmq_packing"] = "packed";
                        return std::string("[prod] Item size mismatch: inbox queue items are 9 bytes but the inbox "
                                           "schema's record is 16 bytes (zmq_packing 'packed')");
                    }},
        FailureCase{"InboxPortTaken",
                    [](Hub &, RoleDir &role, const std::string &channel, int taken_port) {
                        role.config["inbox_schema"] = nlohmann::json::parse(kSlotSchemaJson);
                        // The address is well formed but already bound, so the failure comes when
                        // the inbox is started and not when the configuration is read.
                        role.config["inbox_endpoint"] = "tcp://127.0.0.1:" + std::to_string(taken_port);
                        return "[prod] Failed to start InboxQueue for channel '" + channel + "'";
                    }}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// Under a file-size limit of 0 with a log file, neither the shared-memory
// segment nor a log line can be written: the cause of the failed start is
// still told on stderr, before the verdict. The shell sets the limit and
// ignores SIGXFSZ for the program it then becomes; stderr is a pipe, which
// the limit does not touch.
TEST(ProducerLifecycle, FileSizeLimitStartNamesItsCause) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("fsize");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    role.save();
    const fs::path log = role.path() / "producer.log";
    // In sh -c the first argument after the script is $0, here the program, and the rest are "$@".
    // Because of the && the program never runs without the limit, and exec makes its exit status
    // the one seen here.
    const ProgramResult r = run_program(
        "/bin/sh", {.args = {"-c", "trap '' XFSZ; ulimit -f 0 && exec \"$0\" \"$@\"", QUORVANE_PRODUCER_EXE,
                             role.path().string(), "--log-file", log.string()},
                    .cwd = role.path().string()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::size_t cause = r.err.find("File too large");
    const std::size_t verdict = r.err.find(kFailedToStart);
    ASSERT_NE(verdict, std::string::npos) << r.err;
    // The logger's own notice also says "File too large": the cause is a
    // line of the role's start.
    const std::size_t start_line = r.err.find("[prod] ");
    ASSERT_NE(start_line, std::string::npos) << r.err;
    // Searching from the first role line onward skips a notice the logger may have written
    // earlier.
    EXPECT_NE(r.err.find("File too large", start_line), std::string::npos) << r.err;
    // npos is the largest size_t, so a cause that was not found fails this comparison as well.
    EXPECT_LT(cause, verdict) << r.err;
    EXPECT_LT(start_line, verdict) << r.err;
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// Runs --validate beside a live hub, so that an accidental registration would show in the channel
// row. The headings are searched for separately and then compared by position, which pins their
// order without fixing the text between them.
TEST(ProducerLifecycle, ValidatePrintsTheLayoutsAndStartsNothing) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("validate");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ChildProgram validate(QUORVANE_PRODUCER_EXE, {role.path().string(), "--validate"},
                          {{"QUORVANE_PYTHON_HOME", "/usr"}}, role.path().string());
    EXPECT_EQ(validate.wait_exit(30s), 0) << validate.err();
    const std::string out = validate.out();
    const std::size_t head = out.find("\nProducer: " + role.uid() + "\n");
    const std::size_t slot = out.find("  Output slot: SlotFrame");
    const std::size_t fz = out.find("  FlexZone: FlexFrame");
    ASSERT_NE(head, std::string::npos) << out;
    ASSERT_NE(slot, std::string::npos) << out;
    ASSERT_NE(fz, std::string::npos) << out;
    EXPECT_LT(head, slot);
    EXPECT_LT(slot, fz);
    for (const char *field : {"seq", "t_ns", "samples", "label", "run_id", "gain", "note"})
        EXPECT_NE(out.find(field), std::string::npos) << field << "\n" << out;
    // The verdict must be the very end of the output. The headings found above are already longer
    // than its 20 characters, so the subtraction cannot wrap below zero.
    EXPECT_EQ(out.substr(out.size() - std::string("\nValidation passed.\n").size()), "\nValidation passed.\n") << out;
    // on_init would have reported to this file, so its absence shows that the script's callbacks
    // were not run.
    EXPECT_FALSE(fs::exists(script_log(role)));
    EXPECT_TRUE(hub.channel_row(channel).is_null());
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// A role whose script or schema cannot be loaded. Here the expected text is a fixed string, since
// it depends on nothing known only at run time.
struct LoadCase {
    const char *name;
    // Adds --validate to the command line. A load failure must give the same verdict and status
    // with it and without it.
    bool validate;
    std::function<void(RoleDir &)> set_up;
    const char *error; // ERROR text on stderr
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailure, SaysScriptLoadFailed) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("load");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    // Runs after the standard script is written, so a case may replace the script, and before
    // save, so it may also edit the configuration.
    GetParam().set_up(role);
    role.save();
    std::vector<std::string> args{role.path().string()};
    if (GetParam().validate) args.push_back("--validate");
    // Started as a plain ChildProgram so that the argument list can vary from case to case.
    ChildProgram producer(QUORVANE_PRODUCER_EXE, args, {{"QUORVANE_PYTHON_HOME", "/usr"}}, role.path().string());
    EXPECT_EQ(producer.wait_exit(30s), 1) << producer.err();
    EXPECT_NE(producer.err().find(GetParam().error), std::string::npos) << producer.err();
    EXPECT_NE(producer.err().find(kScriptLoadFailed), std::string::npos) << producer.err();
    // The reason has to come before the verdict, as in the start failures.
    EXPECT_LT(producer.err().find(GetParam().error), producer.err().find(kScriptLoadFailed)) << producer.err();
    EXPECT_EQ(producer.out().find("Validation passed."), std::string::npos);
    EXPECT_TRUE(hub.channel_row(channel).is_null());
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// In NoOnProduceRun the name on_produce exists but holds 42. It must be refused with the same
// message as a script that lacks the name, so being defined is not enough.
INSTANTIATE_TEST_SUITE_P(
    ProducerLifecycle, LoadFailure,
    ::testing::Values(
        LoadCase{"BrokenSlotSchemaValidate", true,
                 [](RoleDir &role) {
                     // An inline schema is checked with the file; a named
                     // one is looked up by the interpreter thread.
                     role.config["slot_schema"] = "no.such.schema@1";
                 },
                 "[prod] Schema parse error: "},
        LoadCase{"NoOnProduceValidate", true,
                 [](RoleDir &role) { role.write_script("def on_init(api):\n    pass\n"); },
                 "[prod] Script has no 'on_produce' function \xe2\x80\x94 producer not started"},
        LoadCase{"NoOnProduceRun", false,
                 [](RoleDir &role) { role.write_script("on_produce = 42\n"); },
                 "[prod] Script has no 'on_produce' function \xe2\x80\x94 producer not started"},
        LoadCase{"ScriptRaisesOnImport", false,
                 [](RoleDir &role) { role.write_script("raise RuntimeError('broken at import')\n"); },
                 "broken at import"}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// A signal while the role waits for a required role ends the start at once.
TEST(ProducerLifecycle, SignalDuringAStartupWaitEndsTheStart) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("waitsig");
    RoleDir role(hub, channel);
    // Ten minutes is far beyond the 20 s allowed for the exit below, so an exit in time can only
    // come from the signal.
    role.config["startup"] = {{"wait_for_roles", {{{"uid", "PROD-ABSENT-00000002"}, {"timeout_ms", 600000}}}}};
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    // The role registers its channel before it waits for other roles, so a row at the hub shows
    // that the start has got that far and the signal will not come too early.
    ASSERT_TRUE(eventually([&] { return !hub.channel_row(channel).is_null(); }, 30s)) << producer.err();
    producer.signal(SIGTERM);
    // The status is 1 although the stop was asked for, because the role never finished starting.
    EXPECT_EQ(producer.wait_exit(20s), 1) << producer.err();
    EXPECT_NE(producer.err().find("[prod] Startup wait for role 'PROD-ABSENT-00000002' ended by a shutdown request"),
              std::string::npos)
        << producer.err();
    EXPECT_NE(producer.err().find(kFailedToStart), std::string::npos) << producer.err();
    EXPECT_TRUE(hub.channel_row(channel).is_null());
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

} // namespace
} // namespace quorvane::test::run
