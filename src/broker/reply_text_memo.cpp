#include "reply_text_memo.hpp"

#include <cassert>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvane::broker::internal {

using nlohmann::json;

namespace {

constexpr std::string_view kIdKey = "correlation_id";

// `body` equals `stored` once its correlation id is left out.
bool same_but_id(const json &body, const json &stored, bool has_id) {
    if (body.size() != stored.size() + (has_id ? 1 : 0)) return false;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        const auto found = body.find(it.key());
        if (found == body.end() || *found != it.value()) return false;
    }
    return true;
}

// "{" + the non-empty parts joined by commas + "}".
std::string joined(std::string_view before, std::string_view id_member, std::string_view after) {
    std::string text;
    text.reserve(before.size() + id_member.size() + after.size() + 4);
    text += '{';
    for (const std::string_view part : {before, id_member, after}) {
        if (part.empty()) continue;
        if (text.size() > 1) text += ',';
        text += part;
    }
    text += '}';
    return text;
}

std::string id_member(const json &id) { return "\"" + std::string(kIdKey) + "\":" + id.dump(); }

} // namespace

SharedText ReplyTextMemo::text_of(const json &body) {
    if (!body.is_object()) return std::make_shared<const std::string>(body.dump());
    const auto id_it = body.find(kIdKey);
    const bool has_id = id_it != body.end();
    // put_if_set writes text ids only; anything else is dumped as it is.
    if (has_id && !id_it->is_string()) return std::make_shared<const std::string>(body.dump());
    const std::string_view id = has_id ? std::string_view(id_it->get_ref<const std::string &>()) : std::string_view();

    if (!body_.is_null() && same_but_id(body, body_, has_id)) {
        if (has_id == last_has_id_ && id == last_id_) return last_text_;
        last_text_ = std::make_shared<const std::string>(joined(before_, has_id ? id_member(*id_it) : "", after_));
        last_has_id_ = has_id;
        last_id_ = id;
        return last_text_;
    }

    std::string text = body.dump();
    if (text.size() < kMinBytes) return std::make_shared<const std::string>(std::move(text));
    // Remembered: the members that sort before the id are written again
    // (they are few and small in every reply that has an id), and the rest of
    // the text is what follows the id.
    json before = json::object();
    for (auto it = body.begin(); it != body.end() && it.key() < kIdKey; ++it) before[it.key()] = it.value();
    const std::string before_text = before.dump();
    before_ = before_text.substr(1, before_text.size() - 2);
    std::size_t pos = 1 + before_.size();
    if (has_id) pos += (before_.empty() ? 0 : 1) + id_member(*id_it).size();
    std::string_view rest = std::string_view(text).substr(pos, text.size() - pos - 1);
    if (!rest.empty() && (has_id || !before_.empty())) rest.remove_prefix(1); // its comma
    after_ = std::string(rest);
    body_ = body;
    if (has_id) body_.erase(std::string(kIdKey));
    last_has_id_ = has_id;
    last_id_ = id;
    last_text_ = std::make_shared<const std::string>(std::move(text));
    assert(*last_text_ == joined(before_, has_id ? id_member(*id_it) : "", after_));
    return last_text_;
}

} // namespace quorvane::broker::internal
