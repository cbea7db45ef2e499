/*
 * Must not compile with -Werror=format: an int conversion given a text.
 * The libkx.printf_format_checked test expects the compiler to reject it.
 */
#include <kx_printf.h>

int	main(void)
{
	return (kx_printf("%d\n", "text") < 0);
}
