/*
 * Releases one node and, through del, its payload. Neighbours are left for
 * the caller to relink. Without del nothing is released at all: the list
 * cannot know who owns the payload.
 */
#include "libkx.h"

#include <stdlib.h>

void	kx_lstdelone(t_list *lst, void (*del)(void *))
{
	if (!lst || !del)
		return ;
	del(lst->content);
	free(lst);
}
