#pragma once
// Shared pieces of the logger tests. Every logger test runs in a forked
// child: the logger serves one start and one shut-down per process, and the
// parent never builds it (so no logger thread exists when it forks).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/logging/logger_impl.hpp"
#include "utils/module_def.hpp"

namespace quorvane::utils::logtest {

using Level = Logger::Level;

inline Logger &L() {
    return Logger::instance();
}

// Runs `body` in a child; gtest failures in the child become exit code 1.
inline test::ChildResult in_child(const std::function<void()> &body, bool capture = true) {
    return test::run_in_child(
        [&] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        capture);
}

#define EXPECT_CHILD_PASSED(r)                                                                                        \
    do {                                                                                                               \
        ASSERT_TRUE((r).exited) << (r).output;                                                                        \
        EXPECT_EQ((r).exit_code, 0) << (r).output;                                                                    \
    } while (0)

// Starts the Logger module (plus `extra`) for the scope of the guard.
inline std::unique_ptr<LifecycleGuard> start_logger(std::vector<ModuleDef> extra = {}) {
    std::vector<ModuleDef> modules;
    modules.push_back(Logger::GetLifecycleModule());
    for (auto &m : extra)
        modules.push_back(std::move(m));
    return std::make_unique<LifecycleGuard>(std::move(modules));
}

// What a RecordingSink saw; outlives the sink.
struct Record {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines; // formatted, without the final newline
    std::vector<Level> levels;
    int flushes = 0;
    bool destroyed = false;
    bool holding = false;           // the worker waits inside write("HOLD")
    bool released = false;

    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void wait_holding() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
};

// Records every line. A line "HOLD" blocks the worker until release();
// a line "explode" throws.
class RecordingSink final : public Sink {
  public:
    RecordingSink(std::shared_ptr<Record> rec, std::string name) : rec_(std::move(rec)), name_(std::move(name)) {}
    ~RecordingSink() override {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        rec_->destroyed = true;
    }
    void write(const LogMessage &msg, bool sync) override {
        const std::string body = fmt::to_string(msg.body);
        if (body == "explode")
            throw std::runtime_error("boom");
        std::unique_lock<std::mutex> lock(rec_->mutex);
        std::string line = format_logmsg(msg, sync);
        line.pop_back();
        rec_->lines.push_back(std::move(line));
        rec_->levels.push_back(msg.level);
        if (body == "HOLD") {
            rec_->holding = true;
            rec_->cv.notify_all();
            rec_->cv.wait(lock, [this] { return rec_->released; });
        }
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(rec_->mutex);
        ++rec_->flushes;
    }
    std::string description() const override { return name_; }

  private:
    std::shared_ptr<Record> rec_;
    std::string name_;
};

// Queues a sink switch without waiting; the future tells the verdict.
inline std::future<bool> queue_sink(std::shared_ptr<Record> rec, std::string name) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    Logger::Impl::get().enqueue_command(
        LoggerCommand(SetSinkCommand{std::make_unique<RecordingSink>(std::move(rec), std::move(name)), promise}));
    return future;
}

inline std::shared_ptr<Record> install_recorder(std::string name = "Recorder") {
    auto rec = std::make_shared<Record>();
    auto verdict = queue_sink(rec, std::move(name));
    EXPECT_TRUE(verdict.get());
    std::lock_guard<std::mutex> lock(rec->mutex);
    rec->lines.clear(); // drop the "Log sink switched from" line of the install
    rec->levels.clear();
    return rec;
}

// Holds the worker inside the recorder's write until release().
inline void hold_worker(const std::shared_ptr<Record> &rec) {
    L().log_fmt<Level::SYSTEM>("HOLD");
    rec->wait_holding();
}

inline bool ends_with(const std::string &s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool contains(const std::string &s, std::string_view part) {
    return s.find(part) != std::string::npos;
}

// Collects write-error reports made on the callback thread.
struct ErrorSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> texts;

    std::function<void(const std::string &)> callback() {
        return [this](const std::string &t) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(t);
            cv.notify_all();
        };
    }
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, test::scaled(std::chrono::seconds(10)), [&] { return texts.size() >= n; });
    }
};

} // namespace quorvane::utils::logtest
