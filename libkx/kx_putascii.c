/* Character, string and signed decimal output on descriptor 1. */
#include "kx_printf.h"

#include <errno.h>
#include <unistd.h>

/*
 * One unbuffered byte, counted once written. A write that a signal
 * interrupts before the byte went out is issued again. Any other failure
 * (a full non-blocking descriptor too), or a write that takes nothing,
 * leaves the byte out and the count as it was; the caller goes on to its
 * next byte.
 */
void	kx_putchar(int32_t c, int32_t *count)
{
	unsigned char	byte;
	ssize_t			written;

	byte = (unsigned char)c;
	written = write(1, &byte, 1);
	while (written < 0 && errno == EINTR)
		written = write(1, &byte, 1);
	if (written == 1)
		*count += 1;
}

void	kx_putstr(const char *str, int32_t *count)
{
	if (!str)
	{
		*count += kx_printf("(null)");
		return ;
	}
	while (*str)
		kx_putchar((unsigned char)*str++, count);
}

/*
 * Digits most significant first. n is never negated: the quotient is
 * negated instead, so INT64_MIN prints exactly.
 */
void	kx_putnbr(int64_t n, int32_t *count)
{
	if (n < 0)
		kx_putchar('-', count);
	if (n < -9)
		kx_putnbr(-(n / 10), count);
	if (n > 9)
		kx_putnbr(n / 10, count);
	if (n >= 0)
		kx_putchar('0' + (int32_t)(n % 10), count);
	else
		kx_putchar('0' - (int32_t)(n % 10), count);
}
