/* Imports only what the imports check lets through: the system functions
 * the library is allowed (errno through its accessor) and the compiler's
 * 64-bit division helpers, named here explicitly so that every target's
 * object refers to them. */
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

typedef unsigned long long	t_u64;

void	*malloc(size_t size);
void	free(void *ptr);
ssize_t	write(int fd, const void *buf, size_t n);
t_u64	__udivdi3(t_u64 a, t_u64 b);
t_u64	__umoddi3(t_u64 a, t_u64 b);
long long	__divdi3(long long a, long long b);
t_u64	__udivmoddi4(t_u64 a, t_u64 b, t_u64 *rem);

t_u64	imports_allowed(t_u64 a, t_u64 b)
{
	t_u64	rem;

	free(malloc(1));
	if (write(1, "", 0) < 0 && errno == EINTR)
		return (0);
	return (__udivdi3(a, b) + __umoddi3(a, b) + (t_u64)__divdi3(1, 1)
		+ __udivmoddi4(a, b, &rem));
}
