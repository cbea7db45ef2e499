/*
 * libkx.h alone gives a program what the library's callers use beside it:
 * malloc and free, write, the integer limits and bool. Compiled, not run.
 */
#include <libkx.h>

int	main(void)
{
	bool	done;
	char	*text;

	done = (INT_MAX > 0 && INT64_MAX > 0);
	text = malloc(1);
	free(text);
	return (done && write(1, "", 0) == 0 ? 0 : 1);
}
