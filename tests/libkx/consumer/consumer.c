/*
 * Built against libkx::kx: prints one line through the library and checks
 * that the header's version is the one the package reported.
 */
#include <libkx.h>
#include <nextline.h>

#include <stdlib.h>
#include <string.h>

int	main(void)
{
	char	*text;
	char	*line;
	int		ok;

	text = kx_ltoa(INT64_MIN + 1);
	line = g_strjoin(text, "\n");
	ok = line && find_newline(line) == 21;
#ifdef PACKAGE_VERSION_TEXT
	ok = ok && strcmp(LIBKX_VERSION, PACKAGE_VERSION_TEXT) == 0;
#endif
	kx_printf("consumer %s %ld %s", ok ? "ok" : "FAILED", 1L, line ? line : "\n");
	free(text);
	free(line);
	return (!ok);
}
