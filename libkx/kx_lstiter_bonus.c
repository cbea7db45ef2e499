/* Calls f on each payload, first node first. */
#include "libkx.h"

void	kx_lstiter(t_list *lst, void (*f)(void *))
{
	if (!f)
		return ;
	while (lst)
	{
		f(lst->content);
		lst = lst->next;
	}
}
