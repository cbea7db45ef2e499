/*
 * Times kx_lstmap over a list of N nodes and of 2N nodes (N from the command
 * line, 80000 unless told), best of a few runs each, and prints both with
 * their ratio: about 2 when the map is linear in the list's length, about 4
 * when it is quadratic. The mapping function returns the payload it is
 * given, so the time is the list's own: a node allocation and a link each.
 *
 * usage: libkx_lstmap_bench [N] [RUNS]
 */
#define _POSIX_C_SOURCE 199309L
#include <libkx.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int	g_payload;

static void	*same_payload(void *content)
{
	return (content);
}

static void	keep_payload(void *content)
{
	(void)content;
}

static double	now_seconds(void)
{
	struct timespec	ts;

	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
	{
		perror("clock_gettime");
		exit(1);
	}
	return ((double)ts.tv_sec + (double)ts.tv_nsec / 1e9);
}

/* A list of n nodes, all holding g_payload; exits when memory runs out. */
static t_list	*make_list(long n)
{
	t_list	*head;
	t_list	*node;
	long	i;

	head = NULL;
	for (i = 0; i < n; i++)
	{
		node = kx_lstnew(&g_payload);
		if (!node)
		{
			fprintf(stderr, "out of memory at node %ld\n", i);
			exit(1);
		}
		kx_lstadd_front(&head, node);
	}
	return (head);
}

/* The best time of runs maps of an n-node list, in seconds. */
static double	best_map_time(long n, int runs)
{
	t_list	*src;
	t_list	*mapped;
	double	best;
	double	start;
	double	took;
	int		i;

	src = make_list(n);
	best = -1;
	for (i = 0; i < runs; i++)
	{
		start = now_seconds();
		mapped = kx_lstmap(src, same_payload, keep_payload);
		took = now_seconds() - start;
		if (!mapped || kx_lstsize(mapped) != n)
		{
			fprintf(stderr, "kx_lstmap of %ld nodes failed\n", n);
			exit(1);
		}
		kx_lstclear(&mapped, keep_payload);
		if (best < 0 || took < best)
			best = took;
	}
	kx_lstclear(&src, keep_payload);
	return (best);
}

int	main(int argc, char **argv)
{
	long	n;
	int		runs;
	double	once;
	double	twice;

	n = argc > 1 ? strtol(argv[1], NULL, 10) : 80000;
	runs = argc > 2 ? (int)strtol(argv[2], NULL, 10) : 5;
	if (n < 1 || n > INT32_MAX / 2 || runs < 1)
	{
		fprintf(stderr, "usage: %s [N] [RUNS]\n", argv[0]);
		return (2);
	}
	once = best_map_time(n, runs);
	twice = best_map_time(2 * n, runs);
	printf("kx_lstmap, best of %d: %ld nodes %.6f s (%.1f ns/node), "
		"%ld nodes %.6f s (%.1f ns/node), ratio %.2f\n", runs, n, once,
		once * 1e9 / (double)n, 2 * n, twice, twice * 1e9 / (double)(2 * n),
		twice / once);
	return (0);
}
