/*
 * Value tests in plain C: what every function returns, writes and counts,
 * over tables of cases, so that a build with nothing but a C compiler
 * checks the values as well as the contracts. Output is captured by
 * pointing descriptor 1 at a temporary file around each call, so the real
 * write path is used. malloc and free are wrapped at link time
 * (-Wl,--wrap=malloc,--wrap=free) to count the blocks alive: a node or text
 * leaked or freed too early shows even where valgrind does not run.
 * Expected output for printf-like cases comes from the C library's own
 * snprintf with the same format and arguments, so the tables hold on every
 * target whatever the width of long, size_t or a pointer.
 */
#define _DEFAULT_SOURCE
#include <libkx.h>
#include <nextline.h>

#include <inttypes.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

/* ---- counted allocation --------------------------------------------- */

void	*__real_malloc(size_t size);
void	__real_free(void *ptr);

static long		g_live;
static long		g_mallocs;
static size_t	g_last_size;

void	*__wrap_malloc(size_t size)
{
	void	*block;

	g_mallocs++;
	g_last_size = size;
	block = __real_malloc(size);
	if (block)
		g_live++;
	return (block);
}

void	__wrap_free(void *ptr)
{
	if (ptr)
		g_live--;
	__real_free(ptr);
}

/*
 * Leaves a freed block of size bytes that are all 0xAB, which the next
 * malloc of that size usually gets back: a byte or terminator the library
 * forgets to set then shows as 0xAB instead of a lucky zero. (The writes are
 * volatile: stores into a block about to be freed are otherwise dropped.)
 */
static void	dirty_block(size_t size)
{
	volatile unsigned char	*block;
	size_t					i;

	block = malloc(size);
	for (i = 0; block && i < size; i++)
		block[i] = 0xAB;
	free((void *)block);
}

/* ---- captured output ------------------------------------------------ */

struct s_capture
{
	FILE	*sink;
	int		saved;
};

static struct s_capture	g_capture;
static char				g_out[512];
static size_t			g_out_len;

static void	capture_begin(void)
{
	fflush(stdout);
	g_capture.sink = tmpfile();
	g_capture.saved = dup(1);
	if (!CHECK(g_capture.sink && g_capture.saved >= 0
			&& dup2(fileno(g_capture.sink), 1) == 1))
		exit(3);
}

/* Restores descriptor 1 and leaves what was written in g_out. */
static void	capture_end(void)
{
	if (!CHECK(dup2(g_capture.saved, 1) == 1))
		exit(3);
	close(g_capture.saved);
	rewind(g_capture.sink);
	g_out_len = fread(g_out, 1, sizeof(g_out) - 1, g_capture.sink);
	g_out[g_out_len] = '\0';
	fclose(g_capture.sink);
}

static int	captured_is(const char *expected, size_t len)
{
	return (g_out_len == len && memcmp(g_out, expected, len) == 0);
}

static void	report_output(const char *what, const char *expected, size_t len)
{
	fprintf(stderr, "  %s: wrote \"%.*s\" (%zu bytes), expected \"%.*s\" "
		"(%zu bytes)\n", what, (int)g_out_len, g_out, g_out_len, (int)len,
		expected, len);
}

/* One helper call, with the running count starting at 7 to show that the
 * helpers add to it and never reset it. */
#define COUNT_START 7

