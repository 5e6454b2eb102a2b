/*
 * Turns the JSON bodies of broker notifications into typed records. Each reader first requires an
 * object, then fills its record through the shared field getters, passing a default where a
 * missing key needs one.
 */
#include "hub/notifications.hpp"

#include <string>

namespace quorvane::hub::protocol {

ChannelNotice read_channel_notice(const json &body) {
    require_object(body);
    return ChannelNotice{get_string(body, "channel_name")};
}

ConsumerDiedNotice read_consumer_died(const json &body) {
    require_object(body);
    ConsumerDiedNotice notice;
    notice.channel_name = get_string(body, "channel_name");
    notice.consumer_pid = get_unsigned(body, "consumer_pid", 0);
    notice.reason = get_string(body, "reason");
    return notice;
}

ChannelEventNotice read_channel_event(const json &body, std::string_view type) {
    require_object(body);
    ChannelEventNotice notice;
    notice.channel_name = get_string(body, "channel_name");
    // Without an "event" key, the message type passed in becomes the event.
    notice.event = get_string(body, "event", type);
    return notice;
}

} // namespace quorvane::hub::protocol
