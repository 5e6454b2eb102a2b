// Linked into every test binary that embeds Python.
//
// PYTHONMALLOC=malloc makes CPython allocate through the C allocator, so
// AddressSanitizer sees a use after finalisation; CPython reads it when the
// interpreter starts, so setting it before main is enough (a value given by
// the caller wins).
//
// LeakSanitizer: CPython does not free everything at finalisation and numpy's
// extension modules keep their allocations for the life of the process. Only
// allocations made inside those two are suppressed, and only in these binaries.
// pybind11 2.10 adds one: the loader life-support record that local_internals
// allocates into the internals' shared data, which finalize_interpreter
// deletes without freeing that record (8 bytes once per process).
#include <cstdlib>

namespace {

[[maybe_unused]] const int kPythonMalloc = setenv("PYTHONMALLOC", "malloc", 0);

} // namespace

extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libpython3.11.so\n"
           "leak:_multiarray_umath\n"
           "leak:_multiarray_tests\n"
           "leak:pybind11::detail::local_internals::local_internals\n";
}
