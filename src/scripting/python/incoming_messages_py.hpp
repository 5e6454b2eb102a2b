#pragma once
// Python forms of the role's incoming messages and of JSON values. Every
// function needs the GIL held by the calling thread.
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "scripting/python/role_host_core.hpp"

namespace quorvane::scripting {

// null -> None, object -> dict (key order kept), array -> list, string -> str,
// boolean -> bool, integers -> int, floats -> float, binary/discarded -> str
// of the compact JSON text. Invalid UTF-8 raises pybind11::error_already_set.
pybind11::object json_to_py(const nlohmann::json &j);

// One list element per message, in order: a data message becomes the tuple
// (hex text of the sender, bytes of the data); an event becomes a dict with
// "event" first, then one key per member of the details (an array's elements
// under "0", "1", ...; a single value under ""), so a member named "event"
// replaces the event name.
pybind11::list build_messages_list(std::vector<IncomingMessage> &msgs);

} // namespace quorvane::scripting
