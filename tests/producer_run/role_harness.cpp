/*
 * Runs a real hub and real producer and consumer programs as child processes and lets a test drive
 * and observe them. A hub comes up first, a role directory is then written to point at it, and the
 * producer and consumer programs are started against that hub. Control goes out through signals,
 * stdin lines and broker requests; results come back as text files that are polled until a line
 * appears or a deadline passes. The harness waits here take their deadlines from one process-wide
 * row budget, renewed as each test starts. A child's pid may be used only until the child is
 * reaped, so the reaping calls record that in a shared flag.
 */
#include "producer_run/role_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/hub_process.hpp"
#include "support/program_runner.hpp"
#include "support/logged_scenario.hpp"

extern char **environ;

namespace quorvane::test::run {

namespace {

// One counter serves output files, channel names and client identities, so the numbers of one kind
// can have gaps. It is atomic so that threads never draw the same number; the pid in the suffix
// separates test processes running at the same time.
std::atomic<int> g_counter{0};

std::string next_suffix() { return std::to_string(::getpid()) + "_" + std::to_string(g_counter++); }

// Everything exec needs, built before fork: the child of a threaded test
// binary may only make async-signal-safe calls.
struct ExecImage {
    // The two stores own the text, while argv and envp hold raw pointers into them. An ExecImage
    // must therefore stay where it was built: a copy would still point into the strings of the
    // first one.
    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    std::vector<char *> argv;
    std::vector<char *> envp;

    ExecImage(const std::string &path, const std::vector<std::string> &args,
              const std::map<std::string, std::string> &env) {
        argv_store.push_back(path);
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // Names set by the caller are left out here because they are appended below; otherwise
            // the child would get the same name twice, and which one wins would depend on how it
            // searches. The rfind at position 0 is a prefix test.
            if (name.rfind("QUORVANE_", 0) == 0 || name == "PYTHONPATH" || env.count(name) != 0) continue;
            env_store.push_back(entry);
        }
        for (const auto &[k, v] : env) env_store.push_back(k + "=" + v);
        // The program's own fixed waits (a broker reply) stretch like the
        // test's bounds.
        if (env.count("QUORVANE_WAIT_SCALE") == 0)
            env_store.push_back("QUORVANE_WAIT_SCALE=" + std::to_string(time_scale()));
        // Pointers are taken only once both stores are complete. A later push_back could move the
        // strings, and a short string keeps its characters inside the object, so earlier pointers
        // would dangle. The closing nullptr is how execve finds the end of each array.
        for (auto &s : argv_store) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto &s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

// A function-local static is built on first use, so the budget exists whichever caller comes
// first, even during static initialisation.
RowBudget &current_row() {
    static RowBudget budget;
    return budget;
}

// ctest runs one row per process; a whole binary run by hand runs many.
class RowStart : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { start_row_budget(); }
};
// The initialiser runs before main, which puts the listener in place before the first test starts.
// The bool exists only to give that call somewhere to run.
[[maybe_unused]] const bool kRowStartHeard = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RowStart); // owned by gtest
    return true;
}();

} // namespace

const RowBudget &row_budget() { return current_row(); }
// Assigns into the same object, so references handed out earlier by row_budget() see the new
// budget.
void start_row_budget() { current_row() = RowBudget(); }

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds bound, std::chrono::milliseconds poll) {
    // until() turns the duration into a point in time, so the polling helper works against a fixed
    // deadline and does not restart its bound at each poll.
    return test::eventually(done, row_budget().until(bound), poll);
}

bool wait_for_text(const fs::path &file, const std::string &needle, std::chrono::milliseconds bound,
                   std::size_t times) {
    return test::wait_for_text(file, needle, row_budget().until(bound), times);
}

std::string unique_channel(const std::string &prefix) {
    // Leftovers of dead test processes are removed before a new name is handed out, so they do not
    // pile up in shared memory.
    remove_shm_of_dead_tests_once();
    return "qvr_run_" + prefix + "_" + next_suffix();
}

std::vector<std::string> shm_entries_of(const std::string &channel) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty range instead of an
    // exception, and the result is then the same as for no entries.
    for (const auto &entry : fs::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(channel) != std::string::npos) found.push_back(name);
    }
    return found;
}

