/*
 * A new list of f's results, in source order. A null result from f, or a
 * node that cannot be made, is a failure: everything built so far goes back
 * through del (the payload left without a node first) and the result is
 * null. The source list is never modified.
 *
 * Each node is appended with kx_lstadd_back on the new list's last node,
 * which it then has no node to walk past, so the map takes time linear in
 * the list's length; from the first node, it would walk the whole new list
 * each time.
 */
#include "libkx.h"

#include <stdlib.h>

static void	*free_list(t_list **lst, void (*del)(void *), void *orphan)
{
	if (orphan)
		del(orphan);
	kx_lstclear(lst, del);
	return (NULL);
}

t_list	*kx_lstmap(t_list *lst, void *(*f)(void *), void (*del)(void *))
{
	t_list	*result;
	t_list	*last;
	t_list	*node;
	void	*content;

	if (!lst || !f || !del)
		return (NULL);
	result = NULL;
	last = NULL;
	while (lst)
	{
		content = f(lst->content);
		if (!content)
			return (free_list(&result, del, NULL));
		node = kx_lstnew(content);
		if (!node)
			return (free_list(&result, del, content));
		if (last)
			kx_lstadd_back(&last, node);
		else
			kx_lstadd_back(&result, node);
		last = node;
		lst = lst->next;
	}
	return (result);
}
