/*
 * Built against an installed libkx through pkg-config: includes the
 * installed headers, links libkx.a and exercises one function of each area.
 */
#include <libkx.h>
#include <nextline.h>

#include <stdlib.h>
#include <string.h>

int	main(void)
{
	t_list	*lst;
	char	*text;
	char	*joined;
	uint8_t	too_big;
	int32_t	count;
	int		ok;

	lst = kx_lstnew("payload");
	text = kx_ltoa(INT64_MIN);
	joined = g_strjoin(text, "!");
	too_big = 0;
	ok = lst && kx_lstsize(lst) == 1
		&& joined && strcmp(joined, "-9223372036854775808!") == 0
		&& kx_atol(text, &too_big) == INT64_MIN && !too_big;
	count = 0;
	kx_putstr("install probe ", &count);
	count += kx_printf("%s %d\n", ok ? "ok" : "FAILED", count);
	ok = ok && count == 20;
	free(lst);
	kx_free(&text);
	kx_free(&joined);
	return (!ok);
}
