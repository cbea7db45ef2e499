/*
 * A program that defines its own is_space: the linker takes it instead of
 * the library's, for kx_atol's calls too. This one calls nothing
 * whitespace, so leading whitespace is no longer skipped.
 */
#include <libkx.h>

#include "check.h"

int	is_space(int c)
{
	(void)c;
	return (0);
}

static void	atol_uses_the_programs_is_space(void)
{
	uint8_t	flag;

	flag = 0;
	CHECK(kx_atol("\t\n42", &flag) == 0);
	CHECK(kx_atol(" 7", &flag) == 0);
	CHECK(kx_atol("42", &flag) == 42);
	CHECK(flag == 0);
}

int	main(int argc, char **argv)
{
	const struct s_case	cases[] = {
	{"atol_uses_the_programs_is_space", atol_uses_the_programs_is_space},
	};

	return (run_cases(cases, sizeof(cases) / sizeof(cases[0]), argc, argv));
}
