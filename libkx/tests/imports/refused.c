/* Imports a C library function beside an allowed helper: the imports check
 * must refuse it. */
#include <stddef.h>

typedef unsigned long long	t_u64;

size_t	strlen(const char *s);
t_u64	__udivdi3(t_u64 a, t_u64 b);

t_u64	imports_refused(const char *s, t_u64 b)
{
	return (__udivdi3(strlen(s), b));
}
