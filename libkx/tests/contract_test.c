/*
 * Contract tests: what a caller of libkx can observe, checked directly. The
 * list cases look at the chain and at the caller's pointer while nodes are
 * released, and at where kx_lstmap asks kx_lstadd_back to start its walk
 * (wrapped at link time, -Wl,--wrap=kx_lstadd_back); the output cases see
 * every write the library issues, because write is wrapped at link time
 * (-Wl,--wrap=write) and logged instead of performed, and a case can make
 * chosen calls fail with an errno of its choice or take nothing; the
 * conversion cases look at the overflow flag and at where reading stops,
 * with an unreadable page right after the text, and the text helpers read no
 * byte past a terminator in the same way.
 */
#define _DEFAULT_SOURCE
#include <libkx.h>
#include <nextline.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "check.h"

/* ---- the write log -------------------------------------------------- */

#define LOG_MAX 64

/* A planned write result that takes nothing: write returns 0. */
#define TAKES_NOTHING -1

/*
 * Every write call, and the bytes of those that succeeded. fail[i], when
 * not 0, is what call i does instead of writing: an errno to fail with, or
 * TAKES_NOTHING.
 */
struct s_write_log
{
	int				calls;
	int				other_fd;
	size_t			size[LOG_MAX];
	unsigned char	byte[LOG_MAX];
	int				fail[LOG_MAX];
	char			written[LOG_MAX + 1];
	int				written_len;
};

static struct s_write_log	g_log;

ssize_t	__wrap_write(int fd, const void *buf, size_t n)
{
	int	fail;

	fail = 0;
	if (fd != 1)
		g_log.other_fd++;
	if (g_log.calls < LOG_MAX)
	{
		g_log.size[g_log.calls] = n;
		g_log.byte[g_log.calls] = n ? *(const unsigned char *)buf : 0;
		fail = g_log.fail[g_log.calls];
	}
	g_log.calls++;
	if (fail == TAKES_NOTHING)
		return (0);
	if (fail)
	{
		errno = fail;
		return (-1);
	}
	if (n == 1 && g_log.written_len < LOG_MAX)
		g_log.written[g_log.written_len++] = *(const char *)buf;
	return ((ssize_t)n);
}

static void	log_reset(void)
{
	memset(&g_log, 0, sizeof(g_log));
}

/* The log is exactly `len` single-byte writes of `bytes`, all on fd 1. */
static int	log_is_bytewise(const char *bytes, int len)
{
	int	i;

	if (g_log.calls != len || g_log.other_fd != 0)
		return (0);
	for (i = 0; i < len; i++)
		if (g_log.size[i] != 1 || g_log.byte[i] != (unsigned char)bytes[i])
			return (0);
	return (1);
}

/* ---- list ----------------------------------------------------------- */

static int	g_values[5] = {10, 20, 30, 40, 50};

/* A linked chain of fresh nodes over g_values[first .. first + n). */
static t_list	*make_chain(int first, int n, t_list **nodes)
{
	int		i;
	t_list	*head;

	head = NULL;
	for (i = first + n - 1; i >= first; i--)
	{
		nodes[i] = kx_lstnew(&g_values[i]);
		if (!nodes[i])
			return (NULL);
		nodes[i]->next = head;
		head = nodes[i];
	}
	return (head);
}

/* The list is exactly nodes[0 .. n) in that order and ends after them. */
static int	list_is(t_list *lst, t_list **nodes, int n)
{
	int	i;

	for (i = 0; i < n; i++, lst = lst->next)
		if (lst != nodes[i])
			return (0);
	return (lst == NULL);
}

static void	ignore_payload(void *content)
{
	(void)content;
}

static void	add_back_keeps_the_chain(void)
{
	t_list	*nodes[5];
	t_list	*lst;

	/* Empty list: the chain becomes the list, all three nodes of it. */
	lst = NULL;
	kx_lstadd_back(&lst, make_chain(0, 3, nodes));
	CHECK(list_is(lst, nodes, 3));
	kx_lstclear(&lst, ignore_payload);

	/* Two nodes, then a chain of three: five in order. */
	lst = make_chain(0, 2, nodes);
	kx_lstadd_back(&lst, make_chain(2, 3, nodes));
	CHECK(kx_lstsize(lst) == 5);
	CHECK(list_is(lst, nodes, 5));
	kx_lstclear(&lst, ignore_payload);

	/* Front of an empty list: the chain behind the node stays. */
	lst = NULL;
	kx_lstadd_front(&lst, make_chain(0, 3, nodes));
	CHECK(list_is(lst, nodes, 3));
	kx_lstclear(&lst, ignore_payload);
}

/*
 * While kx_lstclear releases a node, the caller's pointer must hold that
 * node: it moved on past every node already freed and never points at one.
 */
