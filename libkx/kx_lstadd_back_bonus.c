/*
 * Links new_node after the last node. new_node->next is never touched, so a
 * whole chain is appended in one call.
 */
#include "libkx.h"

void	kx_lstadd_back(t_list **lst, t_list *new_node)
{
	t_list	*last;

	if (!lst || !new_node)
		return ;
	if (!*lst)
	{
		*lst = new_node;
		return ;
	}
	last = *lst;
	while (last->next)
		last = last->next;
	last->next = new_node;
}
