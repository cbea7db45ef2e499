/*
 * libkx: small C helpers for command-line programs.
 *
 * This header holds the singly linked list, the conversions between signed
 * 64-bit integers and decimal text, the release helper and the two outside
 * helpers the modules lean on (kx_strdup, is_space). The output helpers live
 * in kx_printf.h, included here; the line-reader helpers in nextline.h.
 *
 * Conventions: failure is a null result; every text, block or node returned
 * is a new malloc block owned by the caller, released with free; list
 * payloads are released only through the caller's deletion function;
 * nothing keeps global state.
 *
 * Includes. Beyond what its declarations need (<stdint.h>, kx_printf.h),
 * this header brings in the system headers for allocation, write, limits
 * and booleans (<stdlib.h>, <unistd.h>, <limits.h>, <stdbool.h>): programs
 * written against the library rely on getting them from here. nextline.h
 * and kx_printf.h include only <stdint.h>.
 *
 * Fixed names. t_list and is_space carry no kx_ prefix and are part of the
 * interface. t_list is a typedef: a program with a t_list of its own cannot
 * include this header. is_space is an object of its own in libkx.a, as are
 * kx_strdup and kx_printf, so a program that defines a function of one of
 * these names replaces the library's at link time, for the library's own
 * calls too: with a program's is_space, kx_atol skips what that one calls
 * whitespace (one that accepts nothing makes kx_atol("\t\n42") return 0).
 */
#ifndef LIBKX_H
#define LIBKX_H

#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "kx_printf.h"

/* The library's version: "MAJOR.MINOR.PATCH" and its three numbers. */
#define LIBKX_VERSION_MAJOR 0
#define LIBKX_VERSION_MINOR 2
#define LIBKX_VERSION_PATCH 0
#define LIBKX_VERSION "0.2.0"

#ifdef __cplusplus
extern "C" {
#endif

/* One list node; a list is a pointer to its first node, null when empty. */
typedef struct s_list
{
	void			*content;
	struct s_list	*next;
}	t_list;

/*
 * Lists. Nodes are single malloc blocks released with free; payloads are
 * never looked at and are released only through the caller's del. lst is
 * the address of the caller's first-node pointer; a null lst, node or
 * callback makes the call do nothing (or return null).
 */

/* A new node holding content (null allowed), next null; null when malloc
 * fails. The caller owns the node. */
t_list	*kx_lstnew(void *content);

/* Makes new_node the first node. On an empty list new_node->next is kept,
 * so a whole chain becomes the list. On a non-empty list new_node->next is
 * overwritten with the old first node: a chain that hung from new_node is
 * cut off, not inserted, and stays the caller's to release. */
void	kx_lstadd_front(t_list **lst, t_list *new_node);

/* Links new_node after the last node, or makes it the list when empty.
 * new_node->next is never touched: a whole chain is appended in one call. */
void	kx_lstadd_back(t_list **lst, t_list *new_node);

/* The number of nodes, walking from lst; 0 for null. */
int32_t	kx_lstsize(t_list *lst);

/* The node whose next is null; null for an empty list. */
t_list	*kx_lstlast(t_list *lst);

/* Calls del on the node's content, then frees the node; neighbours are not
 * relinked. With a null node or del nothing at all is released. */
void	kx_lstdelone(t_list *lst, void (*del)(void *));

/* Releases every node from the first on: del on its content, free, then
 * *lst moves to the next node, so *lst never holds a freed node and ends
 * null. With a null del, or an empty list, nothing happens. */
void	kx_lstclear(t_list **lst, void (*del)(void *));

/* Calls f on each content, first node first; nothing with a null f. */
void	kx_lstiter(t_list *lst, void (*f)(void *));

/*
 * A new list of f's results in source order, owned by the caller; the source
 * is never changed. Null when an argument is null or on failure: a null
 * result from f, or a node that cannot be made. Then the payload left
 * without a node goes to del first, then every payload already in the new
 * list, first to last, and every new node is freed.
 */
t_list	*kx_lstmap(t_list *lst, void *(*f)(void *), void (*del)(void *));

/* The decimal text of n, "-" first when negative, INT64_MIN included, in a
 * new malloc block the caller frees; null when allocation fails. */
char	*kx_ltoa(int64_t n);

/*
 * Reads optional whitespace (is_space), at most one sign and a run of
 * decimal digits from s; the rest is ignored, and no digits give 0. On a
 * value outside int64_t, stops at the digit that crosses the limit, sets
 * *too_big to 1 and returns 1. The flag is never cleared: the caller sets
 * it to 0 beforehand and tests it, not the result. Neither argument may be
 * null.
 */
int64_t	kx_atol(const char *s, uint8_t *too_big);

/* Frees the block held by the pointer variable whose address is ptr (not
 * null), then stores null there; a variable already null is left so. */
void	kx_free(void *ptr);

/* A new malloc copy of s (not null) the caller frees; null when allocation
 * fails. kx_ltoa calls it for 0; a program's own kx_strdup replaces it
 * (see Fixed names above). */
char	*kx_strdup(const char *s);

/* Nonzero for ' ', \t, \n, \v, \f and \r; zero for every other value.
 * kx_atol calls it to skip leading whitespace; a program's own is_space
 * replaces it (see Fixed names above). */
int		is_space(int c);

#ifdef __cplusplus
}
#endif

#endif
