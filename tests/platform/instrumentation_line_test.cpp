// The test files are compiled without the sanitizers' instrumentation and the product's
// libraries with it: a heap overflow inside product code that a test calls must still be
// reported and end the process.
#include <gtest/gtest.h>

#include "fixtures/instrumented/planted_overflow.hpp"

namespace {

TEST(InstrumentationLineDeathTest, AnOverflowInInstrumentedCodeIsReported) {
#if !defined(BRIND_ASAN_RUNTIME)
    GTEST_SKIP() << "built without the sanitizers";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(brind::testing::read_one_past_heap_block(16), "heap-buffer-overflow");
#endif
}

}  // namespace
