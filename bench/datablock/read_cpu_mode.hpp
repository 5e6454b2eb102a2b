#pragma once
// bench_datablock --read-cpu: the thread CPU time one read costs.
namespace quorvane::bench {

// Runs the mode and prints its table; returns the exit code.
int run_read_cpu_mode(int argc, char **argv);

} // namespace quorvane::bench
