#include "script_error_log.hpp"

#include "utils/logger.hpp"

namespace quorvane::producer {

using Level = utils::Logger::Level;

namespace {
// The error's first line ("NameError: name 'x' is not defined"): a count
// line stays one line, whatever traceback follows it.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }
} // namespace

void ScriptErrorLog::error(std::string_view cause, const std::string &line, std::string_view text) {
    std::lock_guard lock(mu_);
    const utils::LogThrottle::Admission admission = throttle_.admit(cause);
    if (!admission.write) {
        last_text_[std::string(cause)].assign(first_line(text));
        return;
    }
    if (admission.suppressed == 0) {
        utils::Logger::instance().log_fmt<Level::ERROR>("{}", line);
        return;
    }
    // This error and the ones held back since the last line, in one line.
    last_text_[std::string(cause)].assign(first_line(text));
    write_count_(cause, admission.suppressed + 1);
}

void ScriptErrorLog::flush() {
    std::lock_guard lock(mu_);
    // Every interval counts as over: the role stops, nothing comes later.
    throttle_.flush([this](std::string_view cause, uint64_t count) { write_count_(cause, count); },
                    utils::LogThrottle::Clock::now() + throttle_.interval());
}

void ScriptErrorLog::write_count_(std::string_view cause, uint64_t count) {
    const auto it = last_text_.find(std::string(cause));
    const std::string_view last = it == last_text_.end() ? std::string_view() : std::string_view(it->second);
    utils::Logger::instance().log_fmt<Level::ERROR>("[prod] {} more {} errors since the last such line; the last: {}",
                                                    count, cause, last);
}

} // namespace quorvane::producer
