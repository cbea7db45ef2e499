/*
 * Reads optional whitespace, at most one sign and a run of digits; the rest
 * of the text is ignored. Overflow sets *too_big and returns 1. The flag is
 * only ever set, never cleared: the caller clears it before the call.
 *
 * The magnitude is tested before each step, so it never wraps: a magnitude
 * too large for 64 bits counts as past the limit.
 */
#include "libkx.h"

int64_t	kx_atol(const char *s, uint8_t *too_big)
{
	char		sign;
	uint64_t	limit;
	uint64_t	magnitude;
	uint64_t	digit;

	while (is_space((signed char)*s))
		s++;
	sign = *s;
	if (sign == '+' || sign == '-')
		s++;
	limit = (uint64_t)INT64_MAX;
	if (sign == '-')
		limit += 1;
	magnitude = 0;
	while (*s >= '0' && *s <= '9')
	{
		digit = (uint64_t)(*s++ - '0');
		if (magnitude > (limit - digit) / 10)
		{
			*too_big = 1;
			return (1);
		}
		magnitude = magnitude * 10 + digit;
	}
	if (sign != '-')
		return ((int64_t)magnitude);
	if (magnitude > (uint64_t)INT64_MAX)
		return (INT64_MIN);
	return (-(int64_t)magnitude);
}
