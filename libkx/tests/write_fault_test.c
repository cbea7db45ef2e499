/*
 * The output helpers on real pipes whose writes fail: a write blocked on a
 * full pipe that a signal without SA_RESTART interrupts (EINTR), and a full
 * pipe whose write end is non-blocking (EAGAIN). In each case a child
 * process writes through the helpers and this process reads what reached
 * the pipe.
 *
 * write is wrapped at link time (-Wl,--wrap=write): the wrapper calls the
 * real write, counts the failures of the kind the case is about, and at the
 * first one runs the case's hook, which tells this process on a second pipe
 * (and, when the case says so, waits for its answer before write returns).
 * Each step of a case waits for the other process's message, never for a
 * time, so what is read does not depend on which process runs when; a time
 * bound only ends a case whose child never gets as far.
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

/* In the child: the failure the case looks for, how many writes on
 * descriptor 1 have failed so, and what runs at the next one (then unset). */
static int	g_awaited_errno;
static long	g_failures;
static void	(*g_at_failure)(void);

/* In the child: the pipe to this process, and the one it answers on. */
static int	g_report_fd = -1;
static int	g_answer_fd = -1;

ssize_t	__wrap_write(int fd, const void *buf, size_t n)
{
	ssize_t	written;
	int		error;
	void	(*hook)(void);

	written = __real_write(fd, buf, n);
	error = errno;
	if (written < 0 && fd == 1 && error == g_awaited_errno)
	{
		g_failures++;
		hook = g_at_failure;
		g_at_failure = NULL;
		if (hook)
			hook();
	}
	errno = error;
	return (written);
}

/* Waits this long for each message of the child, and each read after one. */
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

/* len bytes, none of them 0, repeating only every 251 bytes, from seed on;
 * terminated. */
static char	*make_text(size_t len, unsigned seed)
{
	char	*text;
	size_t	i;

	text = malloc(len + 1);
	if (!text)
		return (NULL);
	for (i = 0; i < len; i++)
		text[i] = (char)(1 + (seed + i) % 251);
	text[len] = '\0';
	return (text);
}

/* In the child: one message to this process, or the end of the child. */
static void	report(int32_t value)
{
	if (__real_write(g_report_fd, &value, sizeof(value)) != sizeof(value))
		_exit(7);
}

/* In the child: waits for this process's answer, or ends. */
static void	await_answer(void)
{
	char	byte;

	if (read(g_answer_fd, &byte, 1) != 1)
		_exit(8);
}

/*
 * The child's next message, within STEP_MS. With interrupt set the child is
 * signalled until then: a signal that comes before its write blocks only
 * runs the handler, the next one finds it blocked.
 */
static int	await_report(int fd, pid_t child, int interrupt, int32_t *value)
{
	struct pollfd	in;
	int				waited;
	int				step;
	int				ready;

	in.fd = fd;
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
			return (read(fd, value, sizeof(*value)) == sizeof(*value));
	}
	return (0);
}

/* Reads into buf + *got (at most size - *got bytes; more is a fault): with
 * wait set until end of file, each read within STEP_MS; without, what the
 * pipe holds now (fd is non-blocking). False on a fault. */
static int	read_pipe(int fd, char *buf, size_t size, size_t *got, int wait)
{
	struct pollfd	in;
	ssize_t			n;

	in.fd = fd;
	in.events = POLLIN;
	while (*got < size)
	{
		if (wait && poll(&in, 1, STEP_MS) <= 0)
			return (0);
		n = read(fd, buf + *got, size - *got);
		if (n == 0)
			return (1);
		if (n < 0 && errno == EAGAIN && !wait)
			return (1);
		if (n < 0 && errno != EINTR)
			return (0);
		if (n > 0)
			*got += (size_t)n;
	}
	return (0);
}

/* ---- interrupted writes --------------------------------------------- */

static void	interrupt_only(int sig)
{
	(void)sig;
}

static void	report_interruption(void)
{
	report(1);
}

/* In the child: text through kx_putstr, a line through kx_printf; the exit
 * status says whether a write was interrupted and the counts were right. */
