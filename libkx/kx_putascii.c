/* Character, string and signed decimal output on descriptor 1. */
#include "kx_printf.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

/* A write refused because a non-blocking descriptor is full. EWOULDBLOCK
 * is EAGAIN on most systems, not on all. */
static int	is_full(int error)
{
#if EWOULDBLOCK != EAGAIN
	if (error == EWOULDBLOCK)
		return (1);
#endif
	return (error == EAGAIN);
}

/*
 * Waits until descriptor 1 can take a byte, as a write on a blocking
 * descriptor would; a signal does not end the wait. False when poll fails
 * otherwise.
 */
static int	wait_until_writable(void)
{
	struct pollfd	out;

	out.fd = 1;
	out.events = POLLOUT;
	out.revents = 0;
	while (poll(&out, 1, -1) < 0)
		if (errno != EINTR)
			return (0);
	return (1);
}

/*
 * One unbuffered byte, counted once written. A write that a signal
 * interrupts before the byte went out is issued again. A non-blocking
 * descriptor that is full (EAGAIN) is waited for and written again, so the
 * byte is neither dropped nor reordered. Any other failure, or a write that
 * takes nothing, leaves the byte unwritten and the count as it was.
 */
void	kx_putchar(int32_t c, int32_t *count)
{
	unsigned char	byte;
	ssize_t			written;

	byte = (unsigned char)c;
	while (1)
	{
		written = write(1, &byte, 1);
		if (written == 1)
		{
			*count += 1;
			return ;
		}
		if (written == 0)
			return ;
		if (errno == EINTR)
			continue ;
		if (!is_full(errno) || !wait_until_writable())
			return ;
	}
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
