/*
 * Makes new_node the first node. On an empty list its next is left as it
 * was, so a prepared chain can become the list in one call.
 */
#include "libkx.h"

void	kx_lstadd_front(t_list **lst, t_list *new_node)
{
	if (!lst || !new_node)
		return ;
	if (*lst)
		new_node->next = *lst;
	*lst = new_node;
}
