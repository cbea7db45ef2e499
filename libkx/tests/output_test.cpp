// Output helpers and kx_printf: the bytes on descriptor 1 and the count.
#include <kx_printf.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "stdout_capture.hpp"

namespace {

// Every case starts the count at 7 to show the helpers add, never reset.
constexpr int32_t kStart = 7;

// What one helper call did: the text it wrote and how far it moved the count. Keeping both lets a
// case catch a helper that prints correctly but counts wrongly.
struct Written {
	std::string bytes;
	int32_t added;
};

template <typename F>
Written run(F &&put)
{
	// The helper updates this variable through the pointer handed to put, and the start value is
	// taken off afterwards. Three bytes written move it from 7 to 10, so added is 3; a helper that
	// reset the count to 0 first would give 3 - 7 = -4.
	int32_t count = kStart;
	std::string bytes = capture_stdout([&] { put(&count); });
	return {bytes, count - kStart};
}

TEST(Output, PutnbrCoversTheSigned64BitRange)
{
	// The rows sit where digit code tends to break: 0 still needs one digit, 9 and 10 straddle a
	// change of length, and INT64_MIN has no positive counterpart in int64_t, so plain negation
	// would overflow.
	struct Case {
		int64_t n;
		const char *text;
	} cases[] = {
		{0, "0"},
		{5, "5"},
		{9, "9"},
		{10, "10"},
		{-5, "-5"},
		{-9, "-9"},
		{-10, "-10"},
		{-12, "-12"},
		{1234567890, "1234567890"},
		{INT64_MAX, "9223372036854775807"},
		{INT64_MIN, "-9223372036854775808"},
		{INT64_MIN + 1, "-9223372036854775807"},
	};
	for (const Case &c : cases) {
		Written w = run([&](int32_t *count) { kx_putnbr(c.n, count); });
		EXPECT_EQ(w.bytes, c.text) << c.n;
		EXPECT_EQ(w.added, static_cast<int32_t>(std::string(c.text).size())) << c.n;
	}
}

TEST(Output, HexDigitsWithoutPrefixOrPadding)
{
	// 15 and 16 straddle the step from one digit to two, and UINT64_MAX fills all sixteen.
	struct Case {
		uint64_t n;
		const char *upper;
		const char *lower;
	} cases[] = {
		{0, "0", "0"},
		{15, "F", "f"},
		{16, "10", "10"},
		{255, "FF", "ff"},
		{0xDEADBEEF, "DEADBEEF", "deadbeef"},
		{UINT64_MAX, "FFFFFFFFFFFFFFFF", "ffffffffffffffff"},
	};
	for (const Case &c : cases) {
		Written up = run([&](int32_t *count) { kx_puthex_upper(c.n, count); });
		Written low = run([&](int32_t *count) { kx_puthex_lower(c.n, count); });
		EXPECT_EQ(up.bytes, c.upper);
		EXPECT_EQ(low.bytes, c.lower);
		EXPECT_EQ(up.added, static_cast<int32_t>(std::string(c.upper).size()));
		EXPECT_EQ(low.added, up.added);
	}
}

TEST(Output, PutptrWritesPrefixedLowerHexOrNil)
{
	Written nil = run([](int32_t *count) { kx_putptr(nullptr, count); });
	EXPECT_EQ(nil.bytes, "(nil)");
	EXPECT_EQ(nil.added, 5);

	// 4096 is 16 cubed, hence the digits 1000; the two prefix bytes count too, which makes 6.
	Written page = run([](int32_t *count) {
		kx_putptr(reinterpret_cast<void *>(uintptr_t{4096}), count);
	});
	EXPECT_EQ(page.bytes, "0x1000");
	EXPECT_EQ(page.added, 6);

	// A stack address differs from run to run, so the expected text is built here. %jx reads a
	// uintmax_t, hence the cast.
	int local = 0;
	char expected[32];
	std::snprintf(expected, sizeof expected, "0x%jx",
		static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&local)));
	Written real = run([&](int32_t *count) { kx_putptr(&local, count); });
	EXPECT_EQ(real.bytes, expected);
	EXPECT_EQ(real.added, static_cast<int32_t>(std::string(expected).size()));
}

