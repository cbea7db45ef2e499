// The line reader's string helpers and kx_free.
#include <libkx.h>
#include <nextline.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// Takes ownership of a returned text; "<null>" for a null result.
std::string take(char *text)
{
	// A marker text keeps a null result distinct from an empty one in the comparisons.
	if (!text)
		return "<null>";
	std::string out(text);
	std::free(text);
	return out;
}

TEST(Nextline, StrlenAndFindNewline)
{
	EXPECT_EQ(g_strlen(nullptr), 0u);
	EXPECT_EQ(g_strlen(""), 0u);
	EXPECT_EQ(g_strlen("hello"), 5u);

	struct Case {
		const char *buf;
		// Position just past the first newline, with 0 for none: in "abc\ndef\n" the newline has
		// index 3, so 4 is expected.
		uint64_t pos;
	} cases[] = {
		{"abc\ndef\n", 4},
		{"\n", 1},
		{"no newline", 0},
		{"", 0},
		{nullptr, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(find_newline(c.buf), c.pos) << (c.buf ? c.buf : "(null)");
}

TEST(Nextline, StrjoinMakesANewTextAndLeavesInputs)
{
	char a[] = "ab";
	char b[] = "cd";
	char *joined = g_strjoin(a, b);
	ASSERT_NE(joined, nullptr);
	EXPECT_STREQ(joined, "abcd");
	EXPECT_STREQ(a, "ab");
	EXPECT_STREQ(b, "cd");
	std::free(joined);

	char *copy = g_strjoin(nullptr, b);
	ASSERT_NE(copy, nullptr);
	// The copy must be a block of its own, or the free below would be given a stack array.
	EXPECT_NE(copy, b);
	EXPECT_STREQ(copy, "cd");
	std::free(copy);

	// The arguments are not symmetric: a null first text counts as empty, but a null second text
	// gives null.
	EXPECT_EQ(g_strjoin(a, nullptr), nullptr);
	EXPECT_EQ(g_strjoin(nullptr, nullptr), nullptr);
	EXPECT_EQ(take(g_strjoin("", "")), "");
	EXPECT_EQ(take(g_strjoin(nullptr, "")), "");
	EXPECT_EQ(take(g_strjoin("ab", "")), "ab");
	EXPECT_EQ(take(g_strjoin("", "cd")), "cd");
}

TEST(Nextline, SubstrClampsToTheText)
{
	// A start at or past the end gives an empty text, not null. A length past the end is cut:
	// start 3 with length 10 gives "lo". In the UINT64_MAX row, start plus length would wrap
	// around to 1.
	struct Case {
		const char *s;
		uint32_t start;
		uint64_t len;
		const char *expected;
	} cases[] = {
		{"hello", 1, 3, "ell"},
		{"hello", 3, 10, "lo"},
		{"hello", 0, 5, "hello"},
		{"hello", 4, 1, "o"},
		{"hello", 5, 1, ""},
		{"hello", 6, 1, ""},
		{"hello", UINT32_MAX, 1, ""},
		{"hello", 0, 0, ""},
		{"hello", 2, UINT64_MAX, "llo"},
		{"", 0, 3, ""},
		{nullptr, 0, 3, ""},
	};
	for (const Case &c : cases) {
		char *sub = g_substr(c.s, c.start, c.len);
		ASSERT_NE(sub, nullptr);
		EXPECT_NE(sub, c.s);
		// The text is freed inside take, so sub must not be used after this line.
		EXPECT_EQ(take(sub), c.expected) << c.start << " " << c.len;
	}
}

TEST(Nextline, CallocZeroesAndRejectsOverflow)
{
	unsigned char *block = static_cast<unsigned char *>(g_calloc(3, 4));
	ASSERT_NE(block, nullptr);
	for (int i = 0; i < 12; ++i)
		EXPECT_EQ(block[i], 0) << i;
	std::free(block);

	// In 64 bits this product wraps to 0 and the next two to UINT64_MAX - 1, so the product alone
	// would not reveal the overflow.
	EXPECT_EQ(g_calloc(4294967296u, 4294967296u), nullptr);
	EXPECT_EQ(g_calloc(UINT64_MAX, 2), nullptr);
	EXPECT_EQ(g_calloc(2, UINT64_MAX), nullptr);

	// Zero-sized requests are whatever malloc(0) gives; freeing it is valid.
	std::free(g_calloc(0, 8));
	// The product is 0, so a huge second factor is no overflow.
	std::free(g_calloc(0, UINT64_MAX));
	std::free(g_calloc(8, 0));
}

TEST(KxFree, FreesAndNullsTheVariable)
{
	char *text = kx_strdup("held");
	ASSERT_NE(text, nullptr);
	kx_free(&text);
	EXPECT_EQ(text, nullptr);
	// The variable is null by now, so a repeated call has to be harmless.
	kx_free(&text);
	EXPECT_EQ(text, nullptr);

	int *numbers = static_cast<int *>(std::malloc(4 * sizeof(int)));
	kx_free(&numbers);
	EXPECT_EQ(numbers, nullptr);
}

}  // namespace
