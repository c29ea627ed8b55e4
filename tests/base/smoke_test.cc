/*
 * Checks that the JSON parser accepts an empty object.
 */
#include <gtest/gtest.h>
#include "base/json/json.h"
TEST(Smoke, Parses) { EXPECT_TRUE(cvl::json::Doc::Parse("{}").ok()); }
