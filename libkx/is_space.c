/* Nonzero for space, \t, \n, \v, \f and \r; zero for every other byte. */
#include "libkx.h"

int	is_space(int c)
{
	return (c == ' ' || (c >= '\t' && c <= '\r'));
}
