/* A new malloc copy of s, or null when allocation fails. */
#include "libkx.h"

#include <stdlib.h>

char	*kx_strdup(const char *s)
{
	size_t	len;
	size_t	i;
	char	*copy;

	len = 0;
	while (s[len])
		len++;
	copy = malloc(len + 1);
	if (!copy)
		return (NULL);
	i = 0;
	while (i <= len)
	{
		copy[i] = s[i];
		i++;
	}
	return (copy);
}
