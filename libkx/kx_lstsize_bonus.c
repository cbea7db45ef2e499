/* Number of nodes, counted by walking from the first one. */
#include "libkx.h"

int32_t	kx_lstsize(t_list *lst)
{
	int32_t	size;

	size = 0;
	while (lst)
	{
		size++;
		lst = lst->next;
	}
	return (size);
}
