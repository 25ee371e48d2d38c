#include "lib/crypto/crypto_util.h"

#include <gtest/gtest.h>

TEST(crypto_util, cpu_features_are_one_of_the_four_combinations) {
    u32 f = crypto_cpu_features();
    EXPECT_TRUE(f == 0 || f == 3 || f == 4 || f == 7) << f;
}
