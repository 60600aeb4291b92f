// Every test of this program logs into memory: limits and pools log from whichever thread changes
// them.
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
