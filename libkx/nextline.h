/*
 * String and memory helpers for the line reader.
 *
 * Texts may be null where noted; results are new malloc blocks owned by the
 * caller, and inputs are never modified or freed.
 */
#ifndef NEXTLINE_H
#define NEXTLINE_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t	g_strlen(const char *str);
uint64_t	find_newline(const char *buf);
char		*g_strjoin(const char *s1, const char *s2);
char		*g_substr(const char *s, uint32_t start, uint64_t len);
void		*g_calloc(uint64_t n, uint64_t s);

#ifdef __cplusplus
}
#endif

#endif
