/* The node whose next is null, or null for an empty list. */
#include "libkx.h"

#include <stdlib.h>

t_list	*kx_lstlast(t_list *lst)
{
	if (!lst)
		return (NULL);
	while (lst->next)
		lst = lst->next;
	return (lst);
}
