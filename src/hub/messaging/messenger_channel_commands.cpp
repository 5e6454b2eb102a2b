// Worker handlers of the channel, discovery, query and report commands.
//
// The operations that queue these commands (create_channel, connect_channel,
// discover_producer, the queries and reports) are built on top of this
// worker: each handler gets the broker socket and answers through its
// command's promise, using the exchange helpers of broker_exchange.hpp and
// the registry in heartbeat_registry. Until an operation exists its command
// is never queued; the handlers below answer the failure result so that a
// stray command cannot leave a caller waiting.
#include "hub/messaging/messenger_impl.hpp"

namespace quorvane::hub {

namespace {
template <typename Cmd>
bool answer_not_available(Cmd &cmd) {
    MessengerCommand wrapped(std::move(cmd));
    answer_failure(wrapped);
    return false;
}
} // namespace

bool MessengerImpl::handle_command(RegisterProducerCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(RegisterConsumerCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(DiscoverChannelCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(DeregisterConsumerCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(UnregisterChannelCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(ChecksumErrorReportCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(CreateChannelCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(ConnectChannelCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(QuerySchemaCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(ChannelNotifyCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(ChannelBroadcastCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(ChannelListCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(MetricsReportCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(QueryShmBlocksCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(RolePresenceReqCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }
bool MessengerImpl::handle_command(RoleInfoReqCmd &cmd, BrokerSocket &) { return answer_not_available(cmd); }

} // namespace quorvane::hub
