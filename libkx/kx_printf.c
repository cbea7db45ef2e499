/*
 * Formatted output on descriptor 1 through the output helpers, so it is as
 * unbuffered as they are. The format is checked whole before anything is
 * written: a directive this function does not take (see kx_printf.h)
 * makes it write nothing and return -1, so no argument is ever read as a
 * type other than the one the directive names.
 */
#include "kx_printf.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* The integer length modifiers, as printf spells them. */
enum e_length
{
	LEN_NONE,
	LEN_HH,
	LEN_H,
	LEN_L,
	LEN_LL,
	LEN_J,
	LEN_Z,
	LEN_T
};

/* The length modifier at the start of text into *length; returns the bytes
 * it takes. */
static int	read_length(const char *text, enum e_length *length)
{
	*length = LEN_NONE;
	if (text[0] == 'h' && text[1] == 'h')
		*length = LEN_HH;
	else if (text[0] == 'l' && text[1] == 'l')
		*length = LEN_LL;
	else if (text[0] == 'h')
		*length = LEN_H;
	else if (text[0] == 'l')
		*length = LEN_L;
	else if (text[0] == 'j')
		*length = LEN_J;
	else if (text[0] == 'z')
		*length = LEN_Z;
	else if (text[0] == 't')
		*length = LEN_T;
	if (*length == LEN_HH || *length == LEN_LL)
		return (2);
	return (*length != LEN_NONE);
}

static int	is_integer_conversion(char conv)
{
	return (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x'
		|| conv == 'X');
}

/*
 * The bytes of the directive at text, right after a '%' (length
 * modifier and conversion), or 0 when it is not one this function takes.
 */
static int	directive_size(const char *text, enum e_length *length)
{
	int		n;
	char	conv;

	n = read_length(text, length);
	conv = text[n];
	if (is_integer_conversion(conv))
		return (n + 1);
	if (*length == LEN_NONE && (conv == 'c' || conv == 's' || conv == 'p'
			|| conv == '%'))
		return (1);
	return (0);
}

static int	format_is_taken(const char *format)
{
	enum e_length	length;
	int				n;

	while (*format)
	{
		if (*format++ != '%')
			continue ;
		n = directive_size(format, &length);
		if (n == 0)
			return (0);
		format += n;
	}
	return (1);
}

/* The argument of a signed conversion, read as the type length names. */
static int64_t	signed_arg(enum e_length length, va_list *args)
{
	if (length == LEN_HH)
		return ((signed char)va_arg(*args, int));
	if (length == LEN_H)
		return ((short)va_arg(*args, int));
	if (length == LEN_L)
		return (va_arg(*args, long));
	if (length == LEN_LL)
		return (va_arg(*args, long long));
	if (length == LEN_J)
		return (va_arg(*args, intmax_t));
	if (length == LEN_Z)
		return (va_arg(*args, ssize_t));
	if (length == LEN_T)
		return (va_arg(*args, ptrdiff_t));
	return (va_arg(*args, int));
}

/* The argument of an unsigned conversion, read as the type length names. */
static uint64_t	unsigned_arg(enum e_length length, va_list *args)
{
	if (length == LEN_HH)
		return ((unsigned char)va_arg(*args, unsigned int));
	if (length == LEN_H)
		return ((unsigned short)va_arg(*args, unsigned int));
	if (length == LEN_L)
		return (va_arg(*args, unsigned long));
	if (length == LEN_LL)
		return (va_arg(*args, unsigned long long));
	if (length == LEN_J)
		return (va_arg(*args, uintmax_t));
	if (length == LEN_Z || length == LEN_T)
		return (va_arg(*args, size_t));
	return (va_arg(*args, unsigned int));
}

/* Unsigned decimal, most significant digit first. */
static void	put_unsigned(uint64_t n, int32_t *count)
{
	if (n > 9)
		put_unsigned(n / 10, count);
	kx_putchar('0' + (int32_t)(n % 10), count);
}

static void	convert(enum e_length length, char conv, va_list *args,
		int32_t *count)
{
	if (conv == 'c')
		kx_putchar(va_arg(*args, int), count);
	else if (conv == 's')
		kx_putstr(va_arg(*args, const char *), count);
	else if (conv == 'p')
		kx_putptr(va_arg(*args, void *), count);
	else if (conv == '%')
		kx_putchar('%', count);
	else if (conv == 'd' || conv == 'i')
		kx_putnbr(signed_arg(length, args), count);
	else if (conv == 'u')
		put_unsigned(unsigned_arg(length, args), count);
	else if (conv == 'x')
		kx_puthex_lower(unsigned_arg(length, args), count);
	else
		kx_puthex_upper(unsigned_arg(length, args), count);
}

int	kx_printf(const char *format, ...)
{
	va_list			args;
	enum e_length	length;
	int32_t			count;
	int				n;

	if (!format || !format_is_taken(format))
		return (-1);
	count = 0;
	va_start(args, format);
	while (*format)
	{
		if (*format != '%')
		{
			kx_putchar((unsigned char)*format++, &count);
			continue ;
		}
		n = directive_size(++format, &length);
		convert(length, format[n - 1], &args, &count);
		format += n;
	}
	va_end(args);
	return (count);
}