std::string to_hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned char because a negative char would index before the digit
    // table. Example: 'A' is 0x41, so 0x41 >> 4 picks '4' and 0x41 & 15 picks '1', giving "41".
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string from_hex(const std::string &hex) {
    std::string out;
    // Testing i + 1 keeps the loop off an empty string and drops an unpaired last digit: "414"
    // gives just "A". A pair that stoi cannot parse at all throws std::invalid_argument.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Python's time.monotonic_ns() reads the same clock on Linux, so values from here can be compared
// directly with the times the standard script reports from another process. Example: 2 s and 5 ns
// become 2000000005.
uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}


// --- ChildProgram ---------------------------------------------------------------

ChildProgram::ChildProgram(const std::string &path, const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env, const std::string &cwd) {
    const std::string suffix = next_suffix();
    out_path_ = fs::temp_directory_path() / ("qvr_run_out_" + suffix);
    err_path_ = fs::temp_directory_path() / ("qvr_run_err_" + suffix);
    ExecImage image(path, args, env);
    int in[2];
    // Close-on-exec matters most for the write end: if this or another child inherited it, the
    // reader would not see end of file after close_stdin(). The dup2 copies made in the child do
    // not carry the flag, so descriptors 0, 1 and 2 survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open child output files");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // Setup failures come back as exit codes: 126 when the working directory cannot be
        // entered, 127 when exec fails. _exit is used so that the child does not run the test
        // binary's exit handlers or flush its copied stdio buffers.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(image.argv[0], image.argv.data(), image.envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out_fd);
    ::close(err_fd);
    in_fd_ = in[1];
    // A child that ends early must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
}

ChildProgram::~ChildProgram() {
    // A reaped pid may already belong to an unrelated process, so the kill is sent only while the
    // child is still unreaped. SIGKILL cannot be caught, so the blocking wait that follows needs
    // no time limit of its own; it is repeated when a signal interrupts it.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (in_fd_ >= 0) ::close(in_fd_);
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(out_path_, ec);
    fs::remove(err_path_, ec);
}

std::string ChildProgram::out() const { return read_file(out_path_); }
std::string ChildProgram::err() const { return read_file(err_path_); }

bool ChildProgram::wait_out(const std::string &needle, std::chrono::milliseconds timeout, std::size_t times) const {
    return wait_for_text(out_path_, needle, timeout, times);
}

bool ChildProgram::wait_err(const std::string &needle, std::chrono::milliseconds timeout, std::size_t times) const {
    return wait_for_text(err_path_, needle, timeout, times);
}

bool ChildProgram::send_line(const std::string &line) {
    if (in_fd_ < 0) return false;
    const std::string text = line + "\n";
    // With SIGPIPE ignored, writing to a child that has gone returns -1, which gives false here. A
    // partial write also counts as failure.
    return ::write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProgram::close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    // The -1 makes a second call harmless, lets send_line() refuse further text and keeps the
    // destructor from closing a descriptor number that may have been reused.
    in_fd_ = -1;
}