static int	child_writes_interrupted(const char *text, size_t len)
{
	int32_t	count;
	int		printed;

	g_awaited_errno = EINTR;
	g_at_failure = report_interruption;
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
 * A child writes a text three times what the pipe holds, then a line; until
 * it reports the first interrupted write nothing reads the pipe, so it
 * fills, and the next write blocks until one of the signals this process
 * keeps sending interrupts it. Then everything is read back and compared
 * byte for byte.
 */
static void	interrupted_write_loses_nothing(void)
{
	struct sigaction	on_usr1;
	struct sigaction	before;
	int					data[2];
	int					report_pipe[2];
	size_t				len;
	char				*text;
	char				*got;
	size_t				got_len;
	int32_t				interrupted;
	pid_t				child;
	int					status;
	int					read_ok;

	memset(&on_usr1, 0, sizeof(on_usr1));
	on_usr1.sa_handler = interrupt_only;
	on_usr1.sa_flags = 0;
	sigemptyset(&on_usr1.sa_mask);
	if (!CHECK(sigaction(SIGUSR1, &on_usr1, &before) == 0))
		return ;
	if (!CHECK(pipe(data) == 0 && pipe(report_pipe) == 0))
		return ;
	len = 3 * shrink_pipe(data[1]) + 1;
	text = make_text(len, 0);
	got = malloc(len + 8);
	if (!CHECK(text != NULL && got != NULL))
		return ;
	child = fork();
	if (child == 0)
	{
		close(data[0]);
		close(report_pipe[0]);
		g_report_fd = report_pipe[1];
		if (dup2(data[1], 1) != 1)
			_exit(3);
		close(data[1]);
		status = child_writes_interrupted(text, len);
		free(text);
		free(got);
		_exit(status);
	}
	close(data[1]);
	close(report_pipe[1]);
	got_len = 0;
	read_ok = 0;
	if (CHECK(child > 0)
		&& CHECK(await_report(report_pipe[0], child, 1, &interrupted)))
		read_ok = read_pipe(data[0], got, len + 8, &got_len, 1);
	if (!CHECK(read_ok && got_len == len + 7 && memcmp(got, text, len) == 0
			&& memcmp(got + len, "end:42\n", 7) == 0))
		fprintf(stderr, "  read %zu bytes, expected %zu\n", got_len, len + 7);
	if (!read_ok && child > 0)
		kill(child, SIGKILL);
	close(data[0]);
	close(report_pipe[0]);
	status = -1;
	CHECK(child > 0 && waitpid(child, &status, 0) == child);
	if (!CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0))
		fprintf(stderr, "  writer: status %#x\n", status);
	CHECK(sigaction(SIGUSR1, &before, NULL) == 0);
	free(text);
	free(got);
}

/* ---- a full non-blocking pipe --------------------------------------- */

/* What the child reports at its first refused write of the second call,
 * before it waits for the pipe to be emptied. */
#define FULL_REPORT -1

static void	report_full_and_wait(void)
{
	report(FULL_REPORT);
	await_answer();
}

/*
 * In the child: text1 through kx_putstr with nothing reading the pipe; the
 * count, and whether a write was refused, are reported, and the child waits
 * until the pipe has been emptied. Then text2 and a line through kx_printf:
 * at its first refused write the child reports it and waits until the pipe
 * has been emptied again, and only then does that write return its EAGAIN.
 * kx_printf's result, and whether a write was refused, are reported.
 */
static int	child_writes_full(const char *text1, const char *text2)
{
	int32_t	count;
	long	refused;

	g_awaited_errno = EAGAIN;
	count = 0;
	kx_putstr(text1, &count);
	report(count);
	report(g_failures > 0);
	refused = g_failures;
	await_answer();
	g_at_failure = report_full_and_wait;
	report(kx_printf("%s|%d\n", text2, 42));
	report(g_failures > refused);
	return (0);
}

/* True when got is a subsequence of out: each byte found in out after the
 * one before, so in order and none twice. */
static int	is_subsequence(const char *got, size_t got_len, const char *out,
		size_t out_len)
{
	size_t	i;
	size_t	j;

	i = 0;
	for (j = 0; j < out_len && i < got_len; j++)
		if (out[j] == got[i])
			i++;
	return (i == got_len);
}

/* One call's bytes, read: as many as its count, a subsequence of what it
 * was given to write and fewer (a write was refused, and reported so). */
static void	check_call(const char *what, int32_t count, int32_t refused,
		const char *got, size_t got_len, const char *out, size_t out_len)
{
	if (!CHECK(refused == 1 && count >= 0 && (size_t)count == got_len
			&& got_len < out_len
			&& is_subsequence(got, got_len, out, out_len)))
		fprintf(stderr, "  %s: count %d, %zu bytes read of %zu, refused %d%s\n",
			what, (int)count, got_len, out_len, (int)refused,
			is_subsequence(got, got_len, out, out_len) ? ""
			: ", out of order");
}

struct s_full_pipe
{
	int		data;
	int		report;
	int		answer;
	pid_t	child;
	char	*got;
	size_t	size;
	size_t	got_len;
	int32_t	msg[5];
};

/*
 * This process's side, each step after the child's message: the first
 * call's count and refusal, then the pipe read empty and the child let go
 * on; its report of the second call's refused write, the pipe read empty
 * again and the child let go on; the second call's result and refusal. The
 * first call's bytes end at *first, set once they are read. False when a
 * step failed (the child stopped reporting, or a read failed).
 */
