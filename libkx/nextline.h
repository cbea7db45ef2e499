/*
 * Text and memory helpers for the line reader.
 *
 * Texts are zero-terminated; every text or block returned is a new malloc
 * block owned by the caller, who releases it with free. Inputs are never
 * modified or freed. Lengths, positions and sizes are 64-bit (uint64_t)
 * throughout, except g_substr's start, which is 32-bit: g_substr cannot
 * start 4 GiB or more into a text. A block larger than the platform's
 * size_t can address is an allocation failure.
 *
 * These names carry no kx_ prefix and are part of the interface. All five
 * are defined in one object of libkx.a, so a program that defines one of
 * them and uses another fails to link (a duplicate definition); one that
 * defines one and uses none of the others gets its own everywhere.
 */
#ifndef NEXTLINE_H
#define NEXTLINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes before the terminator; 0 for null. */
uint64_t	g_strlen(const char *str);

/* The length of the first line including its newline (1-based position of
 * the first '\n'); 0 when there is none or buf is null. */
uint64_t	find_newline(const char *buf);

/* A new text of s1 then s2; a new copy of s2 when s1 is null. Null when s2
 * is null or allocation fails. Both inputs stay the caller's. */
char		*g_strjoin(const char *s1, const char *s2);

/* A new text of at most len bytes of s from start; a new empty text when s
 * is null, start is at or past its end, or len is 0. Null only when
 * allocation fails. */
char		*g_substr(const char *s, uint32_t start, uint64_t len);

/* A block of n * s zero bytes; null when the product overflows or malloc
 * fails. When n or s is 0 the result is what malloc(0) returns: either null
 * or a block of no bytes, which may be passed to free but not read or
 * written; a null result then is no failure. */
void		*g_calloc(uint64_t n, uint64_t s);

#ifdef __cplusplus
}
#endif

#endif
