/* A new single-node list holding content. */
#include "libkx.h"

#include <stdlib.h>

t_list	*kx_lstnew(void *content)
{
	t_list	*node;

	node = malloc(sizeof(*node));
	if (!node)
		return (NULL);
	node->content = content;
	node->next = NULL;
	return (node);
}
