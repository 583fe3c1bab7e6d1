/*
 * Exercises base::Result through a digit parser that yields either an int or a message, then with
 * a move-only payload and with the value-less base::Status.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

base::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return base::err(std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
}

TEST(Result, MovesOnlyValuesAndVoid) {
  base::Result<std::unique_ptr<int>> r(std::make_unique<int>(3));
  // A unique_ptr cannot be copied, so the cast to an rvalue is needed.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 3);
  base::Status s;
  EXPECT_TRUE(s.ok());
  base::Status f = base::err("boom");
  EXPECT_EQ(f.error(), "boom");
}

}  // namespace
