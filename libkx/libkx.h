/*
 * libkx: small C helpers for command-line programs.
 *
 * This header holds the singly linked list, the conversions between signed
 * 64-bit integers and decimal text, the release helper and the two outside
 * helpers the modules lean on (kx_strdup, is_space). The output helpers live
 * in kx_printf.h, included here; the line-reader helpers in nextline.h.
 *
 * Conventions: failure is a null result; every text, block or node returned
 * is a new malloc block owned by the caller; list payloads are released only
 * through the caller's deletion function; nothing keeps global state.
 */
#ifndef LIBKX_H
#define LIBKX_H

#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "kx_printf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One list node; a list is a pointer to its first node, null when empty. */
typedef struct s_list
{
	void			*content;
	struct s_list	*next;
}	t_list;

t_list	*kx_lstnew(void *content);
void	kx_lstadd_front(t_list **lst, t_list *new_node);
void	kx_lstadd_back(t_list **lst, t_list *new_node);
int32_t	kx_lstsize(t_list *lst);
t_list	*kx_lstlast(t_list *lst);
void	kx_lstdelone(t_list *lst, void (*del)(void *));
void	kx_lstclear(t_list **lst, void (*del)(void *));
void	kx_lstiter(t_list *lst, void (*f)(void *));
t_list	*kx_lstmap(t_list *lst, void *(*f)(void *), void (*del)(void *));

char	*kx_ltoa(int64_t n);
int64_t	kx_atol(const char *s, uint8_t *too_big);

/* Frees *(void **)ptr and stores null there; ptr is the variable's address. */
void	kx_free(void *ptr);

char	*kx_strdup(const char *s);
int		is_space(int c);

#ifdef __cplusplus
}
#endif

#endif
