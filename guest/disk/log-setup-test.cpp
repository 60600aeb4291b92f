// Every test of this program logs into memory: the task runtime logs from any thread at any time.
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
