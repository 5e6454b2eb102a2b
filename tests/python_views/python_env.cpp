// One embedded interpreter for the whole test process: numpy cannot be
// imported again after a finalisation in the same process.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace {

class EmbeddedPython : public ::testing::Environment {
public:
    void SetUp() override { pybind11::initialize_interpreter(/*init_signal_handlers=*/false, 0, nullptr, false); }
    void TearDown() override { pybind11::finalize_interpreter(); }
};

[[maybe_unused]] ::testing::Environment *const kPython = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

} // namespace
