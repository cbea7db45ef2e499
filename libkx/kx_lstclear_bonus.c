/*
 * Releases every node from the first on, payloads through del, and leaves
 * *lst null. *lst is advanced after each node, so it never points at freed
 * memory. Without del the list is left untouched.
 */
#include "libkx.h"

#include <stdlib.h>

void	kx_lstclear(t_list **lst, void (*del)(void *))
{
	t_list	*next;

	if (!lst || !*lst || !del)
		return ;
	while (*lst)
	{
		next = (*lst)->next;
		del((*lst)->content);
		free(*lst);
		*lst = next;
	}
}