#define CHECK_PUT(expected, call) \
	do { \
		int32_t		count = COUNT_START; \
		const char	*want_ = (expected); \
		capture_begin(); \
		call; \
		capture_end(); \
		if (!CHECK(captured_is(want_, strlen(want_)))) \
			report_output(#call, want_, strlen(want_)); \
		if (!CHECK(count == COUNT_START + (int32_t)strlen(want_))) \
			fprintf(stderr, "  %s: count %d\n", #call, (int)count); \
	} while (0)

/* kx_printf against snprintf with the same arguments. */
#define CHECK_AS_PRINTF(...) \
	do { \
		char	want_[256]; \
		int		len_; \
		int		got_; \
		len_ = snprintf(want_, sizeof(want_), __VA_ARGS__); \
		capture_begin(); \
		got_ = kx_printf(__VA_ARGS__); \
		capture_end(); \
		if (!CHECK(len_ >= 0 && captured_is(want_, (size_t)len_))) \
			report_output(#__VA_ARGS__, want_, (size_t)len_); \
		if (!CHECK(got_ == len_)) \
			fprintf(stderr, "  %s: returned %d\n", #__VA_ARGS__, got_); \
	} while (0)

/* ---- output helpers ------------------------------------------------- */

static const int64_t	g_signed[] = {0, 5, 9, 10, -1, -5, -9, -10, -12,
	99, 100, -100, 1234567890, INT32_MAX, INT32_MIN, (int64_t)UINT32_MAX,
	INT64_MAX, INT64_MIN, INT64_MIN + 1, INT64_MAX - 1};

static const uint64_t	g_unsigned[] = {0, 1, 9, 10, 15, 16, 17, 255, 256,
	0xDEADBEEF, 0xFFFFFFFF, 0x100000000, 0xCAFEF00D12345678, UINT64_MAX};

static void	putnbr_values(void)
{
	char	want[32];
	size_t	i;

	for (i = 0; i < sizeof(g_signed) / sizeof(g_signed[0]); i++)
	{
		snprintf(want, sizeof(want), "%" PRId64, g_signed[i]);
		CHECK_PUT(want, kx_putnbr(g_signed[i], &count));
	}
}

static void	puthex_values(void)
{
	char	upper[32];
	char	lower[32];
	size_t	i;

	for (i = 0; i < sizeof(g_unsigned) / sizeof(g_unsigned[0]); i++)
	{
		snprintf(upper, sizeof(upper), "%" PRIX64, g_unsigned[i]);
		snprintf(lower, sizeof(lower), "%" PRIx64, g_unsigned[i]);
		CHECK_PUT(upper, kx_puthex_upper(g_unsigned[i], &count));
		CHECK_PUT(lower, kx_puthex_lower(g_unsigned[i], &count));
	}
}

static void	putptr_values(void)
{
	int			local;
	void *const	pointers[] = {&local, (void *)(uintptr_t)4096,
		(void *)UINTPTR_MAX, (void *)(uintptr_t)1};
	char		want[32];
	size_t		i;

	CHECK_PUT("(nil)", kx_putptr(NULL, &count));
	CHECK_PUT("0x1000", kx_putptr((void *)(uintptr_t)4096, &count));
	for (i = 0; i < sizeof(pointers) / sizeof(pointers[0]); i++)
	{
		snprintf(want, sizeof(want), "0x%jx",
			(uintmax_t)(uintptr_t)pointers[i]);
		CHECK_PUT(want, kx_putptr(pointers[i], &count));
	}
}

static void	putstr_and_putchar_values(void)
{
	CHECK_PUT("", kx_putstr("", &count));
	CHECK_PUT("(null)", kx_putstr(NULL, &count));
	CHECK_PUT("a\xc3\xa9\xff z", kx_putstr("a\xc3\xa9\xff z", &count));
	CHECK_PUT("A", kx_putchar(321, &count));
	CHECK_PUT("A", kx_putchar('A', &count));
	CHECK_PUT("\xff", kx_putchar(-1, &count));
	CHECK_PUT("\x80", kx_putchar(0x7fffff80, &count));
}

/* A write that fails (descriptor 1 closed) is not counted, and kx_printf
 * returns what it wrote: nothing. */
static void	failed_writes_are_not_counted(void)
{
	int32_t	count;
	int		saved;
	int		returned;

	fflush(stdout);
	saved = dup(1);
	if (!CHECK(saved >= 0 && close(1) == 0))
		return ;
	count = COUNT_START;
	kx_putchar('x', &count);
	kx_putstr("abc", &count);
	kx_putstr(NULL, &count);
	kx_putnbr(-42, &count);
	kx_putptr(NULL, &count);
	returned = kx_printf("%s%d", "ab", 7);
	CHECK(dup2(saved, 1) == 1);
	close(saved);
	CHECK(count == COUNT_START);
	CHECK(returned == 0);
}

/*
 * A closed pipe: with SIGPIPE ignored every write fails and nothing is
 * counted; with its default action the first byte ends the program. Each
 * case runs in a child whose descriptor 1 is a pipe with no reader: the read
 * end is closed before the fork, so no process holds it whichever runs
 * first.
 */
static int	run_on_closed_pipe(int ignore)
{
	int		fds[2];
	pid_t	child;
	int		status;
	int32_t	count;

	if (!CHECK(pipe(fds) == 0))
		return (-1);
	CHECK(close(fds[0]) == 0);
	child = fork();
	if (child == 0)
	{
		if (ignore)
			signal(SIGPIPE, SIG_IGN);
		else
			signal(SIGPIPE, SIG_DFL);
		if (dup2(fds[1], 1) != 1)
			_exit(3);
		count = 0;
		kx_putstr("abc", &count);
		_exit(kx_printf("%d", 42) == 0 && count == 0 ? 0 : 4);
	}
	close(fds[1]);
	status = 0;
	CHECK(child > 0 && waitpid(child, &status, 0) == child);
	return (status);
}

static void	closed_pipe(void)
{
	int	status;

	status = run_on_closed_pipe(1);
	if (!CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0))
		fprintf(stderr, "  SIGPIPE ignored: status %#x\n", status);
	status = run_on_closed_pipe(0);
	if (!CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE))
		fprintf(stderr, "  SIGPIPE default: status %#x\n", status);
}

/* ---- kx_printf ------------------------------------------------------ */

/* A null text the compiler cannot see is null (snprintf's checks would
 * refuse a literal one). */
const char	*g_no_text;

static void	printf_conversions(void)
{
	int	local;

	CHECK_AS_PRINTF("plain text");
	CHECK_AS_PRINTF("%d %i %d %d", 0, 42, INT_MIN, INT_MAX);
	CHECK_AS_PRINTF("%u %u %u", 0u, 7u, UINT_MAX);
	CHECK_AS_PRINTF("%x %X %x %X", 0u, 255u, UINT_MAX, 0xABCDEFu);
	CHECK_AS_PRINTF("%c%c%c", 'a', 0, 321);
	CHECK_AS_PRINTF("[%s] [%s] [%s]", "hi", "", g_no_text);
	CHECK_AS_PRINTF("%p %p %p", (void *)&local, (void *)(uintptr_t)4096,
		(void *)NULL);
	CHECK_AS_PRINTF("100%% %%%c", 'x');
	CHECK_AS_PRINTF("%s=%d, %s=%u", "a", -1, "b", 1u);
}

/* Each length modifier takes its own type, so later arguments are read
 * right: every row ends with a %s after the modified conversion. */
static void	printf_length_modifiers(void)
{
	CHECK_AS_PRINTF("%ld %s", 1L, "x");
	CHECK_AS_PRINTF("%ld %li %lu %lx %lX %s", LONG_MIN, LONG_MAX, ULONG_MAX,
		ULONG_MAX, 0xABCDEFUL, "x");
	CHECK_AS_PRINTF("%lld %lli %llu %llx %llX %s", LLONG_MIN, LLONG_MAX,
		ULLONG_MAX, ULLONG_MAX, 0x1234ABCDULL, "x");
	CHECK_AS_PRINTF("%hhd %hhi %hhu %hhx %hhX %s", (signed char)-1,
		(signed char)127, (unsigned char)255, (unsigned char)171,
		(unsigned char)15, "x");
	CHECK_AS_PRINTF("%hd %hi %hu %hx %hX %s", (short)SHRT_MIN, (short)SHRT_MAX,
		(unsigned short)USHRT_MAX, (unsigned short)0xBEEF, (unsigned short)0xA,
		"x");
	CHECK_AS_PRINTF("%zu %zx %zX %zd %zd %s", SIZE_MAX, SIZE_MAX, (size_t)0xAB,
		(ssize_t)-1, (ssize_t)(SIZE_MAX / 2), "x");
	CHECK_AS_PRINTF("%jd %ju %jx %s", INTMAX_MIN, UINTMAX_MAX, UINTMAX_MAX,
		"x");
	CHECK_AS_PRINTF("%td %tu %s", (ptrdiff_t)-5, (ptrdiff_t)PTRDIFF_MAX, "x");
}

/* A directive kx_printf does not take: nothing written, -1. The
 * formats come from a table, which the format checker cannot see into. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

/* hh and h narrow the int they are passed, as printf does; the values
 * outside char and short need a format the checker does not see. */
static void	printf_narrowing(void)
{
	const char	*narrowing;

	narrowing = "%hhd %hhi %hhu %hhx %hhX %hd %hu %hx %s";
	CHECK_AS_PRINTF(narrowing, 300, -129, 511, 256 + 171, -1, 70000, -1,
		0x1BEEF, "x");
}

static void	printf_refusals(void)
{
	const char *const	refused[] = {"%5d %s", "%-d", "%+d", "% d", "%#x",
		"%05d", "%.3s", "%*d", "%f", "%e", "%o", "%n", "%ls", "%lc", "%Ld",
		"%hs", "%lp", "%q", "%hhhd", "%lll", "text %", "%l", "%hh",
		"ok %d then %5d"};
	size_t				i;
	int					returned;

	for (i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
	{
		capture_begin();
		returned = kx_printf(refused[i], 1, "x");
		capture_end();
		if (!CHECK(returned == -1 && g_out_len == 0))
			fprintf(stderr, "  \"%s\": returned %d, wrote %zu bytes\n",
				refused[i], returned, g_out_len);
	}
	capture_begin();
	returned = kx_printf(NULL);
	capture_end();
	CHECK(returned == -1 && g_out_len == 0);
}

#pragma GCC diagnostic pop

/* ---- conversions ---------------------------------------------------- */

static int	ltoa_is(int64_t n, const char *expected)
{
	char	*text;
	int		ok;

	dirty_block(strlen(expected) + 1);
	text = kx_ltoa(n);
	ok = text && strcmp(text, expected) == 0
		&& g_last_size == strlen(expected) + 1;
	if (!ok)
		fprintf(stderr, "  kx_ltoa(%" PRId64 ") gave \"%s\" in %zu bytes\n",
			n, text ? text : "(null)", g_last_size);
	free(text);
	return (ok);
}

static void	ltoa_values(void)
{
	char	want[32];
	size_t	i;
	long	live;

	live = g_live;
	CHECK(ltoa_is(0, "0"));
	CHECK(ltoa_is(-1, "-1"));
	CHECK(ltoa_is(10, "10"));
	CHECK(ltoa_is(INT64_MIN, "-9223372036854775808"));
	CHECK(ltoa_is(INT64_MIN + 1, "-9223372036854775807"));
	CHECK(ltoa_is(INT64_MAX, "9223372036854775807"));
	for (i = 0; i < sizeof(g_signed) / sizeof(g_signed[0]); i++)
	{
		snprintf(want, sizeof(want), "%" PRId64, g_signed[i]);
		CHECK(ltoa_is(g_signed[i], want));
	}
	CHECK(g_live == live);
}

/* Every digit count, both signs, through kx_ltoa and back through kx_atol. */
static void	ltoa_atol_round_trip(void)
{
	int64_t	p;
	int64_t	n[6];
	size_t	i;
	char	*text;
	uint8_t	flag;

	for (p = 1; p <= INT64_MAX / 10; p *= 10)
	{
		n[0] = p - 1;
		n[1] = p;
		n[2] = p + 1;
		n[3] = -p + 1;
		n[4] = -p;
		n[5] = -p - 1;
		for (i = 0; i < 6; i++)
		{
			text = kx_ltoa(n[i]);
			if (!CHECK(text != NULL))
				return ;
			flag = 0;
			if (!CHECK(kx_atol(text, &flag) == n[i] && flag == 0))
				fprintf(stderr, "  round trip of %s\n", text);
			free(text);
		}
	}
}

static void	atol_values(void)
{
	const struct
	{
		const char	*text;
		int64_t		value;
		uint8_t		flag;
	}		cases[] = {
		{"+7", 7, 0}, {"  -42abc", -42, 0}, {" \t\n\v\f\r9", 9, 0},
		{"+-7", 0, 0}, {"-+7", 0, 0}, {"", 0, 0}, {"-", 0, 0}, {"+", 0, 0},
		{"abc", 0, 0}, {"- 5", 0, 0}, {"\xa0" "5", 0, 0}, {"\b5", 0, 0},
		{"-0", 0, 0}, {"12 34", 12, 0}, {"0123456789", 123456789, 0},
		{"9999", 9999, 0},
		{"9223372036854775807", INT64_MAX, 0},
		{"9223372036854775806", INT64_MAX - 1, 0},
		{"-9223372036854775808", INT64_MIN, 0},
		{"-9223372036854775807", INT64_MIN + 1, 0},
		{"000000000000000000000000000000" "42", 42, 0},
		{"-000000000000000000000000000009223372036854775808", INT64_MIN, 0},
		{"9223372036854775808", 1, 1}, {"-9223372036854775809", 1, 1},
		{"+9223372036854775808", 1, 1}, {"20000000000000000000", 1, 1},
		{"18446744073709551616", 1, 1}, {"-18446744073709551617", 1, 1},
		{"99999999999999999999999999", 1, 1},
	};
	size_t	i;
	uint8_t	flag;
	int64_t	value;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		flag = 0;
		value = kx_atol(cases[i].text, &flag);
		if (!CHECK(value == cases[i].value && flag == cases[i].flag))
			fprintf(stderr, "  kx_atol(\"%s\") = %" PRId64 ", flag %d\n",
				cases[i].text, value, flag);
	}
	flag = 1;
	CHECK(kx_atol("12", &flag) == 12 && flag == 1);
}

static void	is_space_and_strdup(void)
{
	int		c;
	int		expected;
	char	*copy;
	long	live;

	for (c = -128; c < 256; c++)
	{
		expected = c == ' ' || c == '\t' || c == '\n' || c == '\v'
			|| c == '\f' || c == '\r';
		if (!CHECK((is_space(c) != 0) == expected))
			fprintf(stderr, "  is_space(%d)\n", c);
	}
	live = g_live;
	copy = kx_strdup("copy me");
	CHECK(copy != NULL && strcmp(copy, "copy me") == 0);
	CHECK(g_last_size == 8);
	free(copy);
	dirty_block(41);
	copy = kx_strdup("a text of forty bytes, terminator after.");
	CHECK(copy != NULL
		&& strcmp(copy, "a text of forty bytes, terminator after.") == 0);
	CHECK(g_last_size == 41);
	free(copy);
	copy = kx_strdup("");
	CHECK(copy != NULL && copy[0] == '\0');
	free(copy);
	CHECK(g_live == live);
}

/* ---- lists ---------------------------------------------------------- */

static int		g_values[6] = {1, 2, 3, 4, 5, 6};
static void		*g_seen[16];
static int		g_seen_n;

static void	record(void *content)
{
	if (g_seen_n < 16)
		g_seen[g_seen_n] = content;
	g_seen_n++;
}

/* A chain of fresh nodes over g_values[first .. first + n). */
static t_list	*chain(int first, int n)
{
	t_list	*head;
	t_list	*node;
	int		i;

	head = NULL;
	for (i = first + n - 1; i >= first; i--)
	{
		node = kx_lstnew(&g_values[i]);
		if (!node)
			exit(3);
		node->next = head;
		head = node;
	}
	return (head);
}

/* The payloads of lst are exactly g_values[first .. first + n) in order. */
static int	holds(t_list *lst, int first, int n)
{
	int	i;

	for (i = 0; i < n; i++, lst = lst->next)
		if (!lst || lst->content != &g_values[first + i])
			return (0);
	return (lst == NULL);
}

/* g_seen holds exactly g_values[first .. first + n) in order. */
static int	seen(int first, int n)
{
	int	i;

	if (g_seen_n != n)
		return (0);
	for (i = 0; i < n; i++)
		if (g_seen[i] != &g_values[first + i])
			return (0);
	return (1);
}

static void	list_new_size_last(void)
{
	t_list	*node;
	t_list	*lst;
	long	live;

	live = g_live;
	dirty_block(sizeof(t_list));
	node = kx_lstnew(&g_values[0]);
	CHECK(node && node->content == &g_values[0] && node->next == NULL);
	CHECK(g_live == live + 1 && g_last_size == sizeof(t_list));
	free(node);
	node = kx_lstnew(NULL);
	CHECK(node && node->content == NULL && node->next == NULL);
	free(node);

	CHECK(kx_lstsize(NULL) == 0);
	CHECK(kx_lstlast(NULL) == NULL);
	lst = chain(0, 1);
	CHECK(kx_lstsize(lst) == 1 && kx_lstlast(lst) == lst);
	free(lst);
	lst = chain(0, 4);
	CHECK(kx_lstsize(lst) == 4);
	CHECK(kx_lstlast(lst) == lst->next->next->next);
	kx_lstclear(&lst, record);
	CHECK(g_live == live);
}

static void	list_add_front_and_back(void)
{
	t_list	*lst;
	t_list	*node;
	t_list	*cut;
	long	live;

	live = g_live;
	/* Front of an empty list: the node's own chain comes along. */
	lst = NULL;
	kx_lstadd_front(&lst, chain(0, 3));
	CHECK(holds(lst, 0, 3));
	/* Front of a non-empty list: the node's next becomes the old first, and
	 * the chain behind it is cut off (freed here by hand). */
	node = chain(3, 2);
	cut = node->next;
	kx_lstadd_front(&lst, node);
	CHECK(lst == node && holds(lst->next, 0, 3));
	CHECK(cut->content == &g_values[4] && cut->next == NULL);
	free(cut);
	kx_lstadd_front(NULL, lst);
	kx_lstadd_front(&lst, NULL);
	CHECK(kx_lstsize(lst) == 4);
	g_seen_n = 0;
	kx_lstclear(&lst, record);
	CHECK(g_live == live);

	/* Back: two nodes, then a chain of three, five in order. */
	lst = chain(0, 2);
	kx_lstadd_back(&lst, chain(2, 3));
	CHECK(holds(lst, 0, 5));
	kx_lstadd_back(NULL, lst);
	kx_lstadd_back(&lst, NULL);
	CHECK(kx_lstsize(lst) == 5);
	kx_lstclear(&lst, record);
	lst = NULL;
	kx_lstadd_back(&lst, chain(1, 2));
	CHECK(holds(lst, 1, 2));
	kx_lstclear(&lst, record);
	CHECK(g_live == live);
}

static void	list_delone_clear_iter(void)
{
	t_list	*lst;
	t_list	*second;
	long	live;

	live = g_live;
	lst = chain(0, 2);
	second = lst->next;
	g_seen_n = 0;
	kx_lstdelone(lst, NULL);
	kx_lstdelone(NULL, record);
	CHECK(g_seen_n == 0 && g_live == live + 2);
	kx_lstdelone(lst, record);
	CHECK(seen(0, 1) && g_live == live + 1);
	CHECK(second->content == &g_values[1] && second->next == NULL);
	kx_lstdelone(second, record);
	CHECK(seen(0, 2) && g_live == live);

	lst = chain(0, 3);
	g_seen_n = 0;
	kx_lstclear(&lst, NULL);
	CHECK(g_seen_n == 0 && holds(lst, 0, 3) && g_live == live + 3);
	kx_lstiter(lst, NULL);
	kx_lstiter(NULL, record);
	CHECK(g_seen_n == 0);
	kx_lstiter(lst, record);
	CHECK(seen(0, 3) && holds(lst, 0, 3));
	g_seen_n = 0;
	kx_lstclear(&lst, record);
	CHECK(lst == NULL && seen(0, 3) && g_live == live);
	kx_lstclear(&lst, record);
	kx_lstclear(NULL, record);
	CHECK(g_seen_n == 3);
}

/* Map payloads: new heap ints of twice the source's; none for a 3. */
static void	*double_unless_three(void *content)
{
	int	*out;

	if (*(int *)content == 3)
		return (NULL);
	out = malloc(sizeof(*out));
	if (out)
		*out = *(int *)content * 2;
	return (out);
}

static void	free_payload(void *content)
{
	record(content);
	free(content);
}

static void	list_map(void)
{
	t_list	*src;
	t_list	*mapped;
	t_list	*m;
	int		expected[2] = {2, 4};
	int		i;
	long	live;

	live = g_live;
	src = chain(0, 2);
	mapped = kx_lstmap(src, double_unless_three, free_payload);
	CHECK(kx_lstsize(mapped) == 2 && holds(src, 0, 2));
	for (m = mapped, i = 0; m && i < 2; m = m->next, i++)
		CHECK(*(int *)m->content == expected[i] && m != src);
	g_seen_n = 0;
	kx_lstclear(&mapped, free_payload);
	CHECK(g_seen_n == 2);
	CHECK(kx_lstmap(src, NULL, free_payload) == NULL);
	CHECK(kx_lstmap(src, double_unless_three, NULL) == NULL);
	CHECK(kx_lstmap(NULL, double_unless_three, free_payload) == NULL);
	kx_lstclear(&src, record);
	CHECK(g_live == live);

	/* The third fails: the two new payloads go to del, the nodes are freed,
	 * and the source is left as it was. */
	src = chain(0, 5);
	g_seen_n = 0;
	CHECK(kx_lstmap(src, double_unless_three, free_payload) == NULL);
	CHECK(g_seen_n == 2 && holds(src, 0, 5));
	CHECK(g_live == live + 5);
	kx_lstclear(&src, record);
	CHECK(g_live == live);
}

/* ---- line-reader helpers and kx_free -------------------------------- */

static int	text_is(char *text, const char *expected)
{
	int	ok;

	ok = text && strcmp(text, expected) == 0;
	if (!ok)
		fprintf(stderr, "  gave \"%s\", expected \"%s\"\n",
			text ? text : "(null)", expected);
	free(text);
	return (ok);
}

static void	strlen_and_find_newline(void)
{
	const struct
	{
		const char	*buf;
		uint64_t	len;
		uint64_t	newline;
	}		cases[] = {{NULL, 0, 0}, {"", 0, 0}, {"\n", 1, 1},
		{"abc\ndef\n", 8, 4}, {"no newline", 10, 0}, {"ab\n", 3, 3},
		{"hello", 5, 0}};
	size_t	i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		if (!CHECK(g_strlen(cases[i].buf) == cases[i].len))
			fprintf(stderr, "  g_strlen case %zu\n", i);
		if (!CHECK(find_newline(cases[i].buf) == cases[i].newline))
			fprintf(stderr, "  find_newline case %zu\n", i);
	}
}

static void	strjoin_values(void)
{
	char	a[] = "ab";
	char	b[] = "cd";
	char	*copy;
	long	live;

	live = g_live;
	CHECK(text_is(g_strjoin(a, b), "abcd"));
	CHECK(strcmp(a, "ab") == 0 && strcmp(b, "cd") == 0);
	copy = g_strjoin(NULL, b);
	CHECK(copy != b);
	CHECK(text_is(copy, "cd"));
	CHECK(g_strjoin(a, NULL) == NULL);
	CHECK(g_strjoin(NULL, NULL) == NULL);
	CHECK(text_is(g_strjoin("", ""), ""));
	CHECK(text_is(g_strjoin(NULL, ""), ""));
	CHECK(text_is(g_strjoin("ab", ""), "ab"));
	CHECK(text_is(g_strjoin("", "cd"), "cd"));
	CHECK(text_is(g_strjoin("left", "right"), "leftright"));
	CHECK(g_last_size == 10);
	CHECK(g_live == live);
}

static void	substr_values(void)
{
	const struct
	{
		const char	*s;
		uint32_t	start;
		uint64_t	len;
		const char	*expected;
	}		cases[] = {
		{"hello", 1, 3, "ell"}, {"hello", 3, 10, "lo"}, {"hello", 0, 5, "hello"},
		{"hello", 4, 1, "o"}, {"hello", 5, 1, ""}, {"hello", 6, 1, ""},
		{"hello", UINT32_MAX, 1, ""}, {"hello", 0, 0, ""},
		{"hello", 2, UINT64_MAX, "llo"}, {"", 0, 3, ""}, {NULL, 0, 3, ""},
	};
	size_t	i;
	char	*sub;
	long	live;

	live = g_live;
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		sub = g_substr(cases[i].s, cases[i].start, cases[i].len);
		CHECK(sub != cases[i].s);
		if (!CHECK(text_is(sub, cases[i].expected)))
			fprintf(stderr, "  g_substr case %zu\n", i);
	}
	CHECK(g_live == live);
}