static t_list		**g_watched;
static uintptr_t	g_first_seen[8];
static void			*g_payload_seen[8];
static int			g_deletions;

static void	watch_pointer(void *content)
{
	if (g_deletions < 8)
	{
		g_first_seen[g_deletions] = (uintptr_t)*g_watched;
		g_payload_seen[g_deletions] = content;
	}
	g_deletions++;
}

static void	clear_moves_the_pointer_per_node(void)
{
	t_list		*nodes[5];
	uintptr_t	address[5];
	t_list		*lst;
	int			i;

	lst = make_chain(0, 4, nodes);
	for (i = 0; i < 4; i++)
		address[i] = (uintptr_t)nodes[i];
	g_watched = &lst;
	g_deletions = 0;
	kx_lstclear(&lst, watch_pointer);
	CHECK(lst == NULL);
	CHECK(g_deletions == 4);
	for (i = 0; i < 4 && i < g_deletions; i++)
	{
		CHECK(g_payload_seen[i] == &g_values[i]);
		CHECK(g_first_seen[i] == address[i]);
	}
}

/*
 * kx_lstmap appends every node with kx_lstadd_back, starting it at the new
 * list's last node: no call walks past a node, so the map is linear. The
 * wrapper counts, per call, the nodes it would walk past before linking.
 */
void	__real_kx_lstadd_back(t_list **lst, t_list *new_node);

static long	g_add_back_calls;
static long	g_add_back_walked;

void	__wrap_kx_lstadd_back(t_list **lst, t_list *new_node)
{
	t_list	*node;

	g_add_back_calls++;
	if (lst && *lst)
		for (node = *lst; node->next; node = node->next)
			g_add_back_walked++;
	__real_kx_lstadd_back(lst, new_node);
}

static void	*same_payload(void *content)
{
	return (content);
}

#define MAP_NODES 10000

static void	map_appends_at_the_last_node(void)
{
	static int	payloads[MAP_NODES];
	t_list		*src;
	t_list		*mapped;
	t_list		*node;
	int			i;

	src = NULL;
	for (i = MAP_NODES - 1; i >= 0; i--)
		kx_lstadd_front(&src, kx_lstnew(&payloads[i]));
	if (!CHECK(kx_lstsize(src) == MAP_NODES))
	{
		kx_lstclear(&src, ignore_payload);
		return ;
	}
	g_add_back_calls = 0;
	g_add_back_walked = 0;
	mapped = kx_lstmap(src, same_payload, ignore_payload);
	CHECK(g_add_back_calls == MAP_NODES);
	if (!CHECK(g_add_back_walked == 0))
		fprintf(stderr, "  %ld nodes walked past over %ld appends\n",
			g_add_back_walked, g_add_back_calls);
	for (i = 0, node = mapped; node && i < MAP_NODES; i++, node = node->next)
		if (!CHECK(node->content == &payloads[i]))
			break ;
	CHECK(i == MAP_NODES && node == NULL);
	kx_lstclear(&mapped, ignore_payload);
	kx_lstclear(&src, ignore_payload);
}

/* ---- output --------------------------------------------------------- */

static void	putstr_writes_a_byte_per_call(void)
{
	int32_t	count;

	log_reset();
	count = 5;
	kx_putstr("ab\xffz", &count);
	CHECK(log_is_bytewise("ab\xffz", 4));
	CHECK(count == 9);

	log_reset();
	count = 0;
	kx_putstr(NULL, &count);
	CHECK(log_is_bytewise("(null)", 6));
	CHECK(count == 6);

	log_reset();
	count = 3;
	kx_putstr("", &count);
	CHECK(g_log.calls == 0 && count == 3);
}

static void	putchar_writes_every_byte_value(void)
{
	const struct
	{
		int32_t	c;
		char	byte;
	}		cases[] = {{0, '\0'}, {256, '\0'}, {'A', 'A'}, {321, 'A'},
		{-1, '\xff'}, {'\n', '\n'}};
	size_t	i;
	int32_t	count;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		log_reset();
		count = 7;
		kx_putchar(cases[i].c, &count);
		if (!CHECK(log_is_bytewise(&cases[i].byte, 1)))
			fprintf(stderr, "  kx_putchar(%d)\n", (int)cases[i].c);
		CHECK(count == 8);
	}
}

static void	printf_writes_a_byte_per_call(void)
{
	log_reset();
	CHECK(kx_printf("%s=%d%%%c", "ab", -5, 0) == 7);
	CHECK(log_is_bytewise("ab=-5%\0", 7));

	log_reset();
	CHECK(kx_printf("%p", NULL) == 5);
	CHECK(log_is_bytewise("(nil)", 5));
}

