/* A pointer as 0x and lower-case hexadecimal digits; (nil) for null. */
#include "kx_printf.h"

void	kx_putptr(void *ptr, int32_t *count)
{
	if (!ptr)
	{
		*count += kx_printf("(nil)");
		return ;
	}
	*count += kx_printf("0x");
	kx_puthex_lower((uint64_t)(uintptr_t)ptr, count);
}
