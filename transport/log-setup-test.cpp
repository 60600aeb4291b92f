// Every test of this program logs into memory: validators and converters log what they refuse.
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