static void	calloc_and_free(void)
{
	unsigned char	*block;
	char			*text;
	int				i;
	int				zero;
	long			live;

	live = g_live;
	dirty_block(12);
	block = g_calloc(3, 4);
	CHECK(block != NULL && g_last_size == 12);
	zero = block != NULL;
	for (i = 0; block && i < 12; i++)
		zero = zero && block[i] == 0;
	CHECK(zero);
	free(block);
	dirty_block(64);
	block = g_calloc(16, 4);
	CHECK(block != NULL && g_last_size == 64);
	zero = block != NULL;
	for (i = 0; block && i < 64; i++)
		zero = zero && block[i] == 0;
	CHECK(zero);
	free(block);

	g_mallocs = 0;
	CHECK(g_calloc(4294967296u, 4294967296u) == NULL);
	CHECK(g_calloc(UINT64_MAX, 2) == NULL);
	CHECK(g_calloc(2, UINT64_MAX) == NULL);
	CHECK(g_mallocs == 0);
	/* A size of 0 is a malloc(0), whatever that gives. */
	free(g_calloc(0, 8));
	CHECK(g_mallocs == 1 && g_last_size == 0);
	free(g_calloc(8, 0));
	CHECK(g_mallocs == 2 && g_last_size == 0);
	CHECK(g_live == live);

	text = kx_strdup("held");
	kx_free(&text);
	CHECK(text == NULL && g_live == live);
	kx_free(&text);
	CHECK(text == NULL && g_live == live);
}

