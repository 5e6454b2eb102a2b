// SchemaStore's broker query through a messenger: the store takes a callable
// so that it never includes the messaging layer; this file supplies it.
#include "hub/messenger.hpp"
#include "schema/schema_store.hpp"

namespace quorvane::schema {

std::optional<SchemaEntry> SchemaStore::query_from_broker(const std::string &channel, hub::Messenger &messenger,
                                                          int timeout_ms) {
    const BrokerSchemaQuery ask = [&messenger](const std::string &name,
                                               int ms) -> std::optional<BrokerSchemaAnswer> {
        std::optional<hub::ChannelSchemaInfo> info = messenger.query_channel_schema(name, ms);
        if (!info) return std::nullopt;
        return BrokerSchemaAnswer{std::move(info->schema_id), std::move(info->blds)};
    };
    return query_from_broker(channel, ask, timeout_ms);
}

} // namespace quorvane::schema
