// The main of the test programs whose code logs from any thread at any time (the task runtime,
// pools and limits, validators that log what they refuse): every test of the program logs into
// memory, installed once before the first test runs.
#include <gtest/gtest.h>

#include "threading/test-log-capture.h"

namespace {

class CapturedLogEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { vyr::testing::CapturedLog(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CapturedLogEnvironment);
    return RUN_ALL_TESTS();
}
