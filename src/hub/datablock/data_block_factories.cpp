// The factories that make writer and reader handles around a hub::DataBlock:
// creation, consumer attachment (with its heartbeat entry) and writer
// attachment for repairs.
#include <cstring>
#include <memory>

#include "hub/data_block_attach.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/datablock/data_block_consumer_impl.hpp"
#include "hub/datablock/data_block_producer_impl.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "utils/logger.hpp"

namespace quorvane::hub {

namespace {

using utils::Logger;

// Copies at most width - 1 bytes and terminates; a null text leaves zeros.
void copy_text(char *field, size_t width, const char *text) {
    // Zeroing the whole field first is what terminates the text, because strncpy adds no NUL when
    // it stops at its limit. With a width of 4, "abcdef" is stored as "abc" plus the NUL, and "a"
    // is followed by three zeros.
    std::memset(field, 0, width);
    if (text != nullptr) {
        std::strncpy(field, text, width - 1);
    }
}

} // namespace

// The block is built from the config first and published last, once the handle's own fields are
// filled. The unnamed policy argument has no effect on the result. An exception on the way
// destroys impl and with it the block object, so the caller never receives a half-made producer.
std::unique_ptr<DataBlockProducer> create_datablock_producer_impl(const std::string &name, DataBlockPolicy /*policy*/,
                                                                  const DataBlockConfig &config,
                                                                  const schema::SchemaInfo *flexzone_schema,
                                                                  const schema::SchemaInfo *slot_schema) {
    require_hub_initialized("creating producers");
    auto impl = std::make_unique<DataBlockProducerImpl>();
    impl->name = name;
    impl->block = std::make_unique<DataBlock>(name, config);
    impl->checksum_policy = static_cast<uint32_t>(config.checksum_policy);
    // Offset and size come from the computed layout and not from the config, because the layout
    // rounds the zone's size up to kPageAlignment.
    impl->flexible_zone_offset = impl->block->layout().flexible_zone_offset;
    impl->flexible_zone_size = impl->block->layout().flexible_zone_size;
    publish_created_datablock(*impl->block, config, flexzone_schema, slot_schema);
    return std::make_unique<DataBlockProducer>(std::move(impl));
}

// Opens the block by name, checks it against the secret, the expected config and the schemas,
// copies the settings out of its header and finally takes a heartbeat entry. A refusal returns
// null and, when the caller passed `refusal`, the reason in it.
std::unique_ptr<DataBlockConsumer> find_datablock_consumer_impl(const std::string &name, uint64_t shared_secret,
                                                                const DataBlockConfig *expected,
                                                                const schema::SchemaInfo *flexzone_schema,
                                                                const schema::SchemaInfo *slot_schema,
                                                                const char *consumer_uid, const char *consumer_name,
                                                                ConsumerAttachRefusal *refusal) {
    require_hub_initialized("finding consumers");
    // Returns a plain nullptr, which converts to the function's unique_ptr, so each refusal is one
    // return statement that also records its reason.
    const auto refuse = [refusal](ConsumerAttachRefusal why) {
        if (refusal != nullptr) {
            *refusal = why;
        }
        return nullptr;
    };
    // Cleared before anything is opened, so a value left from an earlier call cannot be taken for
    // the outcome of this one.
    if (refusal != nullptr) {
        *refusal = ConsumerAttachRefusal::None;
    }
    auto impl = std::make_unique<DataBlockConsumerImpl>();
    impl->name = name;
    impl->block = std::make_unique<DataBlock>(name);
    impl->watch_descriptor();
    // Nothing is read from the header into the consumer until this check has passed.
    if (!check_datablock_attach(*impl->block, shared_secret, expected, flexzone_schema, slot_schema,
                                AttachRole::Consumer)) {
        return refuse(ConsumerAttachRefusal::NotAccepted);
    }
    // The pointer stays usable after impl is moved below, because the move hands over ownership of
    // the DataBlock without relocating it.
    SharedMemoryHeader *h = impl->block->header();
    // The policies come from the header, not from `expected`, so a reader follows what the block
    // itself records.
    impl->checksum_policy = h->checksum_policy;
    impl->sync_policy = h->consumer_sync_policy;
    impl->flexible_zone_offset = impl->block->layout().flexible_zone_offset;
    impl->flexible_zone_size = h->flexible_zone_size;
    copy_text(impl->consumer_uid, sizeof(impl->consumer_uid), consumer_uid);
    copy_text(impl->consumer_name, sizeof(impl->consumer_name), consumer_name);

    const DataBlock &block = *impl->block; // stays where it is while the consumer owns it
    auto consumer = std::make_unique<DataBlockConsumer>(std::move(impl));
    // A reader without an entry could die holding a record that no sweep
    // would ever count as dead: without one it is not attached at all.
    const int k = consumer->register_heartbeat();
    // A negative index means that no entry could be taken. Returning from this branch also
    // destroys the local consumer, and its block with it.
    if (k < 0) {
        Logger::instance().log_fmt<Logger::Level::ERROR>(
            "[DataBlock:{}] Consumer attach refused: the limit of {} attached readers is reached (every heartbeat "
            "entry belongs to a live process).",
            name, kMaxConsumerHeartbeats);
        // The evidence has to be logged before the return, while the consumer still owns the block
        // that `h` and the descriptor belong to.
        log_entry_evidence(name, h, block.judge_descriptor(), "attach refused");
        return refuse(ConsumerAttachRefusal::ReaderLimit);
    }
    Logger::instance().log_fmt<Logger::Level::DEBUG>("[DataBlock:{}] Consumer registered heartbeat slot {}", name, k);
    // The position belongs to the heartbeat entry: the same index k selects both, so it has a
    // meaning only after registration succeeded.
    if (h->consumer_sync_policy == static_cast<uint32_t>(ConsumerSyncPolicy::Sequential_sync)) {
        // register_heartbeat set the position before the consumer was counted.
        Logger::instance().log_fmt<Logger::Level::DEBUG>("[DataBlock:{}] Sequential_sync consumer join-at position: {}",
                                                         name, load_shared(h->consumer_positions[k]));
    }
    return consumer;
}

// Attaches to an existing block without publishing anything, so the header keeps what it already
// holds. Unlike a consumer, this handle takes no heartbeat entry here, and a failed check is
// reported only as a null pointer, without a reason code.
std::unique_ptr<DataBlockProducer> attach_datablock_as_writer_impl(const std::string &name, uint64_t shared_secret,
                                                                   const DataBlockConfig *expected,
                                                                   const schema::SchemaInfo *flexzone_schema,
                                                                   const schema::SchemaInfo *slot_schema) {
    require_hub_initialized("attaching as writer");
    auto impl = std::make_unique<DataBlockProducerImpl>();
    impl->name = name;
    impl->block = std::make_unique<DataBlock>(name, DataBlockOpenMode::WriteAttach);
    if (!check_datablock_attach(*impl->block, shared_secret, expected, flexzone_schema, slot_schema,
                                AttachRole::Writer)) {
        return nullptr;
    }
    const SharedMemoryHeader *h = impl->block->header();
    // The checksum policy is the one stored in the block, so this writer's releases follow the
    // same policy as the handles of readers attached to it.
    impl->checksum_policy = h->checksum_policy;
    impl->flexible_zone_offset = impl->block->layout().flexible_zone_offset;
    impl->flexible_zone_size = h->flexible_zone_size;
    Logger::instance().log_fmt<Logger::Level::INFO>("[DataBlock:{}] Attached as writer (WriteAttach mode).", name);
    return std::make_unique<DataBlockProducer>(std::move(impl));
}

} // namespace quorvane::hub
