/* Frees the block a pointer variable holds and leaves the variable null. */
#include "libkx.h"

#include <stdlib.h>

void	kx_free(void *ptr)
{
	void	**var;

	var = (void **)ptr;
	free(*var);
	*var = NULL;
}
