/*
 * Allocation failure injected at link time: malloc and free are wrapped
 * (-Wl,--wrap=malloc,--wrap=free), so every call from libkx and from this
 * file goes through the counters below; libkx allocates through nothing
 * else. Each scenario makes the Nth malloc fail for every N until the
 * operation succeeds, and checks the null result, that no block is left
 * live, and that each orphan payload reached the deletion function exactly
 * once and before the payloads already in the list.
 */
#include <libkx.h>
#include <nextline.h>

#include <stdlib.h>

#include "check.h"

void	*__real_malloc(size_t size);
void	__real_free(void *ptr);

static long		g_calls;     /* malloc calls since arm() */
static long		g_fail_at;   /* 1-based call to fail; 0 for none */
static long		g_live;      /* blocks from malloc not yet freed */
static size_t	g_last_size;

void	*__wrap_malloc(size_t size)
{
	void	*block;

	g_calls++;
	g_last_size = size;
	if (g_fail_at && g_calls == g_fail_at)
		return (NULL);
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

static void	arm(long fail_at)
{
	g_calls = 0;
	g_fail_at = fail_at;
}

/* Deletion bookkeeping for the map scenario: payloads are heap ints. */
#define MAX_PAYLOADS 16

struct s_seen
{
	void	*ptr[MAX_PAYLOADS];
	int		times[MAX_PAYLOADS];
	int		n;
};

static struct s_seen	g_made;
static struct s_seen	g_deleted;

static void	seen_add(struct s_seen *seen, void *ptr)
{
	int	i;

	for (i = 0; i < seen->n; i++)
		if (seen->ptr[i] == ptr)
		{
			seen->times[i]++;
			return ;
		}
	if (seen->n < MAX_PAYLOADS)
	{
		seen->ptr[seen->n] = ptr;
		seen->times[seen->n++] = 1;
	}
}

static int	seen_times(const struct s_seen *seen, void *ptr)
{
	int	i;

	for (i = 0; i < seen->n; i++)
		if (seen->ptr[i] == ptr)
			return (seen->times[i]);
	return (0);
}

/*
 * g_deleted lists payloads in the order they reached the deletion function.
 * After a failed node the orphan payload (the last one made) comes first,
 * then the list's payloads from its first node on.
 */
static int	deleted_in_release_order(int orphaned)
{
	int	first;
	int	i;

	if (g_deleted.n != g_made.n)
		return (0);
	first = 0;
	if (orphaned && g_made.n > 0)
	{
		if (g_deleted.ptr[0] != g_made.ptr[g_made.n - 1])
			return (0);
		first = 1;
	}
	for (i = first; i < g_deleted.n; i++)
		if (g_deleted.ptr[i] != g_made.ptr[i - first])
			return (0);
	return (1);
}

static void	*map_double(void *content)
{
	int	*out;

	out = malloc(sizeof(*out));
	if (!out)
		return (NULL);
	*out = *(int *)content * 2;
	seen_add(&g_made, out);
	return (out);
}

static void	delete_payload(void *content)
{
	seen_add(&g_deleted, content);
	free(content);
}

static void	delete_nothing(void *content)
{
	(void)content;
}

static void	test_lstnew(void)
{
	int		value;
	t_list	*node;

	arm(1);
	CHECK(kx_lstnew(&value) == NULL);
	CHECK(g_live == 0);
	arm(0);
	node = kx_lstnew(&value);
	CHECK(node != NULL);
	free(node);
	CHECK(g_live == 0);
}

static void	test_lstmap(void)
{
	int		values[4] = {1, 2, 3, 4};
	t_list	*src;
	t_list	*mapped;
	long	fail_at;
	long	live_before;
	int		i;

	src = NULL;
	for (i = 0; i < 4; i++)
		kx_lstadd_back(&src, kx_lstnew(&values[i]));
	live_before = g_live;
	/* Per source node: one payload malloc, then one node malloc. */
	for (fail_at = 1;; fail_at++)
	{
		memset(&g_made, 0, sizeof(g_made));
		memset(&g_deleted, 0, sizeof(g_deleted));
		arm(fail_at);
		mapped = kx_lstmap(src, map_double, delete_payload);
		arm(0);
		if (mapped)
			break ;
		CHECK(g_live == live_before);
		CHECK(g_deleted.n == g_made.n);
		for (i = 0; i < g_made.n; i++)
			CHECK(seen_times(&g_deleted, g_made.ptr[i]) == 1);
		/* An even call is a node: its payload was made and must be released. */
		CHECK(g_made.n == (int)(fail_at / 2));
		CHECK(deleted_in_release_order(fail_at % 2 == 0));
	}
	CHECK(fail_at == 9);
	CHECK(kx_lstsize(mapped) == 4);
	CHECK(*(int *)kx_lstlast(mapped)->content == 8);
	kx_lstclear(&mapped, delete_payload);
	kx_lstclear(&src, delete_nothing);
	CHECK(g_live == 0);
}

static void	test_ltoa(void)
{
	const int64_t	cases[] = {0, 7, -7, INT64_MIN, INT64_MAX};
	size_t			i;
	char			*text;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		arm(1);
		CHECK(kx_ltoa(cases[i]) == NULL);
		CHECK(g_calls == 1);
		CHECK(g_live == 0);
		arm(0);
		text = kx_ltoa(cases[i]);
		CHECK(text != NULL);
		free(text);
	}
	arm(1);
	CHECK(kx_strdup("abc") == NULL);
	CHECK(g_live == 0);
}

static void	test_strjoin_substr(void)
{
	char	s1[] = "left";
	char	s2[] = "right";
	char	*text;

	arm(1);
	CHECK(g_strjoin(s1, s2) == NULL);
	arm(1);
	CHECK(g_strjoin(NULL, s2) == NULL);
	arm(1);
	CHECK(g_strjoin("", "") == NULL);
	CHECK(g_live == 0);
	CHECK(strcmp(s1, "left") == 0 && strcmp(s2, "right") == 0);

	arm(1);
	CHECK(g_substr("hello", 1, 3) == NULL);
	arm(1);
	CHECK(g_substr("hello", 9, 3) == NULL);
	arm(1);
	CHECK(g_substr(NULL, 0, 3) == NULL);
	CHECK(g_live == 0);

	arm(0);
	text = g_strjoin(s1, s2);
	CHECK(text != NULL && strcmp(text, "leftright") == 0);
	free(text);
	CHECK(g_live == 0);
}

static void	test_calloc(void)
{
	void	*block;

	arm(1);
	CHECK(g_calloc(3, 4) == NULL);
	CHECK(g_live == 0);

	/* An overflowing product never reaches malloc. */
	arm(0);
	CHECK(g_calloc(4294967296u, 4294967296u) == NULL);
	CHECK(g_calls == 0);

	/* n of 0 is a plain malloc(0), failure included. */
	arm(0);
	block = g_calloc(0, 99);
	CHECK(g_calls == 1 && g_last_size == 0);
	free(block);
	arm(1);
	CHECK(g_calloc(0, 99) == NULL);
	CHECK(g_live == 0);
}

int	main(int argc, char **argv)
{
	const struct s_case	cases[] = {
	{"lstnew", test_lstnew},
	{"lstmap", test_lstmap},
	{"ltoa", test_ltoa},
	{"strjoin_substr", test_strjoin_substr},
	{"calloc", test_calloc},
	};

	return (run_cases(cases, sizeof(cases) / sizeof(cases[0]), argc, argv));
}