void ChildProgram::signal(int sig) const {
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

int ChildProgram::wait_exit(std::chrono::milliseconds timeout) {
    // The exit code goes to the one call that reaps the child. If running() or an earlier
    // wait_exit() has already done so, this returns -1; term_signal() still tells how the child
    // ended.
    if (reaped_) return -1;
    const auto deadline = row_budget().until(timeout);
    int status = 0;
    for (;;) {
        // waitpid has no time-out, so the child is polled without blocking. The poll comes before
        // the deadline check, so a child that has already ended is still collected when the row's
        // time is used up.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(5ms);
    }
    reaped_ = true;
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This also reaps: the first call that finds the child ended records the signal and consumes the
// status, so call wait_exit() first where the exit code matters.
bool ChildProgram::running() {
    if (reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r != pid_) return true;
    reaped_ = true;
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
    return false;
}

// --- Hub ---------------------------------------------------------------------------

Hub::Hub(HubSettings settings) {
    // The socket lies in this hub's own temporary directory, so hubs of parallel tests do not
    // meet. hub.json and the schema directory must be in place before the process starts, since
    // both are handed to it on the command line.
    const std::string endpoint = "ipc://" + (dir_.path() / "broker.sock").string();
    const nlohmann::json doc{{"hub", {{"broker_endpoint", endpoint}, {"uid", "HUB-RUN-0000BEEF"}}},
                             {"broker",
                              {{"channel_timeout_s", settings.channel_timeout_s},
                               {"consumer_liveness_check_s", settings.consumer_liveness_check_s},
                               {"channel_shutdown_grace_s", settings.channel_shutdown_grace_s}}}};
    write_file(dir_.path() / "hub.json", doc.dump(2));
    fs::create_directories(dir_.path() / "schemas");
    process_ = std::make_unique<HubProcess>(std::vector<std::string>{
        dir_.path().string(), "--log-file", log_path().string(), "--log-level", "debug", "--schema-dir",
        (dir_.path() / "schemas").string()});
    ready_ = process_->wait_ready();
    // EXPECT does not leave the constructor. A hub that failed to start still yields an object,
    // with no client, and its queries then return null.
    EXPECT_TRUE(ready_) << process_->err();
    EXPECT_TRUE(eventually([&] { return !read_file(dir_.path() / "hub.pubkey").empty(); }))
        << "hub.pubkey not written";
    if (ready_) client_ = std::make_unique<RawDealer>(endpoint, pubkey(), "run-observer-" + next_suffix());
}

Hub::~Hub() {
    // The client is closed before the hub is asked to stop. A hub that was never ready or was
    // killed on purpose is not held to the exit code 0 expected below.
    client_.reset();
    if (!ready_ || killed_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait_exit(), 0) << process_->err();
}

std::string Hub::log() const { return read_file(log_path()); }

void Hub::kill_now() {
    client_.reset();
    process_->signal(SIGKILL);
    // Tells the destructor not to expect an orderly exit. The wait after it only reaps the
    // process, and its result is of no interest.
    killed_ = true;
    process_->wait_exit();
}

nlohmann::json Hub::ask(const std::string &type, const nlohmann::json &body, const std::string &reply_type) {
    if (!client_) return nullptr;
    // A request has the three frames "C", type and JSON body. The reply is read the same way, with
    // the type at index 1 and the body at index 2, hence the check for at least three frames.
    client_->send({"C", type, body.dump()});
    const auto reply = client_->recv(scaled(5000ms));
    if (!reply || reply->size() < 3 || (*reply)[1] != reply_type) return nullptr;
    // With exceptions off, malformed text gives a discarded value, not null. It is not an object
    // either, which is why the callers test is_object() before looking inside.
    return nlohmann::json::parse((*reply)[2], nullptr, false);
}

nlohmann::json Hub::channel_row(const std::string &channel) {
    // Null comes back both for a channel that is not listed and for a list request without a
    // usable reply.
    const nlohmann::json list = ask("CHANNEL_LIST_REQ", nlohmann::json::object(), "CHANNEL_LIST_ACK");
    if (list.is_object() && list.contains("channels"))
        for (const nlohmann::json &row : list["channels"])
            if (row.value("name", "") == channel) return row;
    return nullptr;
}

nlohmann::json Hub::discover(const std::string &channel) {
    return ask("DISC_REQ", {{"channel_name", channel}}, "DISC_ACK");
}

nlohmann::json Hub::metrics(const std::string &channel) {
    const nlohmann::json ack = ask("METRICS_REQ", {{"channel_name", channel}}, "METRICS_ACK");
    if (!ack.is_object() || !ack.contains("metrics") || ack["metrics"].empty()) return nullptr;
    return ack["metrics"];
}

// --- RoleDir -------------------------------------------------------------------------

RoleDir::RoleDir(const Hub &hub, const std::string &channel, const std::string &name) {
    // The program under test writes its own template, so the overrides below sit on top of
    // whatever else --init puts into producer.json.
    const ProgramResult init = run_producer({.args = {"--init", dir_.path().string(), "--name", name}});
    EXPECT_EQ(init.exit_code, 0) << init.err;
    config = nlohmann::json::parse(read_file(dir_.path() / "producer.json"));
    config["hub_dir"] = hub.dir().string();
    config["channel"] = channel;
    config["target_period_ms"] = 10;
    config["slot_schema"] = nlohmann::json::parse(kSlotSchemaJson);
    config["flexzone_schema"] = nlohmann::json::parse(kFlexzoneSchemaJson);
    // Adding the pid keeps the value non-zero and different between test processes that run at the
    // same time.
    config["shm"]["secret"] = 0x5eed0000ull + static_cast<uint64_t>(::getpid());
    config["shm"]["slot_count"] = 8;
    config["peer_dead_timeout_ms"] = 0;
    save();
}

void RoleDir::save() const { write_file(dir_.path() / "producer.json", config.dump(2) + "\n"); }

void RoleDir::write_script(const std::string &text) const {
    write_file(dir_.path() / "script" / "python" / "__init__.py", text);
}

// The data block is switched off as well, so api.flexzone() gives None and the standard script
// skips filling it. The file is saved here, so call this before the producer starts.
void RoleDir::use_zmq_transport() {
    config["transport"] = "zmq";
    config["zmq_out_endpoint"] = "ipc://" + (dir_.path() / "run" / "out.sock").string();
    config["zmq_overflow_policy"] = "block";
    config["shm"]["enabled"] = false;
    save();
}

// The three extras are pasted between fixed pieces of Python, so each must end with a newline, and
// the two that land inside a function must be indented by four spaces. init_extra runs before
// "init" is reported, so a reader that sees that line knows it has finished. produce_extra runs
// after the messages are noted and before the check for a missing slot, so it also runs when there
// is no slot.
std::string standard_script(const std::string &produce_extra, const std::string &extra,
                            const std::string &init_extra) {
    // The record number grows only when a slot was filled, so calls without a slot leave no gap in
    // seq. Sample i of record n is (n % 4096) + i * 0.25: for n = 4097 and i = 2 that is 1 + 0.5 =
    // 1.5. Such quarters are exact in binary floating point, so a reader can compare for equality.
    // report() closes the log after each line, which makes the line visible to a polling test at
    // once.
    return R"PY(import json
import os
import time

import quorvane_producer as prod

_LOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "run", "script.log")
state = {"n": 0}


def report(line):
    with open(_LOG, "a") as f:
        f.write(line + "\n")


def note_messages(messages, api):
    for m in messages:
        if isinstance(m, tuple):
            sender, data = m
            report("msg %s %s %d" % (sender, data.hex(), time.monotonic_ns()))
            if data == b"stop":
                report("stopping %d" % time.monotonic_ns())
                api.stop()
        else:
            report("event " + json.dumps(m, sort_keys=True))


def on_init(api):
    fz = api.flexzone()
    if fz is not None:  # None without a data block
        fz.run_id = 4242
        fz.gain = 1.5
        fz.note = b"flex-ok"
)PY" + init_extra +
           R"PY(    report("init")


def on_produce(out_slot, flexzone, messages, api):
    note_messages(messages, api)
)PY" + produce_extra +
           R"PY(    if out_slot is None:
        return False
    n = state["n"]
    out_slot.seq = n
    out_slot.t_ns = time.monotonic_ns()
    for i in range(16):
        out_slot.samples[i] = (n % 4096) + i * 0.25
    out_slot.label = b"r%d" % n
    state["n"] = n + 1
    return True


