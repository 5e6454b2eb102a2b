#pragma once
// The records that travel through the logger's command queue. A command owns
// its payload until the worker consumes it; destroying it unapplied destroys
// the payload (an unapplied SetSinkCommand destroys its sink) and breaks its
// promise, which the waiting caller turns into a neutral answer.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "utils/logging/sink.hpp"

namespace quorvane::utils {

using CommandPromise = std::shared_ptr<std::promise<bool>>;

struct SetSinkCommand {
    std::unique_ptr<Sink> new_sink;
    CommandPromise promise;
};

struct SinkCreationErrorCommand {
    std::string error_msg;
    CommandPromise promise;
};

struct FlushCommand {
    CommandPromise promise;
};

struct SetErrorCallbackCommand {
    std::function<void(const std::string &)> callback;
    CommandPromise promise;
};

struct SetLogSinkMessagesCommand {
    bool enabled = true;
    CommandPromise promise;
};

using LoggerCommand = std::variant<LogMessage, SetSinkCommand, SinkCreationErrorCommand, FlushCommand,
                                   SetErrorCallbackCommand, SetLogSinkMessagesCommand>;

// Answers a command; nothing for a null promise, and never throws (a promise
// already answered or without state is ignored).
void promise_set_safe(const CommandPromise &promise, bool value) noexcept;

// Waits for a command's answer. A promise broken because its command was
// destroyed unexecuted yields `neutral` instead of std::future_error.
bool wait_answer(std::future<bool> &future, bool neutral) noexcept;

} // namespace quorvane::utils
