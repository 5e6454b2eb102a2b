#pragma once
// The hub's descriptor limit. Every client connection holds one descriptor:
// with the inherited soft limit (often 1,024) about a thousand idle
// connections lock every new client out, so the hub raises it at start.
#include <sys/resource.h>

namespace quorvane::hub_tool {

struct DescriptorLimit {
    rlim_t before = 0;
    rlim_t after = 0;
    int error = 0; // errno of a refused getrlimit/setrlimit (after == before)
};

// Raises the soft RLIMIT_NOFILE to the hard limit, capped at what the kernel
// allows for one process (/proc/sys/fs/nr_open); never lowers it.
DescriptorLimit raise_descriptor_limit();

// raise_descriptor_limit, then one INFO line with the figure (a WARN line
// when the limit could not be raised).
void raise_and_log_descriptor_limit();

} // namespace quorvane::hub_tool
