#pragma once
// The broker's bounds, budgets and intervals, in one place: what one client
// may cost the hub (bytes, messages, documents), how long one pass may spend
// on a kind of work, and the loop's timing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/broker_protocol.hpp"

namespace quorvane::broker {

// A body size the broker still reads; one byte more and the message is dropped.
inline constexpr std::size_t kMaxBodyBytes = hub::protocol::kMaxBodyBytes;
// ZMQ_MAXMSGSIZE of the ROUTER: the body limit and room for the small frames
// around it. A longer frame is dropped by ZeroMQ, with its connection, before
// it is read into memory; a body between the two gets the oversized line.
inline constexpr std::size_t kMaxRouterFrameBytes = kMaxBodyBytes + 4096;
// Sending (peer_send_queue.hpp): what ZeroMQ may hold of one peer's messages
// while the hub is within its bound (its next message goes whatever its
// size), and at most how many messages; all the hub's replies together
// (queued, being built, held by ZeroMQ), at which no whole-registry reply
// starts; a peer that holds more than the stall bytes (or a query) is cut off
// once its connection has taken no byte for the pause and fewer than the
// rate's bytes a second over the window, and disconnected then if ZeroMQ
// still holds some of its messages. A client that reads takes 64 KB/s on
// average or pauses at most 30 s.
inline constexpr std::size_t kPeerSendWindowBytes = std::size_t{2} << 20;
inline constexpr int kPeerSendHighWaterMark = 1000;
inline constexpr std::size_t kTotalReplyBytes = std::size_t{24} << 20;
inline constexpr std::size_t kPeerStallBytes = std::size_t{128} << 10;
// What the hub owes one peer (queued, being built, held by ZeroMQ; a queued
// message costs a little more than its body), counted twice apart: answers to
// its requests and its waiting queries, at which its further requests are
// dropped unanswered, counted and told in one ERROR once it has read half of
// it; and deliveries on behalf of others (broadcasts, notices), past which it
// is a slow consumer: its deliveries are dropped, its answers kept, and it is
// told how many deliveries it fell behind by, then served again. Its
// channels' closing notices are kept outside it. Above the window, so a
// reader that keeps up with a full window never meets it.
inline constexpr std::size_t kPeerOwedBytes = std::size_t{8} << 20;
// The hub-wide bound on what the hub holds for its clients. What it has
// queued (a body shared by many once; whole-registry replies aside, held by
// the reply bound) and waiting as queries: past it peers are cut off, first
// those whose connection took no byte for the idle time while holding, then
// those holding more than a fair share (the bound over the peers holding),
// until the hub is back under it. And with what ZeroMQ holds (which only the
// end of a connection frees): at it, a peer's window is its share of the
// bound (the bound over the peers holding), and one message past it only for
// a peer that lately took as much, so connections that never read pin
// nothing beyond it, however many.
inline constexpr std::size_t kHubOwedBytes = std::size_t{24} << 20;
inline constexpr std::chrono::milliseconds kPeerIdleAtHubBound{3'000};
// A HEARTBEAT_REQ body up to this size is handled as soon as it is read,
// never held behind its sender's large bodies waiting to be parsed.
inline constexpr std::size_t kSmallHeartbeatBytes = 4096;
inline constexpr std::chrono::milliseconds kPeerReadPause{30'000};
inline constexpr std::size_t kPeerReadRate = 64'000;
inline constexpr std::chrono::milliseconds kPeerReadRateWindow{60'000};
// The kernel send buffer of each ROUTER connection. Left to autotuning it
// grows to megabytes, and a broadcast to many peers that do not read has
// ZeroMQ's I/O threads copying that much into every one of them while other
// clients' answers wait; what does not fit stays in ZeroMQ's pipe, where a
// broadcast's body is shared, not copied.
inline constexpr int kPeerKernelSendBufferBytes = 64 * 1024;
// Bodies that fill such a buffer at their first write go to ZeroMQ at most 64
// per 5 ms over all peers (peer_send_queue.hpp): a 1 MB broadcast to a
// thousand consumers reaches them in under a tenth of a second, and no other
// client's answer waits behind it all.
inline constexpr std::size_t kLargeSendBytes = kPeerKernelSendBufferBytes;
inline constexpr std::size_t kLargeSendsPerSlice = 64;
inline constexpr std::chrono::milliseconds kLargeSendSlice{5};
// Messages of one ROUTER peer read in and waiting for the broker thread.
// Beyond it ZeroMQ stops reading that connection (the client's own queue and
// the socket buffers hold the rest, nothing is lost), so a burst (every
// channel beating at once after a restart) or a client pipelining 1 MB bodies
// costs the hub at most this many messages per peer: 16 connections
// streaming 1 MB bodies pin 48 MB. Not lower: ZeroMQ's low mark is half of
// it rounded up, and at 1 the reader wakes ZeroMQ's I/O thread for every
// message it takes (about a fifth more hub CPU under a CURVE heartbeat load).
inline constexpr int kPeerReceiveHighWaterMark = 3;
// A connection that has not finished its ZeroMQ handshake (greeting, security,
// READY) within this time is closed by ZeroMQ (`ZMQ_HANDSHAKE_IVL`): sockets
// that open and never speak cannot hold the hub's connection places.
inline constexpr std::chrono::milliseconds kHandshakeInterval{5'000};
// A body at least this large is read on the body parser's thread, and the
// sender's later messages wait behind it (one client's order is kept; the
// others are served meanwhile).
inline constexpr std::size_t kParseAsideBodyBytes = 64 * 1024;
// Messages taken from the ROUTER and waiting for such a parse, per sender and
// in all (held_messages.hpp). A message beyond either bound is refused, so the
// ROUTER is read for everyone whatever one sender streams. A sender holds at
// most half of the total, and no more than its share of it among the senders
// holding: a client that sends a large body now and then finds room beside
// any number of streams (a 100 KB body beside up to 80 senders holding).
inline constexpr std::size_t kMaxHeldMessages = 256;
inline constexpr std::size_t kMaxHeldBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxHeldMessagesPerSender = 64;
inline constexpr std::size_t kMaxHeldBytesPerSender = kMaxHeldBytes / 2;
// Refusals of those messages waiting to be answered in their places, per
// sender and in all (ids and records): thousands of ordinary ones per sender.
inline constexpr std::size_t kMaxHeldRefusalBytesPerSender = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHeldRefusalBytes = std::size_t{4} << 20;
// Parsed documents of large bodies waiting to be freed off the broker thread.
inline constexpr std::size_t kMaxReclaimedDocuments = 2;
// Longest run of held messages handled in one pass (at least one is).
inline constexpr std::chrono::milliseconds kHeldSliceBudget{2};
// Poll time-out of one pass: bounds how late a stop, request or timer is seen.
inline constexpr std::chrono::milliseconds kPollTimeout{100};
// A pass that starts this long after the previous one follows a stall of the
// broker itself (starved of CPU, stopped): the beats that came meanwhile are
// still unread, so no channel is timed out until the broker has been awake
// again for this long or a quarter of the channel time-out, whichever is
// longer, and has read them.
inline constexpr std::chrono::milliseconds kBrokerStallGap{1000};
// Largest compact text of a document a client may have stored (metrics of
// either side, registration metadata, an inbox schema).
inline constexpr std::size_t kMaxDocumentBytes = 16'384;
// The registry: channels and the bytes their registrations store
// (ChannelRegistry::stored_bytes: metadata, schemas, names, endpoints), per
// producer connection and in all. A REG_REQ past one is refused with an
// ERROR naming it; channels registered stay. A registration of a channel the
// connection already holds is counted in its new size, not twice. In all,
// about 100 MB at the worst (a channel record costs its texts, a parsed
// metadata document and a few hundred bytes besides).
inline constexpr std::size_t kMaxChannelsPerConnection = 4'096;
inline constexpr std::size_t kMaxChannels = 16'384;
inline constexpr std::size_t kMaxChannelBytesPerConnection = std::size_t{8} << 20;
inline constexpr std::size_t kMaxChannelBytes = std::size_t{32} << 20;
// Bound of the consumer side of the metrics store, which any connected role
// can feed, over all channels.
inline constexpr std::size_t kMaxConsumerMetricsDocuments = 4'096;
// Longest run of reply building in one pass: a reply over a large registry
// is built over several passes so that other clients are served between them.
inline constexpr std::chrono::milliseconds kReplySliceBudget{2};
// ROUTER messages taken in one pass at most, within this time.
inline constexpr int kReceivesPerPass = 64;
inline constexpr std::chrono::milliseconds kReceiveSliceBudget{1};
// How long a relayed notice's msg id is remembered.
inline constexpr std::chrono::seconds kRelayDedupLifetime{5};
// How often the loop writes a line of one text that peers can repeat at will:
// the first few of an interval, then one count (broker_log.hpp).
inline constexpr std::chrono::seconds kLineThrottleInterval{5};
inline constexpr uint32_t kLineThrottleBurst = 20;
// Uid reserved for broadcasts the hub program queues.
inline constexpr std::string_view kAdminShellUid = "admin_shell";

} // namespace quorvane::broker