/*
 * Writes that fail, each case a script: what each write call does instead
 * of writing (0 writes), the text given to kx_putstr, and then the bytes
 * that must have reached the descriptor, the write calls made, and so the
 * count. An interrupted write is issued again; any other failure, a full
 * non-blocking descriptor too, leaves its byte out and uncounted, with no
 * second try, and the next byte is written.
 */
struct s_write_script
{
	const char	*what;
	int			fail[12];
	const char	*text;
	const char	*written;
	int			writes;
};

static const struct s_write_script	g_write_scripts[] = {
	{"interrupted", {EINTR, 0, 0, EINTR, EINTR, 0}, "abc", "abc", 6},
	{"full", {0, EAGAIN, 0, EAGAIN, EAGAIN, 0}, "abcdef", "acf", 6},
	{"interrupted, then full", {EINTR, EAGAIN, 0}, "ab", "b", 3},
	{"full, then interrupted", {EAGAIN, EINTR, 0}, "ab", "b", 3},
	{"closed pipe", {EPIPE, 0, EPIPE}, "abc", "b", 3},
	{"closed descriptor", {EBADF, EBADF}, "ab", "", 2},
	{"disk full", {0, ENOSPC, 0}, "abc", "ac", 3},
	{"device error", {EIO}, "a", "", 1},
	{"takes nothing", {TAKES_NOTHING, 0}, "ab", "b", 2},
};

static void	run_write_script(const struct s_write_script *script)
{
	int32_t	count;
	size_t	len;

	log_reset();
	memcpy(g_log.fail, script->fail, sizeof(script->fail));
	count = 5;
	kx_putstr(script->text, &count);
	len = strlen(script->written);
	if (!CHECK(g_log.written_len == (int)len
			&& memcmp(g_log.written, script->written, len) == 0
			&& count == 5 + (int32_t)len))
		fprintf(stderr, "  %s: wrote \"%.*s\", count %d\n", script->what,
			g_log.written_len, g_log.written, (int)count - 5);
	if (!CHECK(g_log.calls == script->writes && g_log.other_fd == 0))
		fprintf(stderr, "  %s: %d writes\n", script->what, g_log.calls);
}

static void	failing_writes_follow_their_script(void)
{
	size_t	i;

	for (i = 0; i < sizeof(g_write_scripts) / sizeof(g_write_scripts[0]); i++)
		run_write_script(&g_write_scripts[i]);
}

/* kx_printf returns the bytes written, and the fixed texts of kx_putstr and
 * kx_putptr add what kx_printf wrote of them. */
static void	printf_returns_the_bytes_written(void)
{
	int32_t	count;

	log_reset();
	g_log.fail[0] = EINTR;
	g_log.fail[2] = EPIPE;
	g_log.fail[3] = EAGAIN;
	CHECK(kx_printf("%d%s", -12, "ab") == 3);
	CHECK(g_log.written_len == 3 && memcmp(g_log.written, "-ab", 3) == 0);

	log_reset();
	g_log.fail[1] = EPIPE;
	g_log.fail[4] = EBADF;
	count = 0;
	kx_putstr(NULL, &count);
	CHECK(count == 4);
	log_reset();
	g_log.fail[0] = EPIPE;
	count = 0;
	kx_putptr(NULL, &count);
	CHECK(count == 4);
}

/* ---- conversions ---------------------------------------------------- */

/* The flag is set to 1 on overflow, whatever it held; never cleared. */
static void	atol_sets_the_flag(void)
{
	const uint8_t	before[] = {0, 1, 2, 255};
	size_t			i;
	uint8_t			flag;

	for (i = 0; i < sizeof(before); i++)
	{
		flag = before[i];
		CHECK(kx_atol("9223372036854775808", &flag) == 1);
		if (!CHECK(flag == 1))
			fprintf(stderr, "  flag %d before, %d after\n", before[i], flag);
		flag = before[i];
		CHECK(kx_atol("-9223372036854775808", &flag) == INT64_MIN);
		CHECK(flag == before[i]);
	}
	flag = 0;
	CHECK(kx_atol("99999999999999999999", &flag) == 1);
	CHECK(kx_atol("99999999999999999999", &flag) == 1);
	CHECK(flag == 1);
}

/*
 * Reading stops at the digit that crosses the limit: the digits are put at
 * the very end of a readable page, unterminated, with an inaccessible page
 * after them, and kx_atol runs in a child so a read past them shows as the
 * child's death instead of ending this suite.
 */
