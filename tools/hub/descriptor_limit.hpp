#pragma once
// The hub's descriptor limit. Every client connection holds one descriptor:
// with the inherited soft limit (often 1,024) about a thousand idle
// connections lock every new client out, so the hub raises it at start.
#include <sys/resource.h>

#include <cstddef>

namespace quorvane::hub_tool {

struct DescriptorLimit {
    rlim_t before = 0;
    rlim_t after = 0;
    int error = 0; // errno of a refused getrlimit/setrlimit (after == before)
};

// Raises the soft RLIMIT_NOFILE to the hard limit, capped at what the kernel
// allows for one process (/proc/sys/fs/nr_open); never lowers it.
DescriptorLimit raise_descriptor_limit();

// Descriptors the hub holds besides its clients' connections: libzmq's I/O
// threads and mailboxes, the listener, the log, federation links.
inline constexpr rlim_t kDescriptorsBesideConnections = 64;

// raise_descriptor_limit, then one INFO line with the figure (a WARN line
// when the limit could not be raised), and a WARN line when
// `max_connections` does not fit under the limit: past what fits, new
// clients wait unanswered instead of being told the hub is full.
void raise_and_log_descriptor_limit(std::size_t max_connections);

} // namespace quorvane::hub_tool