def on_stop(api):
    report("on_stop %s %d" % (api.stop_reason(), time.monotonic_ns()))
)PY" + extra;
}

// Must name the same file as _LOG in the standard script, which climbs two levels from
// script/python to reach the role directory.
fs::path script_log(const RoleDir &role) { return role.path() / "run" / "script.log"; }

// --- ProducerRole ----------------------------------------------------------------------

namespace {
std::map<std::string, std::string> with_python_home(std::map<std::string, std::string> env) {
    // emplace leaves an existing entry alone, so a value passed in by the test wins over this
    // default.
    env.emplace("QUORVANE_PYTHON_HOME", "/usr");
    return env;
}
} // namespace

ProducerRole::ProducerRole(const RoleDir &role, const std::map<std::string, std::string> &env)
    : ChildProgram(QUORVANE_PRODUCER_EXE, {role.path().string()}, with_python_home(env), role.path().string()) {}

// --- ConsumerProbe ---------------------------------------------------------------------

namespace {
std::vector<std::string> probe_args(const Hub &hub, const ConsumerSpec &spec) {
    std::vector<std::string> a{"--broker", hub.endpoint(), "--pubkey", hub.pubkey(), "--channel", spec.channel,
                               "--secret", std::to_string(spec.secret), "--queue", spec.queue,
                               "--count", std::to_string(spec.count), "--peer-dead-ms",
                               std::to_string(spec.peer_dead_ms),
                               "--timeout-ms", std::to_string(scaled_ms(spec.timeout_ms))};
    if (!spec.read) a.push_back("--no-read");
    if (spec.hold) a.push_back("--hold");
    // Optional settings are passed only when they differ from the defaults of ConsumerSpec; a
    // depth of 0 or an empty string leaves the choice to the probe.
    if (spec.zmq_depth != 0) {
        a.push_back("--zmq-depth");
        a.push_back(std::to_string(spec.zmq_depth));
    }
    if (!spec.schema_hash.empty()) {
        a.push_back("--schema-hash");
        a.push_back(spec.schema_hash);
    }
    if (!spec.uid.empty()) {
        a.push_back("--uid");
        a.push_back(spec.uid);
    }
    return a;
}
} // namespace

