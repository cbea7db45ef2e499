/*
 * Formatted output on descriptor 1 through the output helpers, so it is as
 * unbuffered as they are. Conversions: %c %s %p %d %i %u %x %X %%. Any other
 * character after % is written as it stands, % included; a lone % at the end
 * is written too. Returns the number of characters written.
 */
#include "kx_printf.h"

#include <stdarg.h>

static void	convert(char spec, va_list *args, int32_t *count)
{
	if (spec == 'c')
		kx_putchar(va_arg(*args, int), count);
	else if (spec == 's')
		kx_putstr(va_arg(*args, const char *), count);
	else if (spec == 'p')
		kx_putptr(va_arg(*args, void *), count);
	else if (spec == 'd' || spec == 'i')
		kx_putnbr(va_arg(*args, int), count);
	else if (spec == 'u')
		kx_putnbr(va_arg(*args, unsigned int), count);
	else if (spec == 'x')
		kx_puthex_lower(va_arg(*args, unsigned int), count);
	else if (spec == 'X')
		kx_puthex_upper(va_arg(*args, unsigned int), count);
	else
	{
		if (spec != '%')
			kx_putchar('%', count);
		kx_putchar(spec, count);
	}
}

int	kx_printf(const char *format, ...)
{
	va_list	args;
	int32_t	count;

	if (!format)
		return (-1);
	count = 0;
	va_start(args, format);
	while (*format)
	{
		if (*format == '%' && format[1])
		{
			convert(format[1], &args, &count);
			format += 2;
		}
		else
			kx_putchar((unsigned char)*format++, &count);
	}
	va_end(args);
	return (count);
}
