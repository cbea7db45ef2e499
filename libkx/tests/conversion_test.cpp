// kx_ltoa, kx_atol and is_space over the whole signed 64-bit range.
#include <libkx.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// The text is copied and its block freed here, so callers can compare by value without owning
// anything. A null result becomes "<null>", which equals none of the expected texts, so a failed
// allocation shows as a mismatch; building a std::string from a null pointer would be undefined.
std::string ltoa_text(int64_t n)
{
	char *text = kx_ltoa(n);
	if (!text)
		return "<null>";
	std::string out(text);
	std::free(text);
	return out;
}

TEST(Ltoa, DecimalTextAcrossTheRange)
{
	struct Case {
		int64_t n;
		const char *text;
	} cases[] = {
		{0, "0"},
		{1, "1"},
		{-1, "-1"},
		{9, "9"},
		{10, "10"},
		{-10, "-10"},
		{1000000, "1000000"},
		{-100, "-100"},
		{INT64_MAX, "9223372036854775807"},
		{INT64_MIN, "-9223372036854775808"},
		{INT64_MIN + 1, "-9223372036854775807"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ltoa_text(c.n), c.text) << c.n;
}

TEST(Ltoa, RoundTripsThroughAtol)
{
	// A spread of values from a fixed generator, plus each power of ten and
	// its neighbours, so every digit count and both signs are covered.
	uint64_t state = 0x9e3779b97f4a7c15u;
	// ASSERT_NE returns from the lambda alone, so a null text ends this one value and the loops
	// below carry on.
	auto check = [](int64_t n) {
		char *text = kx_ltoa(n);
		ASSERT_NE(text, nullptr);
		uint8_t too_big = 0;
		EXPECT_EQ(kx_atol(text, &too_big), n) << text;
		EXPECT_EQ(too_big, 0) << text;
		std::free(text);
	};
	for (int i = 0; i < 2000; ++i) {
		// The arithmetic is unsigned so that it wraps modulo 2^64; signed overflow would be
		// undefined. The cast then yields negative as well as positive values.
		state = state * 6364136223846793005u + 1442695040888963407u;
		check(static_cast<int64_t>(state));
	}
	// Any p that passes the bound can be multiplied by 10 without overflowing int64_t.
	for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
		for (int64_t n : {p - 1, p, p + 1, -p + 1, -p, -p - 1})
			check(n);
}

TEST(Atol, ReadsSignAndDigitsAndReportsOverflow)
{
	struct Case {
		const char *text;
		int64_t value;
		uint8_t flag;
	} cases[] = {
		{"+7", 7, 0},
		{"  -42abc", -42, 0},
		{" \t\n\v\f\r9", 9, 0},
		{"+-7", 0, 0},
		{"-+7", 0, 0},
		{"", 0, 0},
		{"-", 0, 0},
		{"+", 0, 0},
		{"abc", 0, 0},
		{"- 5", 0, 0},
		{"\xa0" "5", 0, 0},  // not whitespace
		{"-0", 0, 0},
		{"12 34", 12, 0},
		{"9223372036854775807", INT64_MAX, 0},
		{"-9223372036854775808", INT64_MIN, 0},
		{"-9223372036854775807", INT64_MIN + 1, 0},
		{"000000000000000000000000000000" "42", 42, 0},
		{"-000000000000000000000000000009223372036854775808", INT64_MIN, 0},
		{"9223372036854775808", 1, 1},
		{"-9223372036854775809", 1, 1},
		{"+9223372036854775808", 1, 1},
		// Magnitudes whose unsigned 64-bit product would wrap to something small.
		{"20000000000000000000", 1, 1},
		{"18446744073709551616", 1, 1},
		{"-18446744073709551617", 1, 1},
		{"99999999999999999999999999", 1, 1},
	};
	for (const Case &c : cases) {
		// A fresh flag per case is needed because kx_atol never clears it: a 1 left by an
		// overflowing case would fail the next one that expects 0.
		uint8_t too_big = 0;
		EXPECT_EQ(kx_atol(c.text, &too_big), c.value) << '"' << c.text << '"';
		EXPECT_EQ(too_big, c.flag) << '"' << c.text << '"';
	}
}

TEST(Atol, NeverClearsTheFlag)
{
	uint8_t too_big = 1;
	EXPECT_EQ(kx_atol("12", &too_big), 12);
	EXPECT_EQ(too_big, 1);
}

TEST(IsSpace, OnlyTheSixWhitespaceBytes)
{
	// The range covers a byte passed as signed or unsigned char: 0xa0 arrives as -96 or as 160,
	// and neither may count as whitespace.
	for (int c = -128; c < 256; ++c) {
		bool expected = c == ' ' || c == '\t' || c == '\n' || c == '\v'
			|| c == '\f' || c == '\r';
		EXPECT_EQ(is_space(c) != 0, expected) << c;
	}
}

TEST(Strdup, MakesASeparateCopy)
{
	const char original[] = "copy me";
	char *copy = kx_strdup(original);
	ASSERT_NE(copy, nullptr);
	// EXPECT_NE compares the addresses, EXPECT_STREQ the characters.
	EXPECT_NE(copy, original);
	EXPECT_STREQ(copy, original);
	std::free(copy);
	copy = kx_strdup("");
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(copy, "");
	std::free(copy);
}

}  // namespace