static int	atol_in_child(const char *digits, int64_t expected)
{
	long	page;
	char	*base;
	char	*text;
	size_t	len;
	pid_t	child;
	int		status;
	uint8_t	flag;

	page = sysconf(_SC_PAGESIZE);
	base = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(page > 0 && base != MAP_FAILED))
		return (0);
	if (!CHECK(mprotect(base + page, (size_t)page, PROT_NONE) == 0))
		return (munmap(base, (size_t)page * 2), 0);
	len = strlen(digits);
	text = base + page - len;
	memcpy(text, digits, len);
	child = fork();
	if (child == 0)
	{
		flag = 0;
		_exit(!(kx_atol(text, &flag) == expected && flag == 1));
	}
	status = 0;
	CHECK(child > 0 && waitpid(child, &status, 0) == child);
	CHECK(munmap(base, (size_t)page * 2) == 0);
	if (WIFSIGNALED(status))
		fprintf(stderr, "  kx_atol on \"%s\": killed by signal %d\n", digits,
			WTERMSIG(status));
	return (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void	atol_stops_at_the_overflowing_digit(void)
{
	/* Each crosses the limit at its last digit. */
	CHECK(atol_in_child("9223372036854775808", 1));
	CHECK(atol_in_child("  -9223372036854775809", 1));
	CHECK(atol_in_child("+000009999999999999999999", 1));
	CHECK(atol_in_child("20000000000000000000", 1));
}

/* ---- reading stays within the text --------------------------------- */

/*
 * Runs check(text) in a child, with text copied so that its terminator is
 * the last byte of a readable page and the page after it is inaccessible:
 * a read past the terminator kills the child. True when check held.
 */
static int	in_child_at_page_end(const char *contents, int (*check)(const char *))
{
	long	page;
	char	*base;
	char	*text;
	size_t	size;
	pid_t	child;
	int		status;

	page = sysconf(_SC_PAGESIZE);
	base = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!CHECK(page > 0 && base != MAP_FAILED))
		return (0);
	if (!CHECK(mprotect(base + page, (size_t)page, PROT_NONE) == 0))
		return (munmap(base, (size_t)page * 2), 0);
	size = strlen(contents) + 1;
	text = base + page - size;
	memcpy(text, contents, size);
	child = fork();
	if (child == 0)
		_exit(!check(text));
	status = 0;
	CHECK(child > 0 && waitpid(child, &status, 0) == child);
	CHECK(munmap(base, (size_t)page * 2) == 0);
	if (WIFSIGNALED(status))
		fprintf(stderr, "  on \"%s\": killed by signal %d\n", contents,
			WTERMSIG(status));
	return (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static int	is_text(char *made, const char *expected)
{
	int	ok;

	ok = made && strcmp(made, expected) == 0;
	free(made);
	return (ok);
}

static int	substr_past_the_end(const char *t)
{
	return (is_text(g_substr(t, 3, 10), "lo")
		&& is_text(g_substr(t, 0, UINT64_MAX), "hello")
		&& is_text(g_substr(t, 4, 2), "o"));
}

static int	join_and_copy(const char *t)
{
	return (is_text(g_strjoin(t, t), "hellohello")
		&& is_text(g_strjoin(NULL, t), "hello")
		&& is_text(kx_strdup(t), "hello") && is_text(kx_ltoa(0), "0"));
}

static int	lengths_and_newlines(const char *t)
{
	return (g_strlen(t) == 5 && find_newline(t) == 0);
}

static int	put_the_text(const char *t)
{
	int32_t	count;

	log_reset();
	count = 0;
	kx_putstr(t, &count);
	return (count == 5 && log_is_bytewise("hello", 5));
}

static void	text_helpers_stop_at_the_terminator(void)
{
	CHECK(in_child_at_page_end("hello", substr_past_the_end));
	CHECK(in_child_at_page_end("hello", join_and_copy));
	CHECK(in_child_at_page_end("hello", lengths_and_newlines));
	CHECK(in_child_at_page_end("hello", put_the_text));
}

int	main(int argc, char **argv)
{
	const struct s_case	cases[] = {
	{"add_back_keeps_the_chain", add_back_keeps_the_chain},
	{"clear_moves_the_pointer_per_node", clear_moves_the_pointer_per_node},
	{"map_appends_at_the_last_node", map_appends_at_the_last_node},
	{"putstr_writes_a_byte_per_call", putstr_writes_a_byte_per_call},
	{"putchar_writes_every_byte_value", putchar_writes_every_byte_value},
	{"printf_writes_a_byte_per_call", printf_writes_a_byte_per_call},
	{"failing_writes_follow_their_script", failing_writes_follow_their_script},
	{"printf_returns_the_bytes_written", printf_returns_the_bytes_written},
	{"atol_sets_the_flag", atol_sets_the_flag},
	{"atol_stops_at_the_overflowing_digit",
		atol_stops_at_the_overflowing_digit},
	{"text_helpers_stop_at_the_terminator",
		text_helpers_stop_at_the_terminator},
	};

	return (run_cases(cases, sizeof(cases) / sizeof(cases[0]), argc, argv));
}