TEST(Output, PutstrWritesBytesUnchanged)
{
	Written empty = run([](int32_t *count) { kx_putstr("", count); });
	EXPECT_EQ(empty.bytes, "");
	EXPECT_EQ(empty.added, 0);

	Written null = run([](int32_t *count) { kx_putstr(nullptr, count); });
	EXPECT_EQ(null.bytes, "(null)");
	EXPECT_EQ(null.added, 6);

	// Six bytes: a, the two-byte sequence c3 a9, a lone ff, a space and z. The count is in bytes,
	// not characters, and bytes above 0x7f must pass through.
	Written high = run([](int32_t *count) { kx_putstr("a\xc3\xa9\xff z", count); });
	EXPECT_EQ(high.bytes, "a\xc3\xa9\xff z");
	EXPECT_EQ(high.added, 6);
}

TEST(Output, PutcharWritesTheLowByteAndCountsItOnceWritten)
{
	// 321 is 256 + 65, so its low byte is 65, the letter A.
	Written a = run([](int32_t *count) { kx_putchar(321, count); });
	EXPECT_EQ(a.bytes, "A");
	EXPECT_EQ(a.added, 1);

	Written neg = run([](int32_t *count) { kx_putchar(-1, count); });
	EXPECT_EQ(neg.bytes, "\xff");

	// With descriptor 1 closed the write fails, and the count stays.
	std::fflush(stdout);
	// This duplicate is the only way back to the real standard output, so it is checked before
	// descriptor 1 is closed.
	int saved = dup(1);
	ASSERT_GE(saved, 0);
	ASSERT_EQ(close(1), 0);
	int32_t count = kStart;
	kx_putchar('x', &count);
	ASSERT_EQ(dup2(saved, 1), 1);
	close(saved);
	// Checked only after descriptor 1 is restored, so that a failure message can reach the output.
	EXPECT_EQ(count, kStart);
}

TEST(Output, PrintfFormatsAndReturnsItsCount)
{
	auto check = [](const std::string &expected, auto &&call) {
		// -2 is neither a count nor the -1 of a refusal, so it shows when capture_stdout gave up
		// without running the call.
		int returned = -2;
		std::string bytes = capture_stdout([&] { returned = call(); });
		EXPECT_EQ(bytes, expected);
		EXPECT_EQ(returned, static_cast<int>(expected.size())) << expected;
	};
	check("plain text", [] { return kx_printf("plain text"); });
	check("-2147483648 42 4294967295", [] { return kx_printf("%d %i %u", INT_MIN, 42, UINT_MAX); });
	check("ff FF 0", [] { return kx_printf("%x %X %x", 255u, 255u, 0u); });
	check("0x1000 (nil)", [] { return kx_printf("%p %p", reinterpret_cast<void *>(uintptr_t{4096}), nullptr); });
	check("1 x", [] { return kx_printf("%ld %s", 1L, "x"); });
	check("-9223372036854775808 18446744073709551615 ffffffffffffffff",
		[] { return kx_printf("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, ULLONG_MAX); });
	// Variadic arguments narrower than int are promoted, so plain ints are passed and the modifier
	// narrows them again: 255 under %hhx gives ff.
	check("-1 255 ff -32768 ffff", [] {
		return kx_printf("%hhd %hhu %hhx %hd %hx", -1, 255, 255, SHRT_MIN, USHRT_MAX);
	});
	// The first and last texts are those of a 64-bit size_t and uintmax_t.
	check("18446744073709551615 -1 -5 FFFFFFFFFFFFFFFF",
		[] { return kx_printf("%zu %zd %td %jX", SIZE_MAX, static_cast<ssize_t>(-1),
			static_cast<ptrdiff_t>(-5), UINTMAX_MAX); });
	// What kx_printf does where printf's rules end: the format checker flags
	// these calls, and they are meant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
	check("", [] { return kx_printf(""); });
	check("c=Z s=hi n=(null)", [] { return kx_printf("c=%c s=%s n=%s", 'Z', "hi", (char *)nullptr); });
	check("100% x", [] { return kx_printf("100%% %s", "x"); });
	// A directive kx_printf does not take refuses the whole call before
	// a byte is written, so no argument is read as the wrong type.
	for (const char *refused : {"%ld %5d %s", "%q", "tail %", "%f", "%lc", "%-d", "%.3s", "%*d", "%Ld", "%hs"}) {
		// Starts at 0 so that the -1 below can only come from the call.
		int returned = 0;
		// "tail %" and "%ld %5d %s" begin with parts that are valid alone; empty output shows that
		// the bad directive is found before those are printed.
		EXPECT_EQ(capture_stdout([&] { returned = kx_printf(refused, 1, "x"); }), "") << refused;
		EXPECT_EQ(returned, -1) << refused;
	}
	EXPECT_EQ(kx_printf(nullptr), -1);
#pragma GCC diagnostic pop
}

}  // namespace
