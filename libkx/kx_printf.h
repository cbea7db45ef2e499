/*
 * Console output on file descriptor 1, unbuffered: every byte is its own
 * write(1, byte, 1) call, so output from several threads or processes
 * interleaves byte by byte. A failed write is neither detected nor reported.
 *
 * The helpers take the address of the caller's running count (never null;
 * only ever added to, never read otherwise or reset) and add one per byte
 * they write, the failed ones included.
 */
#ifndef KX_PRINTF_H
#define KX_PRINTF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
# define KX_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
# define KX_PRINTF_FORMAT
#endif

/*
 * Writes format with its conversions to descriptor 1 and returns the number
 * of bytes written; -1 for a null format, with nothing written. Supported:
 * %c (int, written as its low byte), %s (text; null gives "(null)"),
 * %p (pointer as 0x and lower-case hex; null gives "(nil)"), %d and %i (int),
 * %u (unsigned int), %x and %X (unsigned int, lower/upper-case hex), %%.
 * No flags, widths, precisions or length modifiers: any other byte after %
 * is written as it stands with the % before it ("%ld" comes out as "%ld")
 * and consumes no argument, so later conversions would take that argument;
 * a % ending the format is written as it is. The compiler checks the
 * arguments against the full printf language, which accepts more than this.
 */
int		kx_printf(const char *format, ...) KX_PRINTF_FORMAT;

/* Writes the low byte of c (a zero byte too); adds 1. */
void	kx_putchar(int32_t c, int32_t *count);

/* Writes the bytes of str up to its terminator, or "(null)" for null; adds
 * one per byte. */
void	kx_putstr(const char *str, int32_t *count);

/* Writes n in decimal, "-" first when negative; every value, INT64_MIN
 * included; adds one per character. */
void	kx_putnbr(int64_t n, int32_t *count);

/* Write nbr in hexadecimal, upper- or lower-case digits, no prefix and no
 * leading zeros (0 is "0"); add one per digit. */
void	kx_puthex_upper(uint64_t nbr, int32_t *count);
void	kx_puthex_lower(uint64_t nbr, int32_t *count);

/* Writes ptr as "0x" and lower-case hex digits, or "(nil)" for null; adds
 * one per character. */
void	kx_putptr(void *ptr, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
