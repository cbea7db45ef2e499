/*
 * nextline.h and kx_printf.h bring in only <stdint.h>: each name below would
 * clash with a declaration or macro of <stdlib.h>, <unistd.h>, <stdbool.h>,
 * <limits.h> or <stddef.h>. Compiled, not run.
 */
#include <kx_printf.h>
#include <nextline.h>

int		malloc;
int		write;
int		bool;
int		INT_MAX;
int		NULL;
int		offsetof;

int	main(void)
{
	return (malloc + write + bool + INT_MAX + NULL + offsetof);
}
