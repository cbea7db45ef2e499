"""The line-up of a run: the scratch site, the peer root and the ceiling
server's answers made once, and sets of the four servers over them."""

import os

import servers
import site_files

NAMES = ("tessel", "nginx", "h2o", "ceiling")


class Binaries:
    def __init__(self, repo, tessel, ceiling):
        self.repo, self.tessel, self.ceiling = repo, tessel, ceiling


def prepare(binaries, scratch, cores):
    """Writes the scratch site, then, from a tessel started on `cores` over
    it, the peer root and the ceiling answers. Returns (site, peer root,
    ceiling answers, that tessel, still running)."""
    site = site_files.make_site(binaries.repo, scratch)
    tessel = servers.Tessel(scratch, cores, len(cores), binaries.tessel, site)
    tessel.start()
    try:
        peer_root = site_files.make_peer_root(scratch, site, tessel.port)
        answers = site_files.make_ceiling_answers(scratch, tessel.port)
    except BaseException:
        tessel.stop()
        raise
    return site, peer_root, answers, tessel


def servers_for(binaries, directory, cores, workers, roots, names=NAMES, **where):
    """Servers named `names` (not started) with their scratch directories
    under `directory`; `where` is the host and network namespace."""
    site, peer_root, answers = roots
    os.makedirs(directory, exist_ok=True)
    made = {
        "tessel": lambda: servers.Tessel(directory, cores, workers, binaries.tessel, site, **where),
        "nginx": lambda: servers.Nginx(directory, cores, workers, peer_root, **where),
        "h2o": lambda: servers.H2o(directory, cores, workers, peer_root, **where),
        "ceiling": lambda: servers.Ceiling(directory, cores, workers, binaries.ceiling, answers, **where),
    }
    return [made[name]() for name in names]


def start_all(server_list, notes, log):
    """Starts every server not yet running, then compares their answers."""
    try:
        for server in server_list:
            if server.process is None:
                server.start()
    except BaseException:
        for server in server_list:
            server.stop()
        raise
    for problem in site_files.check_same_bytes(server_list):
        notes.add(problem)
        log("bench: " + problem)


def stop_all(server_list):
    for server in server_list:
        server.stop()
