/*
 * The plain C tests' harness: CHECK reports a failed condition with its file
 * and line and counts it; a suite is a table of named cases, and the command
 * line picks one case (CTest runs each as its own test) or, without an
 * argument, runs them all. Exit status 0 only when no check failed.
 */
#ifndef LIBKX_TEST_CHECK_H
#define LIBKX_TEST_CHECK_H

#include <stdio.h>
#include <string.h>

struct s_case
{
	const char	*name;
	void		(*run)(void);
};

static int	g_check_failures;

#define CHECK(cond) check_that((cond), #cond, __FILE__, __LINE__)

static inline int	check_that(int ok, const char *what, const char *file,
		int line)
{
	if (!ok)
	{
		fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
		g_check_failures++;
	}
	return (ok);
}

static inline int	run_cases(const struct s_case *cases, size_t n, int argc,
		char **argv)
{
	size_t	i;
	int		ran;

	ran = 0;
	for (i = 0; i < n; i++)
	{
		if (argc > 1 && strcmp(argv[1], cases[i].name) != 0)
			continue ;
		cases[i].run();
		ran++;
	}
	if (ran == 0)
	{
		fprintf(stderr, "no case named %s\n", argc > 1 ? argv[1] : "");
		return (2);
	}
	if (g_check_failures)
		fprintf(stderr, "%d check(s) failed\n", g_check_failures);
	return (g_check_failures != 0);
}

#endif
