/*
 * Console output on file descriptor 1, unbuffered: every byte is its own
 * write(1, byte, 1) call, so output from several threads or processes
 * interleaves byte by byte.
 *
 * Counting. The helpers take the address of the caller's running count
 * (never null; only ever added to, never read otherwise or reset) and add
 * one per byte that reached the descriptor: counts, and kx_printf's result,
 * are bytes written. The count is an int32_t: the caller keeps it, plus what
 * a call writes, at most INT32_MAX (2147483647); going past it overflows a
 * signed integer, which is undefined. So one kx_printf call writes at most
 * INT32_MAX bytes.
 *
 * Failed writes. A write that a signal interrupts (EINTR) is issued again.
 * Any other failure leaves that byte out, uncounted and not reported
 * otherwise, and the next byte is written as usual: a full non-blocking
 * descriptor (EAGAIN), a closed descriptor, a closed pipe, a full disk..., or
 * a write that takes nothing. Nothing waits for a full descriptor and no
 * refused byte is tried again, so the output can have holes where bytes were
 * refused; what went out is in order, each byte once, and the count (and
 * kx_printf's result) is exactly how many bytes that is. A count below the
 * bytes asked for is the only sign of a failure.
 *
 * Closed pipes. A write to a pipe or socket whose reading end is closed
 * raises SIGPIPE, whose default action ends the program at the first byte.
 * A program that ignores or handles SIGPIPE keeps running: every such write
 * then fails with EPIPE and is not counted.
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
 * of bytes it wrote. Takes:
 *   %c  int, written as its low byte       %s  text; null gives "(null)"
 *   %p  pointer: 0x and lower-case hex; null gives "(nil)"
 *   %d %i  signed decimal                  %u  unsigned decimal
 *   %x %X  unsigned lower/upper-case hex   %%  a '%'
 * and, on d i u x X only, the length modifiers hh h l ll j z t with printf's
 * meaning (%ld takes a long, %zu a size_t, %hhx an unsigned char...).
 *
 * The format is checked whole before any byte is written. Anything else
 * after a '%' (flags, field widths, precisions, other conversions such as
 * %f %o %n %ls, other modifiers, a '%' ending the format) makes kx_printf
 * write nothing and return -1, as does a null format: no argument is ever
 * read as another type than its directive names. The format attribute
 * lets the compiler check arguments against the directives: -Wformat
 * flags a call that passes the wrong type for one (-Werror=format refuses
 * it); a directive printf has and kx_printf lacks compiles and then
 * fails with -1 when called.
 */
int		kx_printf(const char *format, ...) KX_PRINTF_FORMAT;

/* Writes the low byte of c (a zero byte too); adds 1 if it was written. */
void	kx_putchar(int32_t c, int32_t *count);

/* Writes the bytes of str up to its terminator, or "(null)" for null; adds
 * one per byte written. */
void	kx_putstr(const char *str, int32_t *count);

/* Writes n in decimal, "-" first when negative; every value, INT64_MIN
 * included; adds one per character written. */
void	kx_putnbr(int64_t n, int32_t *count);

/* Write nbr in hexadecimal, upper- or lower-case digits, no prefix and no
 * leading zeros (0 is "0"); add one per digit written. */
void	kx_puthex_upper(uint64_t nbr, int32_t *count);
void	kx_puthex_lower(uint64_t nbr, int32_t *count);

/* Writes ptr as "0x" and lower-case hex digits, or "(nil)" for null; adds
 * one per character written. */
void	kx_putptr(void *ptr, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
