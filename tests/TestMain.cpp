/*
 * Runs the GoogleTest suite, calling CryptoSetup::init before the first test.
 */
#include <gtest/gtest.h>

#include "base/CryptoSetup.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    CryptoSetup::init();
    return RUN_ALL_TESTS();
}
