/* Unsigned hexadecimal output, no prefix and no leading zeros. */
#include "kx_printf.h"

void	kx_puthex_upper(uint64_t nbr, int32_t *count)
{
	if (nbr > 15)
		kx_puthex_upper(nbr >> 4, count);
	kx_putchar("0123456789ABCDEF"[nbr & 0xF], count);
}

void	kx_puthex_lower(uint64_t nbr, int32_t *count)
{
	if (nbr > 15)
		kx_puthex_lower(nbr >> 4, count);
	kx_putchar("0123456789abcdef"[nbr & 0xF], count);
}
