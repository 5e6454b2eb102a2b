// bench_datablock_shared --read-cpu [rounds] [reads] [readers]: the read CPU
// mode of bench_datablock, linked against the shared library as
// applications link it (calls across its exported interface).
#include "read_cpu_mode.hpp"

int main(int argc, char **argv) { return quorvane::bench::run_read_cpu_mode(argc, argv); }
