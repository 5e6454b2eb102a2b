#include "hub/item_queue.hpp"

namespace quorvane::hub {

// Out of line so that the vtables and type information are emitted once, in
// the library, and exported with the classes.
QueueReader::~QueueReader() = default;
const void *QueueReader::read_flexzone() const { return nullptr; }
size_t QueueReader::flexzone_size() const { return 0; }
bool QueueReader::start() { return true; }
void QueueReader::stop() {}

QueueWriter::~QueueWriter() = default;
void *QueueWriter::write_flexzone() { return nullptr; }
void QueueWriter::sync_flexzone_checksum() {}
size_t QueueWriter::flexzone_size() const { return 0; }
QueueMetrics QueueWriter::metrics() const { return QueueMetrics{}; }
bool QueueWriter::start() { return true; }
void QueueWriter::stop() {}

} // namespace quorvane::hub
