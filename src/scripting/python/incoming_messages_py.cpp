/*
 * Converts JSON values and queued messages into Python objects. build_messages_list walks the
 * messages in order and passes event details to json_to_py, which recurses through json_to_py_at
 * with a depth count. An error in one value propagates and abandons the whole list.
 */
#include "scripting/python/incoming_messages_py.hpp"

#include <string>

#include "utils/format_tools.hpp"

namespace quorvane::scripting {

namespace py = pybind11;

namespace {

// Notice bodies come from other processes: nesting deeper than Python's own
// default recursion limit ends the conversion with a Python error instead of
// exhausting the loop thread's stack.
constexpr int kMaxJsonDepth = 1000;

py::object json_to_py_at(const nlohmann::json &j, int depth) {
    // The outermost value is depth 0, so a value at depth 1000 still converts and one at 1001
    // raises.
    if (depth > kMaxJsonDepth) {
        PyErr_SetString(PyExc_RecursionError, "JSON value nested deeper than 1000 levels");
        throw py::error_already_set();
    }
    using V = nlohmann::json::value_t;
    switch (j.type()) {
    case V::null:
        return py::none();
    case V::object: {
        py::dict d;
        for (const auto &[key, value] : j.items())
            d[py::str(key)] = json_to_py_at(value, depth + 1);
        return d;
    }
    case V::array: {
        py::list l;
        for (const auto &value : j)
            l.append(json_to_py_at(value, depth + 1));
        return l;
    }
    case V::string:
        return py::str(j.get_ref<const std::string &>());
    case V::boolean:
        return py::bool_(j.get<bool>());
    case V::number_integer:
        return py::int_(j.get<int64_t>());
    // Kept apart from the signed case because values above the int64_t maximum arrive here:
    // 18446744073709551615 read as int64_t would become -1.
    case V::number_unsigned:
        return py::int_(j.get<uint64_t>());
    case V::number_float:
        return py::float_(j.get<double>());
    case V::binary:
    case V::discarded:
    default:
        return py::str(j.dump());
    }
}

} // namespace

py::object json_to_py(const nlohmann::json &j) { return json_to_py_at(j, 0); }

py::list build_messages_list(std::vector<IncomingMessage> &msgs) {
    py::list out;
    for (const IncomingMessage &m : msgs) {
        // An empty event name is what marks a data message; its bytes are copied, so the tuple
        // does not depend on msgs afterwards.
        if (m.event.empty()) {
            py::bytes data(reinterpret_cast<const char *>(m.data.data()), m.data.size());
            out.append(py::make_tuple(py::str(format_tools::bytes_to_hex(m.sender)), std::move(data)));
            continue;
        }
        py::dict d;
        d["event"] = py::str(m.event);
        // Null details match none of the three branches and leave a dict with "event" alone. Each
        // member starts again at depth 0 in json_to_py.
        if (m.details.is_object()) {
            for (const auto &[key, value] : m.details.items())
                d[py::str(key)] = json_to_py(value);
        } else if (m.details.is_array()) {
            for (size_t i = 0; i < m.details.size(); ++i)
                d[py::str(std::to_string(i))] = json_to_py(m.details[i]);
        } else if (!m.details.is_null()) {
            d[py::str("")] = json_to_py(m.details);
        }
        out.append(std::move(d));
    }
    return out;
}

} // namespace quorvane::scripting
