/*
 * Console output on file descriptor 1, unbuffered.
 *
 * Each helper adds what it wrote to the caller's running count (never null,
 * never reset here). kx_printf builds on the helpers and returns the number
 * of characters it wrote.
 */
#ifndef KX_PRINTF_H
#define KX_PRINTF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats plain text and %c %s %p %d %i %u %x %X %%; -1 for a null format. */
int		kx_printf(const char *format, ...);

void	kx_putchar(int32_t c, int32_t *count);
void	kx_putstr(const char *str, int32_t *count);
void	kx_putnbr(int64_t n, int32_t *count);
void	kx_puthex_upper(uint64_t nbr, int32_t *count);
void	kx_puthex_lower(uint64_t nbr, int32_t *count);
void	kx_putptr(void *ptr, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
