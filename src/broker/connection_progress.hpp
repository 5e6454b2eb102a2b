#pragma once
// What the far end of a connected stream socket has taken of what was
// written to it, read from the kernel without touching the socket's data:
// TCP counts the bytes the peer acknowledged; a unix socket tells only its
// send queue (SIOCOUTQ), which moves when the peer reads.
//
// Thread: any; the descriptor may belong to another thread (ZeroMQ's I/O
// thread), since only kernel figures are read.
#include <cstdint>
#include <optional>

namespace quorvane::broker::internal {

struct ConnectionProgress {
    uint64_t mark;     // changes whenever the peer takes bytes
    bool counts_bytes; // the mark is the number of bytes taken (TCP)
};

// None when `fd` is no stream socket of a kind known here, or closed.
std::optional<ConnectionProgress> connection_progress(int fd);

} // namespace quorvane::broker::internal
