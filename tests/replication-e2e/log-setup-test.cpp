// The replicator's components log from whichever thread they run on: every test of this program
// logs into memory.
#include <gtest/gtest.h>

#include "threading/test-log-capture.h"

namespace {

class CapturedLogEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { vyr::testing::CapturedLog(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new CapturedLogEnvironment);

}  // namespace