/* ---- the version ---------------------------------------------------- */

#define STR(x) #x
#define XSTR(x) STR(x)

static void	version(void)
{
	CHECK(strcmp(LIBKX_VERSION, LIBKX_EXPECTED_VERSION) == 0);
	CHECK(strcmp(LIBKX_VERSION, XSTR(LIBKX_VERSION_MAJOR) "."
			XSTR(LIBKX_VERSION_MINOR) "." XSTR(LIBKX_VERSION_PATCH)) == 0);
}

int	main(int argc, char **argv)
{
	const struct s_case	cases[] = {
	{"putnbr_values", putnbr_values},
	{"puthex_values", puthex_values},
	{"putptr_values", putptr_values},
	{"putstr_and_putchar_values", putstr_and_putchar_values},
	{"failed_writes_are_not_counted", failed_writes_are_not_counted},
	{"closed_pipe", closed_pipe},
	{"printf_conversions", printf_conversions},
	{"printf_length_modifiers", printf_length_modifiers},
	{"printf_narrowing", printf_narrowing},
	{"printf_refusals", printf_refusals},
	{"ltoa_values", ltoa_values},
	{"ltoa_atol_round_trip", ltoa_atol_round_trip},
	{"atol_values", atol_values},
	{"is_space_and_strdup", is_space_and_strdup},
	{"list_new_size_last", list_new_size_last},
	{"list_add_front_and_back", list_add_front_and_back},
	{"list_delone_clear_iter", list_delone_clear_iter},
	{"list_map", list_map},
	{"strlen_and_find_newline", strlen_and_find_newline},
	{"strjoin_values", strjoin_values},
	{"substr_values", substr_values},
	{"calloc_and_free", calloc_and_free},
	{"version", version},
	};

	return (run_cases(cases, sizeof(cases) / sizeof(cases[0]), argc, argv));
}
