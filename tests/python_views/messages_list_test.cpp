/*
 * Checks how JSON values and incoming messages turn into Python objects. Expected results are
 * written as Python repr text, so one string comparison covers type, value and dict order. Single
 * conversions come first, with their failures on undecodable text and extreme depth. The list
 * tests then build messages by hand, either a sender with bytes or an event name with JSON
 * details, and pass them to build_messages_list. The tests need a running interpreter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pybind11/embed.h>

#include "scripting/python/incoming_messages_py.hpp"

namespace quorvane::scripting {
namespace {

namespace py = pybind11;
using json = nlohmann::json;

// repr() of the Python object: compares type and value in one text.
std::string repr_of(const py::handle &o) { return py::repr(o).cast<std::string>(); }

IncomingMessage event(std::string name, json details) {
    IncomingMessage m;
    m.event = std::move(name);
    m.details = std::move(details);
    return m;
}

TEST(JsonToPy, Table) {
    // The largest uint64 would show as -1 if it passed through a signed type. Object keys come out
    // sorted because the JSON object keeps them ordered, and binary ends as a str holding its dump
    // text.
    const std::pair<json, const char *> cases[] = {
        {json(), "None"},
        {json(true), "True"},
        {json(false), "False"},
        {json(-5), "-5"},
        {json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {json(1.5), "1.5"},
        {json("héllo"), "'héllo'"},
        {json::parse(R"({"b":1,"a":[1,"x",null]})"), "{'a': [1, 'x', None], 'b': 1}"},
        {json::array(), "[]"},
        {json::binary({1, 2}), R"('{"bytes":[1,2],"subtype":null}')"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(repr_of(json_to_py(value)), text) << value.dump();
    EXPECT_TRUE(py::isinstance<py::int_>(json_to_py(json(uint64_t{7}))));
    EXPECT_TRUE(py::isinstance<py::float_>(json_to_py(json(2.0))));
}

TEST(JsonToPy, InvalidUtf8RaisesAPythonError) {
    EXPECT_THROW(json_to_py(json(std::string("\xff\xfe"))), py::error_already_set);
}

// Each pass wraps the array so far in one more, so depth 3 gives [[[]]] and depth 1 or less gives
// []. The loop keeps construction itself from recursing.
json nested_arrays(int depth) {
    json j = json::array();
    for (int i = 1; i < depth; ++i)
        j = json::array({std::move(j)});
    return j;
}

TEST(JsonToPy, DeepNestingRaisesInsteadOfExhaustingTheStack) {
    EXPECT_NO_THROW(json_to_py(nested_arrays(500)));
    try {
        // This must end in a RecursionError, which Python code can catch; running out of stack
        // would end the process.
        json_to_py(nested_arrays(200000));
        FAIL() << "no error for 200000 levels";
    } catch (py::error_already_set &e) {
        EXPECT_TRUE(e.matches(PyExc_RecursionError)) << e.what();
    }
}

TEST(MessagesList, DataAndEvents) {
    std::vector<IncomingMessage> msgs;
    IncomingMessage data;
    // The length 2 is needed because the first byte is zero: the literal alone would give an empty
    // sender. Python sees the bytes as the hex text '00a1'.
    data.sender = std::string("\x00\xA1", 2);
    data.data = {std::byte{0}, std::byte{0xff}, std::byte{'a'}};
    msgs.push_back(std::move(data));
    msgs.push_back(event("channel_closing", json()));
    // 4294967296 is 2 to the 32nd, so a pid narrowed to 32 bits would show as 0.
    msgs.push_back(event("consumer_died", json::parse(R"({"reason":"process_dead","pid":4294967296})")));
    msgs.push_back(event("channel_event", json::parse(R"({"event":"custom","detail":"channel_event","x":1})")));
    msgs.push_back(event("list", json::parse(R"([10,"b"])")));
    msgs.push_back(event("scalar", json(3)));
    msgs.push_back(event("consumer_joined", json::parse(R"({"identity":"00a1"})")));

    const py::list out = build_messages_list(msgs);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(repr_of(out[0]), "('00a1', b'\\x00\\xffa')");
    EXPECT_EQ(repr_of(out[1]), "{'event': 'channel_closing'}");
    EXPECT_EQ(repr_of(out[2]), "{'event': 'consumer_died', 'pid': 4294967296, 'reason': 'process_dead'}");
    EXPECT_TRUE(py::isinstance<py::int_>(out[2]["pid"]));
    // The details' own "event" replaces the name; the dict keeps its first position.
    EXPECT_EQ(repr_of(out[3]), "{'event': 'custom', 'detail': 'channel_event', 'x': 1}");
    // Array elements are keyed by their index as text, and the lone scalar below goes under the
    // empty key.
    EXPECT_EQ(repr_of(out[4]), "{'event': 'list', '0': 10, '1': 'b'}");
    EXPECT_EQ(repr_of(out[5]), "{'event': 'scalar', '': 3}");
    EXPECT_EQ(repr_of(out[6]), "{'event': 'consumer_joined', 'identity': '00a1'}");
}

TEST(MessagesList, EmptyDataAndEmptySender) {
    std::vector<IncomingMessage> msgs(1);
    const py::list out = build_messages_list(msgs);
    EXPECT_EQ(repr_of(out[0]), "('', b'')");
}

TEST(MessagesList, InvalidUtf8EventNameRaises) {
    std::vector<IncomingMessage> msgs;
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it.
    msgs.push_back(event(std::string("\xc3\x28"), json()));
    EXPECT_THROW(build_messages_list(msgs), py::error_already_set);
}

} // namespace
} // namespace quorvane::scripting