ConsumerProbe::ConsumerProbe(const Hub &hub, const ConsumerSpec &spec)
    : ChildProgram(PRODUCER_RUN_CONSUMER_EXE, probe_args(hub, spec)) {}

std::optional<std::string> ConsumerProbe::wait_connected(std::chrono::milliseconds timeout) {
    const auto deadline = row_budget().until(timeout);
    for (;;) {
        const std::string text = out();
        if (const auto line = line_after(text, "connected ")) return line;
        // A reported failure or an ended probe stops the wait at once instead of using up the
        // time-out. running() may reap the probe here, after which wait_exit() gives -1.
        if (text.find("connect_failed") != std::string::npos || !running()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::vector<std::string> ConsumerProbe::lines_of(const std::string &prefix) const {
    std::vector<std::string> lines;
    std::istringstream in(out());
    // The space after the prefix keeps "rec" from matching a line that starts with "record".
    // Prefix and space are cut off, so "done n=3" under "done" gives "n=3".
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix + " ", 0) == 0) lines.push_back(line.substr(prefix.size() + 1));
    return lines;
}

std::map<std::string, std::string> ConsumerProbe::fields_of(const std::string &prefix) const {
    const auto lines = lines_of(prefix);
    return lines.empty() ? std::map<std::string, std::string>{} : parse_fields(lines.back());
}

::testing::AssertionResult wait_role_up(Hub &hub, const RoleDir &role, ChildProgram &producer,
                                        std::chrono::milliseconds timeout) {
    const std::string channel = role.config["channel"];
    const auto deadline = row_budget().until(timeout);
    for (;;) {
        const nlohmann::json row = hub.channel_row(channel);
        // Both signs are needed because they come from different processes: the broker's view of
        // the channel and the script's own log. Success is tested before the deadline, so one full
        // check is made even when no time is left.
        if (row.is_object() && row.value("status", "") == "Ready" &&
            read_file(script_log(role)).find("init\n") != std::string::npos)
            return ::testing::AssertionSuccess();
        if (!producer.running() || std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "role not up (row " << row.dump() << ")\nstdout:\n" << producer.out() << "\nstderr:\n"
                   << producer.err() << "\nscript log:\n" << read_file(script_log(role));
        std::this_thread::sleep_for(20ms);
    }
}

void stop_and_expect_clean(ChildProgram &producer, Hub &hub, const RoleDir &role) {
    const std::string channel = role.config["channel"];
    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(20s), 0) << producer.err();
    // The process is gone by now, but the broker drops the channel in its own time, so this is
    // polled. Only after that is shared memory checked, once.
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }))
        << hub.channel_row(channel).dump() << "\nproducer stderr:\n" << producer.err() << "\nhub log:\n" << hub.log();
    // The streamed part is evaluated only when the expectation fails, so front() is not called
    // when the check passes.
    EXPECT_TRUE(shm_entries_of(channel).empty()) << shm_entries_of(channel).front();
}

bool wait_script(const RoleDir &role, const std::string &needle, std::chrono::milliseconds timeout,
                 std::size_t times) {
    return wait_for_text(script_log(role), needle, timeout, times);
}

std::map<std::string, std::string> parse_fields(const std::string &line) {
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        // Splits at the first '=', so "a=b=c" gives a the value "b=c". Words without '=' are
        // skipped, and a repeated key keeps its last value: "seq=5 ok seq=6" gives just seq = 6.
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

} // namespace quorvane::test::run
