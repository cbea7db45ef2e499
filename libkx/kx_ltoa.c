/*
 * Decimal text of a signed 64-bit number in a new block. The number is never
 * negated, so INT64_MIN converts exactly: negative values are taken apart
 * digit by digit with remainders between -9 and 0.
 */
#include "libkx.h"

#include <stdlib.h>

static int32_t	get_len(int64_t n)
{
	int32_t	len;

	len = 0;
	while (n != 0)
	{
		n /= 10;
		len++;
	}
	return (len);
}

static char	*is_negative(int64_t n)
{
	int32_t	len;
	char	*text;

	len = get_len(n);
	text = malloc((size_t)len + 2);
	if (!text)
		return (NULL);
	text[len + 1] = '\0';
	while (n != 0)
	{
		text[len] = (char)('0' - n % 10);
		n /= 10;
		len--;
	}
	text[len] = '-';
	return (text);
}

static char	*is_positive(int64_t n)
{
	int32_t	len;
	char	*text;

	len = get_len(n);
	text = malloc((size_t)len + 1);
	if (!text)
		return (NULL);
	text[len] = '\0';
	while (len > 0)
	{
		text[--len] = (char)('0' + n % 10);
		n /= 10;
	}
	return (text);
}

char	*kx_ltoa(int64_t n)
{
	if (n == 0)
		return (kx_strdup("0"));
	if (n < 0)
		return (is_negative(n));
	return (is_positive(n));
}
