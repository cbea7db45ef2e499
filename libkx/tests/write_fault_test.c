/*
 * The output helpers on real descriptors whose writes fail for a while: a
 * full pipe whose write end is non-blocking (EAGAIN), and a write blocked on
 * a full pipe that a signal without SA_RESTART interrupts (EINTR). A child
 * writes a text three times what the pipe holds through kx_putstr, then a
 * line through kx_printf, and checks its count and kx_printf's result; this
 * process reads everything back and compares it byte for byte.
 *
 * write is wrapped at link time (-Wl,--wrap=write) only to see the failure
 * happen: the wrapper calls the real write and, at the first failure of the
 * kind the case is about, says so on a second pipe. The reader starts
 * reading only then, so the helpers have met the failure whichever process
 * runs first; until then nothing reads the pipe, the child fills it, and
 * either its next write is refused (non-blocking) or blocks until one of
 * the signals this process keeps sending interrupts it.
 */
#define _GNU_SOURCE
#include <libkx.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

ssize_t	__real_write(int fd, const void *buf, size_t n);

/* In the child: the failure the case waits for, where to report the first
 * one, and how many writes on descriptor 1 have failed so. */
static int	g_awaited_errno;
static int	g_report_fd = -1;
static long	g_failures;

ssize_t	__wrap_write(int fd, const void *buf, size_t n)
{
	ssize_t	written;
	int		error;

	written = __real_write(fd, buf, n);
	error = errno;
	if (written < 0 && fd == 1 && error == g_awaited_errno
		&& g_failures++ == 0 && __real_write(g_report_fd, "!", 1) != 1)
		_exit(7);
	errno = error;
	return (written);
}

static void	interrupt_only(int sig)
{
	(void)sig;
}

/* Waits this long for each step: the failure, and each read after it. */
#define STEP_MS 20000
/* While waiting for an interrupted write, a signal this often. */
#define SIGNAL_EVERY_MS 5

/* The pipe made as small as the system lets it, and what it then holds. */
static size_t	shrink_pipe(int write_end)
{
	int	size;

	size = -1;
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
	(void)fcntl(write_end, F_SETPIPE_SZ, 4096);
	size = fcntl(write_end, F_GETPIPE_SZ);
#else
	(void)write_end;
#endif
	if (size <= 0)
		return (65536);
	return ((size_t)size);
}

/* In the child: writes text and the closing line on descriptor 1; the exit
 * status says whether the failure was met and the counts were right. */
static int	child_writes(int out, int report, int awaited, const char *text,
		size_t len)
{
	int32_t	count;
	int		printed;

	if (dup2(out, 1) != 1)
		return (3);
	close(out);
	g_awaited_errno = awaited;
	g_report_fd = report;
	count = 0;
	kx_putstr(text, &count);
	printed = kx_printf("%s:%d\n", "end", 42);
	if (g_failures == 0)
		return (6);
	if (count != (int32_t)len)
		return (4);
	return (printed == 7 ? 0 : 5);
}

/*
 * True once the child reports the awaited failure, within STEP_MS. With
 * interrupt set the child is signalled until then: a signal that comes
 * before its write blocks only runs the handler, the next one finds it
 * blocked.
 */
static int	await_failure(int report, pid_t child, int interrupt)
{
	struct pollfd	in;
	char			byte;
	int				waited;
	int				step;
	int				ready;

	in.fd = report;
	in.events = POLLIN;
	step = interrupt ? SIGNAL_EVERY_MS : STEP_MS;
	for (waited = 0; waited < STEP_MS; waited += step)
	{
		if (interrupt && kill(child, SIGUSR1) != 0)
			return (0);
		ready = poll(&in, 1, step);
		if (ready < 0 && errno != EINTR)
			return (0);
		if (ready > 0)
			return (read(report, &byte, 1) == 1);
	}
	return (0);
}

/* Reads until end of file into buf (at most size bytes; more is a fault),
 * each read within STEP_MS; the bytes read, or -1. */
static long	read_all(int fd, char *buf, size_t size)
{
	struct pollfd	in;
	size_t			got;
	ssize_t			n;

	in.fd = fd;
	in.events = POLLIN;
	got = 0;
	while (1)
	{
		if (poll(&in, 1, STEP_MS) <= 0)
			return (-1);
		n = read(fd, buf + got, size - got);
		if (n == 0)
			return ((long)got);
		if (n < 0 && errno != EINTR)
			return (-1);
		if (n > 0)
			got += (size_t)n;
		if (got == size)
			return (-1);
	}
}

static char	*make_text(size_t len)
{
	char	*text;
	size_t	i;

	text = malloc(len + 1);
	if (!text)
		return (NULL);
	for (i = 0; i < len; i++)
		text[i] = (char)('A' + i % 26);
	text[len] = '\0';
	return (text);
}

static int	same_bytes(const char *got, long got_len, const char *text,
		size_t len)
{
	return (got_len == (long)len + 7 && memcmp(got, text, len) == 0
		&& memcmp(got + len, "end:42\n", 7) == 0);
}

static void	run_case(int nonblocking)
{
	int		data[2];
	int		report[2];
	size_t	len;
	char	*text;
	char	*got;
	long	got_len;
	pid_t	child;
	int		status;

	if (!CHECK(pipe(data) == 0 && pipe(report) == 0))
		return ;
	len = 3 * shrink_pipe(data[1]) + 1;
	if (nonblocking)
		CHECK(fcntl(data[1], F_SETFL, fcntl(data[1], F_GETFL) | O_NONBLOCK)
			== 0);
	text = make_text(len);
	if (!CHECK(text != NULL))
		return ;
	child = fork();
	if (child == 0)
	{
		close(data[0]);
		close(report[0]);
		status = child_writes(data[1], report[1],
				nonblocking ? EAGAIN : EINTR, text, len);
		free(text);
		_exit(status);
	}
	close(data[1]);
	close(report[1]);
	got = malloc(len + 8);
	got_len = -1;
	if (CHECK(child > 0 && got != NULL)
		&& CHECK(await_failure(report[0], child, !nonblocking)))
		got_len = read_all(data[0], got, len + 8);
	if (!CHECK(same_bytes(got, got_len, text, len)))
		fprintf(stderr, "  read %ld bytes, expected %zu\n", got_len, len + 7);
	if (got_len < 0 && child > 0)
		kill(child, SIGKILL);
	close(data[0]);
	close(report[0]);
	status = -1;
	CHECK(child > 0 && waitpid(child, &status, 0) == child);
	if (!CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0))
		fprintf(stderr, "  writer: status %#x\n", status);
	free(text);
	free(got);
}

static void	full_nonblocking_pipe_loses_nothing(void)
{
	run_case(1);
}

static void	interrupted_write_loses_nothing(void)
{
	struct sigaction	on_usr1;
	struct sigaction	before;

	memset(&on_usr1, 0, sizeof(on_usr1));
	on_usr1.sa_handler = interrupt_only;
	on_usr1.sa_flags = 0;
	sigemptyset(&on_usr1.sa_mask);
	if (!CHECK(sigaction(SIGUSR1, &on_usr1, &before) == 0))
		return ;
	run_case(0);
	CHECK(sigaction(SIGUSR1, &before, NULL) == 0);
}

int	main(int argc, char **argv)
{
	const struct s_case	cases[] = {
	{"full_nonblocking_pipe_loses_nothing",
		full_nonblocking_pipe_loses_nothing},
	{"interrupted_write_loses_nothing", interrupted_write_loses_nothing},
	};

	return (run_cases(cases, sizeof(cases) / sizeof(cases[0]), argc, argv));
}