static int	follow_child(struct s_full_pipe *p, size_t *first)
{
	if (!await_report(p->report, p->child, 0, &p->msg[0])
		|| !await_report(p->report, p->child, 0, &p->msg[1])
		|| !read_pipe(p->data, p->got, p->size, &p->got_len, 0))
		return (0);
	*first = p->got_len;
	return (write(p->answer, "", 1) == 1
		&& await_report(p->report, p->child, 0, &p->msg[2])
		&& p->msg[2] == FULL_REPORT
		&& read_pipe(p->data, p->got, p->size, &p->got_len, 0)
		&& write(p->answer, "", 1) == 1
		&& await_report(p->report, p->child, 0, &p->msg[3])
		&& await_report(p->report, p->child, 0, &p->msg[4]));
}

/*
 * Two calls on a non-blocking pipe that fills: kx_putstr of a text twice
 * what the pipe holds, with nothing reading while it runs, then kx_printf of
 * one and a half times that and a line, with the pipe emptied once, at its
 * first refused write. A refused byte is left out and the next one written,
 * so each call's count is exactly the bytes read of it, which are its
 * output in order with holes, the second's in the middle. A helper that
 * waited for the pipe, or wrote a refused byte again until it went, would
 * never come back from the first call: its count never comes, and the case
 * fails at its time bound.
 */
static void	full_nonblocking_pipe_counts_what_arrives(void)
{
	int					data[2];
	int					report_pipe[2];
	int					answer[2];
	struct sigaction	ignore_pipe;
	struct sigaction	before;
	struct s_full_pipe	p;
	size_t				cap;
	size_t				first;
	char				*text1;
	char				*text2;
	char				*out2;
	size_t				len1;
	size_t				len2;
	int					ok;
	int					status;

	memset(&ignore_pipe, 0, sizeof(ignore_pipe));
	ignore_pipe.sa_handler = SIG_IGN;
	sigemptyset(&ignore_pipe.sa_mask);
	if (!CHECK(sigaction(SIGPIPE, &ignore_pipe, &before) == 0)
		|| !CHECK(pipe(data) == 0 && pipe(report_pipe) == 0
			&& pipe(answer) == 0))
		return ;
	cap = shrink_pipe(data[1]);
	CHECK(fcntl(data[1], F_SETFL, fcntl(data[1], F_GETFL) | O_NONBLOCK) == 0);
	CHECK(fcntl(data[0], F_SETFL, fcntl(data[0], F_GETFL) | O_NONBLOCK) == 0);
	len1 = 2 * cap;
	len2 = cap + cap / 2;
	text1 = make_text(len1, 0);
	text2 = make_text(len2, 100);
	out2 = malloc(len2 + 5);
	memset(&p, 0, sizeof(p));
	p.size = len1 + len2 + 5;
	p.got = malloc(p.size);
	if (!CHECK(text1 && text2 && out2 && p.got))
		return ;
	memcpy(out2, text2, len2);
	memcpy(out2 + len2, "|42\n", 5);
	p.child = fork();
	if (p.child == 0)
	{
		close(data[0]);
		close(report_pipe[0]);
		close(answer[1]);
		g_report_fd = report_pipe[1];
		g_answer_fd = answer[0];
		if (dup2(data[1], 1) != 1)
			_exit(3);
		close(data[1]);
		status = child_writes_full(text1, text2);
		free(text1);
		free(text2);
		free(out2);
		free(p.got);
		_exit(status);
	}
	close(data[1]);
	close(report_pipe[1]);
	close(answer[0]);
	p.data = data[0];
	p.report = report_pipe[0];
	p.answer = answer[1];
	p.msg[0] = -2;
	first = (size_t)-1;
	ok = CHECK(p.child > 0) && follow_child(&p, &first);
	if (!CHECK(ok))
		fprintf(stderr, "  the child's reports: %d %d %d %d %d\n",
			(int)p.msg[0], (int)p.msg[1], (int)p.msg[2], (int)p.msg[3],
			(int)p.msg[4]);
	if (!ok && p.child > 0)
		kill(p.child, SIGKILL);
	status = -1;
	CHECK(p.child > 0 && waitpid(p.child, &status, 0) == p.child);
	if (!CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0))
		fprintf(stderr, "  writer: status %#x\n", status);
	if (first != (size_t)-1)
		check_call("kx_putstr", p.msg[0], p.msg[1], p.got, first, text1, len1);
	if (ok && CHECK(read_pipe(p.data, p.got, p.size, &p.got_len, 1)))
		check_call("kx_printf", p.msg[3], p.msg[4], p.got + first,
			p.got_len - first, out2, len2 + 4);
	close(data[0]);
	close(report_pipe[0]);
	close(answer[1]);
	CHECK(sigaction(SIGPIPE, &before, NULL) == 0);
	free(text1);
	free(text2);
	free(out2);
	free(p.got);
}

int	main(int argc, char **argv)
{
	const struct s_case	cases[] = {
	{"full_nonblocking_pipe_counts_what_arrives",
		full_nonblocking_pipe_counts_what_arrives},
	{"interrupted_write_loses_nothing", interrupted_write_loses_nothing},
	};

	return (run_cases(cases, sizeof(cases) / sizeof(cases[0]), argc, argv));
}
