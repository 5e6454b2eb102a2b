#pragma once
// The body-stream flood of bench_broker_stress: 16 connections stream valid
// ~975 KB METRICS_REPORT_REQ bodies as fast as a quorvane-hub takes them,
// while a producer beats every 0.5 s under a 2 s channel time-out and another
// client probes every 10 ms. Prints the hub's peak RSS and the worst probe
// beside the same figures of the same hub idle, and whether the live channel
// was timed out.

namespace quorvane::bench {

// One run against a fresh hub; the line it prints ends in "goal met" or
// "GOAL MISSED". Returns whether the goal was met.
bool run_body_stream_flood();

} // namespace quorvane::bench
