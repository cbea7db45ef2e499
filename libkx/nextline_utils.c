/* Text and memory helpers of the line reader; see nextline.h. */
#include "nextline.h"

#include <stdlib.h>

uint64_t	g_strlen(const char *str)
{
	uint64_t	len;

	len = 0;
	if (!str)
		return (0);
	while (str[len])
		len++;
	return (len);
}

/* Length of the first line including its newline; 0 when there is none. */
uint64_t	find_newline(const char *buf)
{
	uint64_t	i;

	if (!buf)
		return (0);
	i = 0;
	while (buf[i])
	{
		if (buf[i] == '\n')
			return (i + 1);
		i++;
	}
	return (0);
}

/* s1 then s2 in a new block; a copy of s2 when s1 is null; null without s2. */
char	*g_strjoin(const char *s1, const char *s2)
{
	uint64_t	len1;
	uint64_t	len2;
	uint64_t	i;
	char		*joined;

	if (!s2)
		return (NULL);
	if (!s1)
		return (g_substr(s2, 0, g_strlen(s2)));
	len1 = g_strlen(s1);
	len2 = g_strlen(s2);
	joined = g_calloc(len1 + len2 + 1, 1);
	if (!joined)
		return (NULL);
	i = 0;
	while (i < len1)
	{
		joined[i] = s1[i];
		i++;
	}
	i = 0;
	while (i < len2)
	{
		joined[len1 + i] = s2[i];
		i++;
	}
	return (joined);
}

/* At most len bytes of s from start; an empty text when there is nothing. */
char	*g_substr(const char *s, uint32_t start, uint64_t len)
{
	uint64_t	slen;
	uint64_t	i;
	char		*sub;

	slen = g_strlen(s);
	if (!s || start >= slen || len == 0)
	{
		sub = malloc(1);
		if (sub)
			sub[0] = '\0';
		return (sub);
	}
	if (len > slen - start)
		len = slen - start;
	sub = g_calloc(len + 1, 1);
	if (!sub)
		return (NULL);
	i = 0;
	while (i < len)
	{
		sub[i] = s[start + i];
		i++;
	}
	return (sub);
}

/* n * s zeroed bytes; null when the product overflows. */
void	*g_calloc(uint64_t n, uint64_t s)
{
	unsigned char	*block;
	uint64_t		size;
	uint64_t		i;

	if (n == 0)
		return (malloc(0));
	if (s > UINT64_MAX / n)
		return (NULL);
	size = n * s;
	if (size > SIZE_MAX)
		return (NULL);
	block = malloc((size_t)size);
	if (!block)
		return (NULL);
	i = 0;
	while (i < size)
		block[i++] = 0;
	return (block);
}
